// Short messages at the top of the page, in its flow so they never cover a control: errors stay
// until dismissed (or until what caused them is over), confirmations fade by themselves. A
// message with a key replaces the earlier one with the same key, so a repeating failure shows
// once.

let list = null;
const byKey = new Map();

export function initNotices(element) {
    list = element;
    document.addEventListener('keydown', (event) => {
        // Escape closes the newest message when focus is not in a dialog or a field.
        if (event.key !== 'Escape' || event.target.closest?.('dialog, input, select, textarea')) {
            return;
        }
        const last = list.lastElementChild;
        if (last) last.querySelector('.notice-close')?.click();
    });
}

/**
 * Shows a message. kind: 'error', 'warning', 'success' or 'info'. timeoutMs: closes it after
 * that long (errors default to staying). actions: [{label, run}], buttons that run and then
 * close the message. Returns a function that closes it.
 */
export function notify(text, { kind = 'info', key = null, timeoutMs, actions = [] } = {}) {
    if (!list) return () => {};
    if (key !== null) dismiss(key);
    const item = document.createElement('div');
    item.className = `notice notice-${kind}`;
    item.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    if (key !== null) item.dataset.key = key;

    const icon = document.createElement('span');
    icon.className = 'notice-icon';
    icon.setAttribute('aria-hidden', 'true');
    icon.textContent = { error: '!', warning: '!', success: '✓', info: 'i' }[kind] ?? 'i';

    const message = document.createElement('div');
    message.className = 'notice-text';
    const words = document.createElement('p');
    words.textContent = text;
    message.append(words);

    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'notice-close';
    close.setAttribute('aria-label', 'Dismiss message');
    close.textContent = '×';

    item.append(icon, message);
    if (actions.length) {
        const row = document.createElement('div');
        row.className = 'notice-actions';
        for (const action of actions) {
            const button = document.createElement('button');
            button.type = 'button';
            button.className = 'small';
            button.textContent = action.label;
            button.addEventListener('click', () => {
                remove();
                action.run();
            });
            row.append(button);
        }
        message.append(row);
    }
    item.append(close);
    list.append(item);

    let timer = null;
    const remove = () => {
        clearTimeout(timer);
        item.remove();
        if (key !== null && byKey.get(key) === remove) byKey.delete(key);
    };
    close.addEventListener('click', remove);
    const wait = timeoutMs ?? (kind === 'error' || kind === 'warning' ? 0 : 5000);
    if (wait > 0) timer = setTimeout(remove, wait);
    if (key !== null) byKey.set(key, remove);
    return remove;
}

export function dismiss(key) {
    byKey.get(key)?.();
}
