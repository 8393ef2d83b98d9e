// Who the page acts as, as "/v1.1/getAccess" tells it: the account and its role in the header
// with a "Sign out" button, and the controls a role may not use disabled with a line saying
// why. The service refuses what a role lacks anyway; this only keeps the page from offering it.
//
// Controls that need a role sit in a <fieldset data-needs="operator"> (or "admin"): a disabled
// fieldset disables every control inside it, also those its panel adds later and those its
// panel enables and disables for its own reasons, and leaves links (downloads) alone. Its
// data-why, when given, is the sentence shown in its card.

import { waitText } from './api.js';

const ROLES = ['viewer', 'operator', 'admin'];

/** Whether a role has the rights of needs: allows('operator', 'viewer') => true. */
export function allows(role, needs) {
    const have = ROLES.indexOf(role);
    return have >= 0 && have >= ROLES.indexOf(needs);
}

/** 'an operator', 'a viewer' */
export function withArticle(role) {
    return `${/^[aeiou]/.test(role) ? 'an' : 'a'} ${role}`;
}

// What the page acts as when getAccess gave nothing (an older service, a failed read): a page on
// the computer itself, with the service still judging every request.
const UNKNOWN = { account: 'local', role: 'admin', local: true, remote_access: 'signed-in', secure: false, sign_in: true };

export function accessOrLocal(access) {
    return access && typeof access === 'object' ? access : UNKNOWN;
}

/** Whether the page must sign in first: a client the service does not know. */
export function needsSignIn(access) {
    return Boolean(access) && access.account === null;
}

/**
 * Who can reach the service from where, from getAccess, in one line; and a second one pointing
 * to HTTPS when the service speaks plain HTTP: {reach, https}.
 */
export function describeReach(access) {
    const open = access.remote_access === 'open';
    const reach = open
        ? 'Every computer that reaches this port may read and command the sensor without signing ' +
          'in (remote_access=open in qel.properties).'
        : 'This computer and the local_networks of qel.properties need no sign-in; other ' +
          'computers sign in with an account below, and programs send a token.';
    let https = null;
    if (!access.secure) {
        https = open
            ? 'Connections are plain HTTP: anyone on the network can read them. Set tls_certificate ' +
              'and tls_key in qel.properties to serve HTTPS.'
            : 'Connections are plain HTTP, so passwords and tokens would cross the network readable: ' +
              'signing in from elsewhere is refused unless allow_plain_login=true. Set ' +
              'tls_certificate and tls_key in qel.properties to serve HTTPS.';
    }
    return { reach, https };
}

/**
 * The words for a failed sign-in, next to the form; never an HTTP status. A 403 over plain HTTP
 * is the service refusing passwords there: {text, https: the address to open instead, or null}.
 */
export function describeSignInFailure(error, { protocol, host }) {
    if (error?.kind === 'network') {
        return { text: 'The service cannot be reached. Check that it runs, then try again.', https: null };
    }
    switch (error?.status) {
        case 401:
            return { text: 'Wrong name or password.', https: null };
        case 429:
            return {
                text: `Too many failed sign-ins from this computer. ${waitText(error.retryAfter)}`,
                https: null,
            };
        case 403:
            if (protocol === 'http:') {
                return {
                    text:
                        'The service refuses passwords over plain HTTP, where others on the network ' +
                        'could read them. Sign in over HTTPS instead:',
                    https: `https://${host}/`,
                };
            }
            break;
        default:
            break;
    }
    const words = error?.message ? `${error.message[0].toUpperCase()}${error.message.slice(1)}` : 'It failed';
    return { text: `Signing in failed: ${words.replace(/\.$/, '')}.`, https: null };
}

// An account of a local network is the client's address: no session, nothing to sign out of.
function isAddress(account) {
    return /^(\d{1,3}\.){3}\d{1,3}$/.test(account) || account.includes(':');
}

