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

/**
 * Wires the command buttons; returns a function that enables them while a link is open
 * (setLinkOpen(false) disables them and says why instead of letting them fail).
 */
export function initControls({ afterCommand }) {
    const buttons = [...document.querySelectorAll('button[data-command]')];
    const why = document.getElementById('scan-hint');
    for (const button of buttons) {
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
                button.disabled = linkOpen === false;
                button.removeAttribute('aria-busy');
            }
        });
    }
    let linkOpen = null;
    return (open) => {
        if (open === linkOpen) return;
        linkOpen = open;
        for (const button of buttons) {
            if (!button.hasAttribute('aria-busy')) button.disabled = !open;
        }
        why.hidden = open;
    };
}
