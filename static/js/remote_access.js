// The "Remote access" card, shown on the computer itself only: who may reach the service from
// elsewhere, the accounts other computers sign in with and the tokens programs send. A new
// token is shown once, as the service returns it; it keeps only a hash.

import { api, describeError } from './api.js';
import { confirmAction } from './controls.js';
import { describeReach } from './access.js';
import { notify } from './notices.js';
import { zonedIso } from './time.js';

const $ = (id) => document.getElementById(id);

// Times in the service's zone; never used yet says so.
function when(time) {
    return time ? zonedIso(time) : 'never';
}

// A table of items, or the line saying there are none. row(item): [texts, action buttons].
function showRows(table, empty, list, row) {
    table.hidden = list.length === 0;
    empty.hidden = list.length > 0;
    table.querySelector('tbody').replaceChildren(
        ...list.map((item) => {
            const [texts, buttons] = row(item);
            const tr = document.createElement('tr');
            for (const text of texts) {
                const td = document.createElement('td');
                td.textContent = text;
                tr.append(td);
            }
            const actions = document.createElement('td');
            actions.append(...buttons);
            tr.append(actions);
            return tr;
        }),
    );
}

function smallButton(label, aria, run, { danger = false } = {}) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = danger ? 'small danger' : 'small';
    button.textContent = label;
    button.setAttribute('aria-label', aria);
    button.addEventListener('click', run);
    return button;
}

export class RemoteAccessPanel {
    constructor() {
        this.card = $('access-card');
        this.accounts = $('accounts-table');
        this.tokens = $('tokens-table');
        $('account-form').addEventListener('submit', (event) => {
            event.preventDefault();
            this.addAccount();
        });
        $('token-form').addEventListener('submit', (event) => {
            event.preventDefault();
            this.addToken();
        });
        $('token-copy').addEventListener('click', () => this.copyToken());
        $('token-done').addEventListener('click', () => this.forgetToken());
    }

    /** Shows the card when the page runs on the service's own computer. */
    show(access) {
        this.card.hidden = !access?.local;
        if (this.card.hidden) return;
        $('access-mode').textContent =
            access.remote_access === 'open' ? 'Open: no sign-in (remote_access=open)' : 'Sign in or token';
        $('access-secure').textContent = access.secure ? 'HTTPS (secure)' : 'Plain HTTP (not secure)';
        const { reach, https } = describeReach(access);
        $('access-reach').textContent = reach;
        $('access-https').hidden = !https;
        $('access-https').textContent = https ?? '';
        this.refresh();
    }

    async refresh() {
        try {
            const [accounts, tokens] = await Promise.all([api.accounts(), api.tokens()]);
            this.showAccounts(accounts);
            this.showTokens(tokens);
        } catch (error) {
            if (error?.kind !== 'network') {
                notify(describeError('Listing accounts and tokens', error), { kind: 'error', key: 'access' });
            }
        }
    }

    showAccounts(list) {
        showRows(this.accounts, $('accounts-empty'), list, (account) => [
            [account.name, account.role, when(account.created), when(account.last_used)],
            [
                smallButton('Set password…', `Set the password of ${account.name}`, () => this.setPassword(account.name)),
                smallButton('Remove…', `Remove the account ${account.name}`, () => this.removeAccount(account.name), {
                    danger: true,
                }),
            ],
        ]);
    }

    showTokens(list) {
        showRows(this.tokens, $('tokens-empty'), list, (token) => [
            [String(token.id), token.name, token.role, when(token.created), when(token.last_used)],
            [smallButton('Revoke…', `Revoke ${token.name}`, () => this.removeToken(token), { danger: true })],
        ]);
    }

    // Runs one change from a form: its button waits, its result line says how it went.
    async change(buttonId, resultId, what, run) {
        const button = $(buttonId);
        const result = $(resultId);
        button.disabled = true;
        result.textContent = '';
        result.classList.remove('result-good');
        try {
            const said = await run();
            result.textContent = said;
            result.classList.add('result-good');
            return true;
        } catch (error) {
            result.textContent = describeError(what, error);
            return false;
        } finally {
            button.disabled = false;
            this.refresh();
        }
    }

    async addAccount() {
        const name = $('account-name').value.trim();
        const password = $('account-password').value;
        const role = $('account-role').value;
        const added = await this.change('account-add', 'account-result', 'Adding the account', async () => {
            const account = await api.addAccount({ name, password, role });
            return `Account ${account.name} added (${account.role}).`;
        });
        if (added) {
            $('account-name').value = '';
            $('account-password').value = '';
        }
    }

    async addToken() {
        const name = $('token-name').value.trim();
        const role = $('token-role').value;
        await this.change('token-add', 'token-result', 'Making the token', async () => {
            const token = await api.addToken({ name, role });
            $('token-new-name').textContent = `${token.name} (${token.role})`;
            $('token-value').value = token.token;
            $('token-new').hidden = false;
            $('token-name').value = '';
            $('token-value').select();
            return `Token ${token.name} made.`;
        });
    }

    async copyToken() {
        const field = $('token-value');
        try {
            await navigator.clipboard.writeText(field.value);
            notify('The token is copied.', { kind: 'success', key: 'token-copy' });
        } catch {
            // No clipboard for this page (plain HTTP elsewhere, a refused permission): select it.
            field.select();
            notify('Copying failed: the token is selected, copy it with Ctrl+C.', { kind: 'warning', key: 'token-copy' });
        }
    }

    forgetToken() {
        $('token-value').value = '';
        $('token-new').hidden = true;
    }

    async removeAccount(name) {
        const question = `Remove the account ${name}? Its sessions end and it can no longer sign in.`;
        if (!(await confirmAction(question, 'Remove account'))) return;
        try {
            await api.removeAccount(name);
            notify(`Account ${name} removed.`, { kind: 'success', key: 'access' });
        } catch (error) {
            notify(describeError(`Removing ${name}`, error), { kind: 'error', key: 'access' });
        }
        await this.refresh();
    }

    async removeToken(token) {
        const question = `Revoke the token ${token.name}? Programs that send it are refused from now on.`;
        if (!(await confirmAction(question, 'Revoke token'))) return;
        try {
            await api.removeToken(token.id);
            notify(`Token ${token.name} revoked.`, { kind: 'success', key: 'access' });
        } catch (error) {
            notify(describeError(`Revoking ${token.name}`, error), { kind: 'error', key: 'access' });
        }
        await this.refresh();
    }

    // Asks for the new password in a dialog; it stays open with the refusal until one is taken.
    setPassword(name) {
        const dialog = $('password-dialog');
        const input = $('password-input');
        const error = $('password-error');
        $('password-name').textContent = name;
        input.value = '';
        error.hidden = true;
        const form = $('password-form');
        const submit = async (event) => {
            if (event.submitter?.value !== 'ok') return;
            event.preventDefault();
            try {
                await api.setPassword(name, input.value);
                dialog.close('ok');
                notify(`The password of ${name} is set; its sessions ended.`, { kind: 'success', key: 'access' });
                this.refresh();
            } catch (failure) {
                error.textContent = describeError('Setting the password', failure);
                error.hidden = false;
            }
        };
        form.addEventListener('submit', submit);
        dialog.addEventListener('close', () => form.removeEventListener('submit', submit), { once: true });
        dialog.showModal();
        input.focus();
    }
}