/** Whether the page acts for an account that signed in with a password and may sign out. */
export function signedInRemotely(access) {
    const { account } = accessOrLocal(access);
    return typeof account === 'string' && account !== 'local' && !isAddress(account);
}

export class AccessView {
    /** onSignOut(): the "Sign out" button was pressed. */
    constructor({ onSignOut }) {
        this.box = document.getElementById('account');
        this.text = document.getElementById('account-text');
        this.signOut = document.getElementById('sign-out');
        this.signOut.addEventListener('click', () => onSignOut());
    }

    /** Shows who the page acts as and disables what that role may not do. */
    show(access) {
        const { account, role } = accessOrLocal(access);
        // The computer itself has no account to show or leave.
        const named = typeof account === 'string' && account !== 'local';
        this.box.hidden = !named;
        if (named) this.text.textContent = `${account} (${role})`;
        this.signOut.hidden = !signedInRemotely(access);
        this.showRights(account, role);
    }

    showRights(account, role) {
        const hints = new Map();
        for (const part of document.querySelectorAll('fieldset[data-needs]')) {
            const allowed = allows(role, part.dataset.needs);
            part.disabled = !allowed;
            const why = `${part.dataset.why ?? `This needs ${withArticle(part.dataset.needs)}.`} ` +
                `${account} is ${withArticle(role)}.`;
            // A disabled control shows its group's title on hovering it.
            if (allowed) part.removeAttribute('title');
            else part.title = why;
            const card = part.closest('.card');
            if (!hints.has(card)) hints.set(card, new Set());
            if (!allowed && part.dataset.why) hints.get(card).add(part.dataset.why);
        }
        for (const [card, whys] of hints) {
            if (whys.size === 0 && !card.querySelector(':scope > .rights-hint')) continue;
            const hint = cardHint(card);
            hint.hidden = whys.size === 0;
            hint.textContent = whys.size ? `${[...whys].join(' ')} ${account} is ${withArticle(role)}.` : '';
        }
    }
}

// The line under a card's heading that says why some of its controls are disabled.
function cardHint(card) {
    let hint = card.querySelector(':scope > .rights-hint');
    if (!hint) {
        hint = document.createElement('p');
        hint.className = 'hint warning-text rights-hint';
        card.querySelector(':scope > h2, :scope > .card-head').after(hint);
    }
    return hint;
}

/**
 * The sign-in form shown instead of the readings to a computer the service does not know.
 * signIn(name, password) resolves once signed in and rejects with the service's refusal;
 * onSignedIn() then loads the page.
 */
export class SignInForm {
    constructor({ signIn, onSignedIn }) {
        this.box = document.getElementById('sign-in');
        this.form = document.getElementById('sign-in-form');
        this.name = document.getElementById('sign-in-name');
        this.password = document.getElementById('sign-in-password');
        this.button = document.getElementById('sign-in-button');
        this.error = document.getElementById('sign-in-error');
        this.errorText = document.getElementById('sign-in-error-text');
        this.https = document.getElementById('sign-in-https');
        this.form.addEventListener('submit', async (event) => {
            event.preventDefault();
            await this.submit(signIn, onSignedIn);
        });
    }

    get shown() {
        return !this.box.hidden;
    }

    show() {
        this.box.hidden = false;
        this.name.focus();
    }

    async submit(signIn, onSignedIn) {
        const name = this.name.value.trim();
        if (!name || !this.password.value) {
            this.say({ text: 'Enter your name and password.', https: null });
            (name ? this.password : this.name).focus();
            return;
        }
        this.button.disabled = true;
        try {
            await signIn(name, this.password.value);
            this.error.hidden = true;
            onSignedIn();
        } catch (error) {
            this.say(describeSignInFailure(error, window.location));
            this.password.select();
        } finally {
            this.button.disabled = false;
        }
    }

    say({ text, https }) {
        this.errorText.textContent = text;
        this.https.hidden = !https;
        if (https) {
            this.https.href = https;
            this.https.textContent = https;
        }
        this.error.hidden = false;
    }
}
