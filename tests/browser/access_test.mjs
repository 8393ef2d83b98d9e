// Access from the page: the computer itself manages accounts and tokens in the "Remote access"
// card; another computer (Chromium in a lab network namespace) signs in, commands the sensor
// with an operator's rights, sees a viewer's controls disabled, and signs out.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { openBrowser, seriousAxeViolations, startService, startSimulator, waitUntil } from './harness.mjs';
import { labNetworkUnavailable, makeLabNetwork } from './lab_network.mjs';

const text = (page, selector) => page.locator(selector).innerText();

// An admin's request from this computer, which needs no sign-in.
async function local(service, route, { method = 'GET', body } = {}) {
    const response = await fetch(`${service.url}/v1.1/${route}`, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(response.status, 200, `${route}: ${await response.clone().text()}`);
    return response.json();
}

describe('the Remote access card on the computer itself', () => {
    let service;
    let browser;
    let page;

    before(async () => {
        service = await startService();
        browser = await openBrowser(service.url);
        page = browser.page;
        await page.goto(service.url);
        await page.locator('#access-card').waitFor();
    });

    after(async () => {
        await browser?.close();
        await service?.stop();
        await service?.remove();
    });

    it('says how other computers get in and that the connection is plain HTTP', async () => {
        assert.equal(await text(page, '#access-mode'), 'Sign in or token');
        assert.equal(await text(page, '#access-secure'), 'Plain HTTP (not secure)');
        assert.match(await text(page, '#access-https'), /allow_plain_login=true/);
        // The computer itself acts as no account: nothing to show or sign out of.
        assert.equal(await page.locator('#account').isVisible(), false);
        assert.equal(await page.locator('#sign-in').isVisible(), false);
        assert.equal(await text(page, '#accounts-empty'), 'No accounts yet: other computers cannot sign in.');
    });

    it('adds, lists, re-passwords and removes an account', async () => {
        const form = page.locator('#account-form');
        // The service's refusal, in the form's result line.
        await form.getByLabel('Name', { exact: true }).fill('ana');
        await form.getByLabel('Password', { exact: true }).fill('short');
        await form.getByRole('button', { name: 'Add account' }).click();
        await waitUntil(async () => /Adding the account failed: .*10/.test(await text(page, '#account-result')), {
            message: 'the refusal of a short password',
        });

        await form.getByLabel('Password', { exact: true }).fill('a long enough secret');
        await form.getByLabel('Role', { exact: true }).selectOption('viewer');
        await form.getByRole('button', { name: 'Add account' }).click();
        await waitUntil(async () => (await text(page, '#account-result')) === 'Account ana added (viewer).', {
            message: 'the account to be added',
        });
        const row = page.locator('#accounts-table tbody tr', { hasText: 'ana' });
        await row.waitFor();
        const shown = await row.locator('td').allInnerTexts();
        assert.deepEqual(shown.slice(0, 2), ['ana', 'viewer']);
        assert.match(shown[2], /^\d{4}-\d\d-\d\d/);
        assert.equal(shown[3], 'never');
        assert.deepEqual(await local(service, 'getAccounts').then((all) => all.map((a) => [a.name, a.role])), [
            ['ana', 'viewer'],
        ]);
        assert.equal(await form.getByLabel('Password', { exact: true }).inputValue(), '');

        // A new password: the old one no longer signs in, the new one does.
        await page.getByRole('button', { name: 'Set the password of ana' }).click();
        const dialog = page.getByRole('dialog');
        await dialog.getByLabel('New password for ana').fill('another long secret');
        await dialog.getByRole('button', { name: 'Set password' }).click();
        await dialog.waitFor({ state: 'hidden' });
        const login = (password) =>
            fetch(`${service.url}/v1.1/login`, {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ name: 'ana', password }),
            }).then((r) => r.status);
        assert.equal(await login('a long enough secret'), 401);
        assert.equal(await login('another long secret'), 200);

        await page.getByRole('button', { name: 'Remove the account ana' }).click();
        await dialog.getByRole('button', { name: 'Remove account' }).click();
        await page.locator('.notice-success', { hasText: 'Account ana removed.' }).waitFor();
        await page.locator('#accounts-empty').waitFor();
        assert.deepEqual(await local(service, 'getAccounts'), []);
    });

    it('makes a token shown once, lists it and revokes it', async () => {
        const form = page.locator('#token-form');
        await form.getByLabel('Name', { exact: true }).fill('logger');
        await form.getByLabel('Role', { exact: true }).selectOption('operator');
        await form.getByRole('button', { name: 'Make token' }).click();
        await page.locator('#token-new').waitFor();
        const token = await page.getByLabel('Secret, shown once').inputValue();
        assert.match(token, /^qel_/);
        assert.match(await text(page, '#token-new'), /not shown again/);
        await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
        await page.getByRole('button', { name: 'Copy', exact: true }).click();
        await page.locator('.notice-success', { hasText: 'The token is copied.' }).waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);

        // The token works for a program, and the list holds no secret of it.
        const asProgram = () =>
            fetch(`${service.url.replace('127.0.0.1', 'localhost')}/v1.1/getAccess`, {
                headers: { Authorization: `Bearer ${token}` },
            });
        assert.equal((await asProgram()).status, 200);
        const row = page.locator('#tokens-table tbody tr', { hasText: 'logger' });
        await row.waitFor();
        const cells = await row.locator('td').allInnerTexts();
        assert.deepEqual(cells.slice(1, 3), ['logger', 'operator']);
        assert.equal((await page.locator('#tokens-table').innerText()).includes(token), false);

        await page.getByRole('button', { name: 'I have copied it' }).click();
        assert.equal(await page.locator('#token-new').isVisible(), false);
        assert.equal(await page.getByLabel('Secret, shown once').inputValue(), '');

        await page.getByRole('button', { name: 'Revoke logger' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Revoke token' }).click();
        await page.locator('#tokens-empty').waitFor();
        assert.deepEqual(await local(service, 'getTokens'), []);
    });

    it('has no serious accessibility faults in the card', async () => {
        assert.deepEqual(await seriousAxeViolations(page), []);
        assert.deepEqual(browser.problems, []);
    });
});

