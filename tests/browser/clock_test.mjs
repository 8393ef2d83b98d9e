// A browser in another zone than the service: the page shows the computer's clock in the
// service's zone, has the service set the sensor's clock from it, and tells the link and the
// scan only as far as the sensor told them.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { openBrowser, scanShown, startService, startSimulator, waitUntil } from './harness.mjs';

const text = (page, selector) => page.locator(selector).innerText();
const state = async (service) => (await fetch(`${service.url}/v1.1/getSensorState`)).json();

// What the page said in its status places since the last call, each text once, in order.
async function watchStatus(page) {
    await page.evaluate(() => {
        window.qelSaid = [];
        const places = ['#connection-state', '#health', '#scan-state', '#scan-source', '#notices'];
        const note = () => {
            for (const selector of places) {
                const said = document.querySelector(selector).innerText;
                if (said && window.qelSaid.at(-1) !== said) window.qelSaid.push(said);
            }
        };
        note();
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
}
const statusSaid = (page) => page.evaluate(() => window.qelSaid);

// Times on the page that name neither the zone nor the sensor's clock, with what follows them.
// The sensor's own output and the service's wording of events are not the page's to word.
function unzonedTimes(page, zone) {
    return page.evaluate((zoneName) => {
        const copy = document.body.cloneNode(true);
        const skip = '#output, #events-list li > span, script, style, [hidden], dialog:not([open])';
        for (const element of copy.querySelectorAll(skip)) element.remove();
        const pieces = [];
        const walker = document.createTreeWalker(copy, NodeFilter.SHOW_TEXT);
        while (walker.nextNode()) pieces.push(walker.currentNode.nodeValue);
        const shown = pieces.join(' ').replace(/\s+/g, ' ');
        const named = new RegExp(`^ (?:${zoneName}\\b|\\(sensor's clock\\)|\\(no zone of its own\\))`);
        return [...shown.matchAll(/\b\d\d:\d\d(?::\d\d)?\b/g)]
            .filter((m) => !named.test(shown.slice(m.index + m[0].length)))
            .map((m) => shown.slice(Math.max(0, m.index - 40), m.index + m[0].length + 30));
    }, zone);
}

describe('a browser in New York, the service in UTC', () => {
    let sim;
    let silent;
    let service;
    let browser;
    let page;

    before(async () => {
        sim = await startSimulator(['--baud', '9600', '--period-ms', '500']);
        silent = await startSimulator(['--baud', '9600', '--silent']);
        service = await startService({ env: { TZ: 'UTC' } });
        browser = await openBrowser(service.url, { timezoneId: 'America/New_York' });
        page = browser.page;
        await page.goto(service.url);
        assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), 'America/New_York');
    });

    after(async () => {
        await browser?.close();
        await service?.stop();
        await service?.remove();
        await sim?.stop();
        await silent?.stop();
    });

    it('connects to an idle sensor without ever saying it scans', async () => {
        await watchStatus(page);
        await page.getByLabel('Port', { exact: true }).fill(sim.port);
        await page.getByRole('button', { name: 'Connect', exact: true }).click();
        await waitUntil(async () => /^Idle \| said by the sensor at \d\d:\d\d UTC$/.test(await scanShown(page)), {
            message: 'the scan state the sensor reported',
        });
        assert.equal(await text(page, '#connection-state'), `Connected to ${sim.port}`);
        const said = await statusSaid(page);
        assert.ok(!said.some((t) => /Scanning/.test(t)), said.join(' | '));
        // A connect under way is no silence of the sensor.
        assert.ok(!said.some((t) => /not answered|no answer/.test(t)), said.join(' | '));
    });

    it("shows when the report came in the service's zone, without the sensor's prompts", async () => {
        await page.locator('#version-when').waitFor();
        assert.match(await text(page, '#version-when'), /^Received \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC by the computer's clock\.$/);
        const { report_at: reportAt } = await state(service);
        await waitUntil(async () => (await text(page, '#clock-computer')) === `${reportAt} UTC`, { message: "the report's time" });
        const names = await page.locator('#version-table th').allInnerTexts();
        assert.ok(names.includes('Serial Number'), names.join(', '));
        assert.ok(!names.some((name) => name.startsWith('Enter ')), names.join(', '));
    });

    it("sets the sensor's clock from the computer's, not the browser's", async () => {
        // A clock set by hand, a day and more off.
        await page.getByLabel('Sensor date').fill('2020-01-01');
        await page.getByLabel('Sensor time').fill('00:00');
        await page.getByRole('button', { name: "Set the sensor's clock" }).click();
        await waitUntil(async () => /^sensor's clock .* behind$/.test(await text(page, '#clock-difference')), {
            message: 'the clock far behind',
        });

        // Back to the computer's clock, which the service sets at a minute's start.
        await page.getByRole('button', { name: "Use this computer's clock" }).click();
        const { clock: now } = await state(service);
        assert.equal(await page.getByLabel('Sensor date').inputValue(), now.time.slice(0, 10));
        await page.getByRole('button', { name: "Set the sensor's clock" }).click();
        const pending = await waitUntil(
            async () => /^The sensor's clock will be set at (\d\d:\d\d:00) UTC\.$/.exec(await text(page, '#clock-result')),
            { message: 'the minute the clock is set at' },
        );
        const { exact_clock_at: at, clock } = await state(service);
        assert.equal(at.slice(11), pending[1]);
        assert.deepEqual([clock.zone, clock.utc_offset], ['UTC', '+00:00']);
        await waitUntil(async () => (await text(page, '#clock-result')) === `The sensor's clock was set at ${pending[1]} UTC.`, {
            // Up to a minute to the minute's start, then the event and two polls of the page.
            timeoutMs: 80000,
            message: 'the clock to be set',
        });
        // The fresh report the service asked for: the sensor's clock is the computer's, in UTC.
        await waitUntil(async () => (await text(page, '#clock-difference')) === 'in step', { message: 'the fresh report' });
        const version = await (await fetch(`${service.url}/v1.0/getSensorVersion`)).json();
        const { report_at: reportAt } = await state(service);
        const [month, day, year] = version['System Date (MM/DD/YY)'].split('/');
        const sensor = Date.parse(`20${year}-${month}-${day}T${version['System Time']}Z`);
        const computer = Date.parse(`${reportAt.replace(' ', 'T')}Z`);
        assert.ok(sensor <= computer && sensor >= computer - 3000, `${version['System Time']} against ${reportAt}`);
        // The browser's own clock says another hour: the page never went by it.
        const browserHour = await page.evaluate(() => new Date().getHours());
        assert.notEqual(String(browserHour).padStart(2, '0'), reportAt.slice(11, 13));
        const events = page.locator('#events-list li[data-kind="clock"]');
        await events.first().waitFor();
        assert.match(await events.first().locator('time').innerText(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
    });

    it('shows Scanning once the sensor said so, and Idle as soon as it answers a stop', async () => {
        await page.getByRole('button', { name: 'Start', exact: true }).click();
        await waitUntil(async () => (await text(page, '#scan-state')) === 'Scanning', { message: 'the scan' });
        await page.locator('#readings').waitFor({ timeout: 20000 });
        await page.getByRole('button', { name: 'Stop' }).click();
        await waitUntil(async () => /^Idle \| said by the sensor at \d\d:\d\d UTC$/.test(await scanShown(page)), {
            message: 'the stop answered',
        });
        const { scan } = await state(service);
        assert.deepEqual([scan.state, scan.source], ['idle', 'answer']);
    });

    it("names the service's zone on every time it shows", async () => {
        // An event, a run and a measurement are on the page by now.
        await page.locator('#runs-table tbody tr').first().waitFor();
        await waitUntil(async () => /UTC/.test(await text(page, '#runs-table tbody')), { message: 'the runs listed' });
        assert.deepEqual(await unzonedTimes(page, 'UTC'), []);
        // The browser's zone names none of them.
        assert.doesNotMatch(await page.locator('body').innerText(), /\b(EST|EDT|GMT-0?5)\b/);
    });

    it('asks before connecting to another port while recording, and sends nothing when cancelled', async () => {
        const sent = [];
        const track = (request) => {
            if (request.url().includes('/connectSerial')) sent.push(request.url());
        };
        page.on('request', track);
        await page.getByLabel('Port', { exact: true }).fill('/dev/ttyUSB9');
        await page.getByRole('button', { name: 'Connect', exact: true }).click();
        const dialog = page.getByRole('dialog');
        await dialog.waitFor();
        assert.match(await dialog.innerText(), new RegExp(`Recording from ${sim.port} stops`));
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        await dialog.waitFor({ state: 'hidden' });
        page.off('request', track);
        assert.deepEqual(sent, []);
        const { link } = await state(service);
        assert.deepEqual([link.port, link.open, link.answered], [sim.port, true, true]);
        assert.equal(await text(page, '#connection-state'), `Connected to ${sim.port}`);
    });

    it('disconnects, then never says "Connected" for a port where nothing answers', async () => {
        await page.getByRole('button', { name: 'Disconnect…' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Disconnect' }).click();
        await waitUntil(async () => (await text(page, '#connection-state')) === 'Not connected', { message: 'the disconnect' });
        assert.equal((await state(service)).link.open, false);

        await watchStatus(page);
        await page.getByLabel('Port', { exact: true }).fill(silent.port);
        await page.getByRole('button', { name: 'Connect', exact: true }).click();
        await waitUntil(async () => /^Port \S+ opened, no answer yet/.test(await text(page, '#connection-state')), {
            timeoutMs: 30000,
            message: 'the open port without an answer',
        });
        await page.locator('.notice-warning', { hasText: 'opened, no answer yet' }).waitFor();
        await page.locator('#events-list li[data-kind="connect"]', { hasText: 'no answer yet' }).first().waitFor();
        assert.equal(await page.locator('#health').getAttribute('data-state'), 'stale');
        const said = await statusSaid(page);
        assert.ok(!said.some((t) => /\bConnected\b/.test(t)), said.join(' | '));
        assert.ok(!said.some((t) => /not answered/.test(t)), said.join(' | '));
        const { link } = await state(service);
        assert.deepEqual([link.open, link.answered], [true, false]);
        // The report still shown is the other sensor's, from before this connect.
        await waitUntil(async () => (await page.locator('#version-when').getAttribute('data-old')) === 'true', {
            message: 'the report marked as older than the connect',
        });
        assert.match(await text(page, '#version-when'), new RegExp(`before the latest connect at ${link.connected_at} UTC`));
    });

    it('loads nothing from outside the service and raises no script errors', () => {
        assert.deepEqual(browser.foreign, []);
        assert.deepEqual(browser.problems, []);
    });
});
