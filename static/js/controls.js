// Scan and sensor commands. Reboot and shut-down ask first.

import { api, describeError } from './api.js';
import { notify } from './notices.js';

const dialog = () => document.getElementById('confirm-dialog');

/** Asks a yes/no question in the page's dialog; resolves true for yes. */
export function confirmAction(question, confirmLabel) {
    const d = dialog();
    document.getElementById('confirm-text').textContent = question;
    document.getElementById('confirm-ok').textContent = confirmLabel;
    d.returnValue = '';
    return new Promise((resolve) => {
        d.addEventListener('close', () => resolve(d.returnValue === 'ok'), { once: true });
        d.showModal();
    });
}

export function initControls({ afterCommand }) {
    for (const button of document.querySelectorAll('button[data-command]')) {
        button.addEventListener('click', async () => {
            const label = button.dataset.label;
            const question = button.dataset.confirm;
            if (question && !(await confirmAction(question, label))) return;
            button.disabled = true;
            button.setAttribute('aria-busy', 'true');
            try {
                await api.command(button.dataset.command);
                notify(`${label}: sent to the sensor.`, { kind: 'success', key: 'command' });
                afterCommand();
            } catch (error) {
                notify(describeError(label, error), { kind: 'error', key: 'command' });
            } finally {
                button.disabled = false;
                button.removeAttribute('aria-busy');
            }
        });
    }
}