const skip = labNetworkUnavailable();

describe('another computer', { skip: skip ?? false }, () => {
    let lab;
    let sim;
    let service;
    let refusing;
    let browser;
    let page;
    let labUrl;

    before(async () => {
        lab = await makeLabNetwork();
        sim = await startSimulator();
        service = await startService({ properties: { allow_plain_login: true } });
        // Another service, as it is by default: no passwords over plain HTTP.
        refusing = await startService();
        for (const s of [service, refusing]) {
            await local(s, 'addAccount', { method: 'POST', body: { name: 'ana', password: 'ana-secret-1', role: 'operator' } });
        }
        await local(service, 'addAccount', { method: 'POST', body: { name: 'vic', password: 'vic-secret-1', role: 'viewer' } });
        const connected = await fetch(`${service.url}/v1.0/connectSerial`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ port: sim.port }),
        });
        assert.equal(await connected.text(), '1');
        labUrl = (s) => `http://${lab.hostAddress}:${s.port}`;
        browser = await openBrowser(labUrl(service), { chromium: lab.chromium });
        page = browser.page;
    });

    after(async () => {
        await browser?.close();
        for (const s of [service, refusing]) {
            await s?.stop();
            await s?.remove();
        }
        await sim?.stop();
        await lab?.remove();
    });

    async function signIn(name, password) {
        const form = page.locator('#sign-in-form');
        await form.getByLabel('Name', { exact: true }).fill(name);
        await form.getByLabel('Password', { exact: true }).fill(password);
        await form.getByRole('button', { name: 'Sign in' }).click();
    }

    it('is refused passwords over plain HTTP by a service that does not allow them', async () => {
        await page.goto(labUrl(refusing));
        await page.locator('#sign-in').waitFor();
        await signIn('ana', 'ana-secret-1');
        await page.locator('#sign-in-error').waitFor();
        assert.match(await text(page, '#sign-in-error-text'), /refuses passwords over plain HTTP/);
        assert.equal(await page.locator('#sign-in-https').getAttribute('href'), `https://${lab.hostAddress}:${refusing.port}/`);
    });

    it('shows the sign-in form instead of the readings', async () => {
        await page.goto(labUrl(service));
        await page.locator('#sign-in').waitFor();
        assert.equal(await page.locator('#app').isVisible(), false);
        assert.equal(await page.locator('#access-card').isVisible(), false);
        assert.deepEqual(await seriousAxeViolations(page), []);
    });

    it('says a wrong password in words next to the form', async () => {
        await signIn('ana', 'not-the-password');
        await waitUntil(async () => (await text(page, '#sign-in-error-text')) === 'Wrong name or password.', {
            message: 'the wrong password to be said',
        });
        assert.equal(await page.locator('#app').isVisible(), false);
    });

    it("signs an operator in, shows the readings and sends the sensor a command", async () => {
        await signIn('ana', 'ana-secret-1');
        await page.locator('#account').waitFor();
        assert.equal(await page.locator('#sign-in').isVisible(), false);
        assert.equal(await text(page, '#account-text'), 'ana (operator)');
        assert.equal(await page.getByRole('button', { name: 'Sign out' }).isVisible(), true);
        // An admin's card and an admin's controls are not this account's.
        assert.equal(await page.locator('#access-card').isVisible(), false);
        await waitUntil(async () => (await text(page, '#connection-state')) === `Connected to ${sim.port}`, {
            message: 'the connection to show',
        });

        const heard = sim.heard().length;
        const start = page.getByRole('button', { name: 'Start', exact: true });
        await waitUntil(() => start.isEnabled(), { message: 'Start to be enabled' });
        await start.click();
        await page.locator('.notice-success', { hasText: 'Start scan: sent to the sensor.' }).waitFor();
        await waitUntil(() => sim.heard().slice(heard).length > 0, { message: 'the sensor to hear the command' });
        await page.locator('#readings').waitFor({ timeout: 20000 });
        assert.match(await text(page, '#value-ph'), /\d/);
        // What a run is about, its units and its checks are an operator's to say.
        await waitUntil(() => page.getByRole('button', { name: /^Edit what run \d+ is about$/ }).isEnabled(), {
            message: 'Edit… to be enabled',
        });
        for (const name of ['Save units', 'Record check']) {
            assert.equal(await page.getByRole('button', { name, exact: true }).isEnabled(), true, name);
        }

        const reply = await local(service, 'getEvents?since=0');
        const events = Array.isArray(reply) ? reply : reply.events;
        assert.ok(
            events.some((e) => e.account === 'ana'),
            `an event naming ana: ${JSON.stringify(events.slice(-3))}`,
        );
        assert.deepEqual(browser.problems, []);
    });

    it('signs out back to the form', async () => {
        await page.getByRole('button', { name: 'Sign out' }).click();
        await page.locator('#sign-in').waitFor();
        assert.equal(await page.locator('#app').isVisible(), false);
        // The session is over for the service too: the page is refused without it.
        await page.reload();
        await page.locator('#sign-in').waitFor();
    });

    it("shows a viewer the readings with the commands disabled, saying why", async () => {
        await signIn('vic', 'vic-secret-1');
        await page.locator('#account').waitFor();
        assert.equal(await text(page, '#account-text'), 'vic (viewer)');
        await page.locator('#readings').waitFor({ timeout: 20000 });
        const controls = [
            ['button', 'Start'],
            ['button', 'Abrade'],
            ['button', 'Connect'],
            ['button', 'Save interval'],
            ['button', 'Add note'],
            ['button', 'New run…'],
            ['button', 'Save units'],
            ['button', 'Record check'],
        ];
        for (const [role, name] of controls) {
            assert.equal(await page.getByRole(role, { name, exact: true }).isDisabled(), true, name);
        }
        await waitUntil(() => page.getByRole('button', { name: /^Edit what run \d+ is about$/ }).isDisabled(), {
            message: 'Edit… disabled',
        });
        const scanCard = page.locator('section', { has: page.locator('#actions-title') });
        assert.equal(
            await scanCard.locator('.rights-hint').innerText(),
            'Commands to the sensor need an operator. vic is a viewer.',
        );
        assert.equal(
            await scanCard.locator('fieldset[data-needs]').getAttribute('title'),
            'Commands to the sensor need an operator. vic is a viewer.',
        );
        // Downloads stay a viewer's.
        assert.equal(await page.getByRole('link', { name: 'Download CSV' }).first().isVisible(), true);
        assert.deepEqual(browser.problems, []);
    });
});
