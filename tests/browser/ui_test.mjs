// End-to-end tests of the browser interface against the real service and the simulated sensor.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';

import {
    buildDir,
    faultsInEveryLook,
    openBrowser,
    routeHealth,
    scanShown,
    seriousAxeViolations,
    startService,
    startSimulator,
    waitUntil,
} from './harness.mjs';
import { parseJsonText } from '../../static/js/json_text.js';
import { DATA_SENTENCE_TAG } from '../../static/js/markers.js';

const execFileAsync = promisify(execFile);
const text = (page, selector) => page.locator(selector).innerText();
const recordsShown = async (page) => Number((await text(page, '#chart-count')).replace(/\D/g, ''));

async function readDownload(download) {
    const file = await download.path();
    return readFile(file, 'utf8');
}

describe('without a sensor', () => {
    let service;
    let browser;
    let page;

    before(async () => {
        service = await startService();
        browser = await openBrowser(service.url);
        page = browser.page;
        await page.goto(service.url);
    });

    after(async () => {
        await browser?.close();
        await service?.stop();
        await service?.remove();
    });

    it('serves every file of the interface with its content type', async () => {
        const cases = [
            ['/', 'text/html'],
            ['/css/app.css', 'text/css'],
            ['/js/app.js', 'text/javascript'],
            ['/js/chart.js', 'text/javascript'],
            ['/vendor/uPlot.esm.js', 'text/javascript'],
            ['/vendor/uPlot.min.css', 'text/css'],
            ['/icon.svg', 'image/svg+xml'],
        ];
        for (const [file, type] of cases) {
            const response = await fetch(service.url + file);
            assert.equal(response.status, 200, file);
            assert.ok(response.headers.get('content-type').startsWith(type), `${file}: ${type}`);
        }
    });

    it('shows that nothing is connected and that no data came yet', async () => {
        await waitUntil(
            async () => (await page.locator('#health').getAttribute('data-state')) === 'disconnected',
            { message: 'the header to say "not connected"' },
        );
        assert.match(await text(page, '#health'), /Not connected/);
        assert.match(await text(page, '#readings-empty'), /No data reported yet/);
        assert.equal(await page.locator('#readings').isVisible(), false);
        assert.equal(await text(page, '#chart-count'), 'No records');
        assert.equal(await page.locator('#chart .uplot').count(), 4);
        assert.equal(await page.locator('#chart').isVisible(), false);
        assert.match(await text(page, '#chart-empty'), /fills in as the sensor reports/);
    });

    it("names the service's own version in the footer", async () => {
        const { version } = await (await fetch(`${service.url}/v1.1/getServiceVersion`)).json();
        assert.match(version, /^\d+\.\d+\.\d+$/);
        await waitUntil(async () => (await text(page, '#service-version')) === version, {
            message: 'the footer to name the version',
        });
    });

    it('disables what needs a sensor and says why', async () => {
        await waitUntil(() => page.getByRole('button', { name: 'Start', exact: true }).isDisabled(), {
            message: 'the scan buttons to be disabled',
        });
        for (const name of ['Start freshwater', 'Stop', 'Abrade', 'Reboot…', 'Shut down…', 'Save interval', "Set the sensor's clock"]) {
            assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), true, name);
        }
        assert.match(await text(page, '#scan-hint'), /Connect to the sensor first/);
        assert.equal(await text(page, '#scan-state'), 'Not connected');
    });

    it('has no serious accessibility faults nor a horizontal scroll with nothing connected, on a phone and a desktop, light and dark', async () => {
        assert.deepEqual(await faultsInEveryLook(page), []);
    });

    it('reports a port that cannot be opened', async () => {
        await page.getByLabel('Port', { exact: true }).fill('/dev/qel-no-such-port');
        await page.getByRole('button', { name: 'Connect', exact: true }).click();
        const alert = page.locator('.notice-error', { hasText: 'Connecting to /dev/qel-no-such-port failed' });
        await alert.waitFor();
        await alert.getByRole('button', { name: 'Dismiss message' }).click();
    });

    it('shows a lost service and recovers by itself when it comes back', async () => {
        await service.stop();
        await waitUntil(
            async () => (await page.locator('#health').getAttribute('data-state')) === 'unreachable',
            { message: 'the header to say "unreachable"' },
        );
        const alert = page.locator('.notice-error', { hasText: 'Lost contact with the service' });
        await alert.waitFor();

        service = await startService({ dir: service.dir, port: service.port });
        await waitUntil(
            async () => (await page.locator('#health').getAttribute('data-state')) === 'disconnected',
            { timeoutMs: 40000, message: 'the header to recover' },
        );
        await alert.waitFor({ state: 'detached' });
    });

    it('draws a series whose clock went back in the order it came', async () => {
        // 51 records a second apart, the sensor's clock set back a minute at the 21st.
        const noon = Date.UTC(2024, 2, 5, 12) / 1000;
        const all = Array.from({ length: 51 }, (_, i) => i);
        const whole = {
            records: 51,
            since: 0,
            pH: all.map((i) => 8 + i / 100),
            Temperature: all.map(() => 12),
            Salinity: all.map(() => 35.1),
            Conductivity: all.map(() => 52.7),
            Time: all.map((i) => noon + i - (i >= 20 ? 60 : 0)),
        };
        await page.route('**/v1.1/getChartSeries*', (route) => {
            const since = Number(new URL(route.request().url()).searchParams.get('since'));
            const json = { ...whole, since };
            for (const key of ['pH', 'Temperature', 'Salinity', 'Conductivity', 'Time']) json[key] = whole[key].slice(since);
            return route.fulfill({ json });
        });
        await routeHealth(page, (json) => ({ ...json, records: 51 }));
        await page.reload();
        await waitUntil(async () => (await text(page, '#chart-count')) === '51 records', { message: '51 records' });
        assert.equal(await page.locator('#chart').getAttribute('data-axis'), 'records');
        assert.match(await text(page, '#chart-note'), /went back at record 21/);
        await page.getByRole('button', { name: 'Range…' }).click();
        assert.match(await text(page, '#chart-range-message'), /clock went back/);
        assert.equal(await page.getByLabel('From').isDisabled(), true);
        await page.getByRole('button', { name: 'Range…' }).click();
        // Stepping from the latest record by keyboard reads each one out.
        await page.locator('#chart').focus();
        await page.keyboard.press('Shift+ArrowLeft');
        await page.keyboard.press('Shift+ArrowLeft');
        assert.match(await text(page, '#chart-announce'), /^Record 50 of 51, at 2024-03-05 11:59:49 \(sensor's clock\) · pH 8\.49 · Temperature 12\.0/);
        assert.deepEqual(await seriousAxeViolations(page), []);
        await page.unrouteAll();
    });

    it('loads nothing from outside the service and raises no script errors', () => {
        assert.deepEqual(browser.foreign, []);
        assert.deepEqual(browser.problems, []);
    });
});

describe('with the simulated sensor', () => {
    let sim;
    let service;
    let browser;
    let page;

    const outputAsked = [];

    before(async () => {
        sim = await startSimulator();
        service = await startService();
        browser = await openBrowser(service.url);
        page = browser.page;
        page.on('request', (request) => {
            if (/getSensorOutput/.test(request.url())) outputAsked.push(new URL(request.url()));
        });
        await page.goto(service.url);
    });

    after(async () => {
        await browser?.close();
        await service?.stop();
        await service?.remove();
        await sim?.stop();
    });

    it('connects through the interface', async () => {
        await page.getByLabel('Port', { exact: true }).fill(sim.port);
        await page.getByRole('button', { name: 'Connect', exact: true }).click();
        await page.locator('#connect-progress').waitFor();
        await waitUntil(async () => (await text(page, '#connection-state')) === `Connected to ${sim.port}`, {
            timeoutMs: 30000,
            message: 'the connection state',
        });
        await page.locator('.notice-success', { hasText: `Connected to ${sim.port}` }).waitFor();
        assert.equal(await page.locator('#connect-progress').isVisible(), false);
        assert.match(await text(page, '#health'), /Connected/);
    });

    it('shows the version table with the sensor clock beside the computer clock', async () => {
        const table = page.locator('#version-table');
        await table.waitFor({ timeout: 20000 });
        const rows = await table.locator('tr').evaluateAll((trs) =>
            trs.map((tr) => [tr.querySelector('th').innerText, tr.querySelector('td').innerText]),
        );
        const version = Object.fromEntries(rows);
        assert.equal(version['Serial Number'], '12345');
        assert.equal(version['Firmware Version'], '1.2.3');
        assert.match(version['System Time'], /^\d\d:\d\d:\d\d \(sensor's clock\)$/);
        assert.equal(version['Current Status'], undefined);
        assert.match(await text(page, '#version-when'), /^Received \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ by the computer's clock\.$/);
        await page.locator('#clock-compare').waitFor();
        assert.match(await text(page, '#clock-sensor'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(no zone of its own\)$/);
        assert.match(await text(page, '#clock-difference'), /in step|ahead|behind/);
        // The simulator's clock starts at the computer's time.
        const seconds = Number(await page.locator('#clock-difference').getAttribute('data-seconds'));
        assert.ok(Math.abs(seconds) < 30, `difference ${seconds} s`);

        // A fresh report, compared with the computer's clock when the service read it: the
        // sensor's seconds can look behind by the read's lag, never ahead.
        const shown = await text(page, '#clock-sensor');
        await page.getByRole('button', { name: 'Ask the sensor for its time' }).click();
        await waitUntil(async () => (await text(page, '#clock-sensor')) !== shown, { message: 'a fresh report' });
        assert.match(await text(page, '#clock-note'), /when the service read the report/);
        const fresh = Number(await page.locator('#clock-difference').getAttribute('data-seconds'));
        assert.ok(fresh <= 1 && fresh >= -3, `difference ${fresh} s`);
    });

    it('asks before a reboot and sends nothing when cancelled', async () => {
        const sent = [];
        const track = (request) => {
            if (request.url().includes('/rebootSensor')) sent.push(request.url());
        };
        page.on('request', track);
        await page.getByRole('button', { name: 'Reboot…' }).click();
        const dialog = page.getByRole('dialog');
        await dialog.waitFor();
        assert.match(await dialog.innerText(), /Reboot the sensor\?/);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'hidden' });
        assert.deepEqual(sent, []);

        const heard = sim.heard().length;
        await page.getByRole('button', { name: 'Reboot…' }).click();
        await dialog.getByRole('button', { name: 'Reboot' }).click();
        await page.locator('.notice-success', { hasText: 'Reboot: sent to the sensor.' }).waitFor();
        assert.equal(sent.length, 1);
        // A version request of an earlier step may still reach the sensor around it.
        const since = sim.heard().slice(heard);
        assert.equal(since.filter((line) => line === 'reboot\\r').length, 1, JSON.stringify(since));
        page.off('request', track);
    });

    it('downloads a data file', async () => {
        // Before any scan: while scanning, data lines that hold the file number can be taken
        // for the file.
        await page.getByRole('button', { name: 'Ask the sensor for its files' }).click();
        await page.locator('#file-progress').waitFor();
        const button = page.getByRole('button', { name: 'Download DATA07.CSV' });
        await button.waitFor({ timeout: 30000 });

        const [download] = await Promise.all([
            page.waitForEvent('download', { timeout: 30000 }),
            button.click(),
            page.locator('#file-progress', { hasText: 'Downloading DATA07.CSV' }).waitFor(),
        ]);
        assert.equal(download.suggestedFilename(), 'DATA07.CSV');
        // The file as the sensor keeps it: without the lines that frame it in the output.
        const lines = (await readDownload(download)).split('\r\n');
        assert.equal(lines[0], 'Date,Time,pH,Temp');
        assert.equal(lines.length, 5);
        assert.equal(lines.at(-1), '');
        for (const line of lines.slice(1, -1)) assert.match(line, /^03\/05\/24,14:07:\d\d,8\.\d\d,12\.\d$/);
        await page.locator('.notice-success', { hasText: 'DATA07.CSV saved (4 lines).' }).waitFor();
        assert.match(await text(page, '#files'), /DATA07\.CSV\s+256 bytes/);
    });

    it('starts a scan and shows readings, badges and a growing chart', async () => {
        await page.getByRole('button', { name: 'Start', exact: true }).click();
        await page.locator('#readings').waitFor({ timeout: 20000 });
        assert.match(await text(page, '#value-ph'), /^8\.\d\d$/);
        assert.match(await text(page, '#value-temperature'), /^1[23]\.\d$/);
        assert.equal(await text(page, '#value-salinity'), '35.1');
        assert.equal(await text(page, '#value-conductivity'), '52.7');
        assert.match(await text(page, '#measured-at'), /^Measured \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(sensor's clock\)$/);
        assert.equal(await page.locator('#badge-sensor').getAttribute('data-good'), 'true');
        assert.match(await text(page, '#badge-transducer'), /Good/);

        const count = () => recordsShown(page);
        const first = await waitUntil(count, { message: 'records in the chart' });
        await waitUntil(async () => (await count()) > first, { message: 'the chart to grow' });
        await waitUntil(async () => (await page.locator('#health').getAttribute('data-state')) === 'scanning', {
            message: 'the header to say "scanning"',
        });
        assert.equal(await page.locator('#health').getAttribute('data-tone'), 'good');
        await waitUntil(async () => (await scanShown(page)).startsWith('Scanning | said by the sensor at '), {
            message: 'the scan the sensor confirmed',
        });
        assert.match(await text(page, '#chart-readout'), /^Latest .* pH 8\.\d\d · Temperature 1[23]\.\d · Salinity 35\.1 · Conductivity 52\.7$/);
        // Header and chart count the same records.
        const shown = await recordsShown(page);
        assert.match(await text(page, '#health-detail'), new RegExp(`${shown} records`));
        assert.equal(await page.locator('.readings').getAttribute('data-stale'), 'false');
    });

    it('shows the alarm the service raises, until it ends, and takes an acknowledgement', async () => {
        // The simulator's pH runs from 8.00 to 8.49: always above 7.9.
        await page.getByLabel('pH high limit').fill('7.9');
        await page.getByRole('button', { name: 'Save limits' }).click();
        await waitUntil(async () => (await text(page, '#alarms-result')) === 'Saved!', { message: 'the limits saved' });
        assert.deepEqual(await (await fetch(`${service.url}/v1.1/getAlarmLimits`)).json(), { pH: { low: null, high: 7.9 } });
        const item = page.locator('#alarm-list li[data-quantity="pH"][data-kind="high"]');
        await item.waitFor({ timeout: 30000 });
        const [alarm] = (await (await fetch(`${service.url}/v1.1/getAlarms`)).json()).alarms;
        assert.match(alarm.text, /^pH above 7\.9: 8\.\d\d$/);
        // The service's words and time, in its zone.
        assert.match(await item.innerText(), new RegExp(`^${alarm.text.replaceAll('.', '\\.')}\\s+since ${alarm.since} \\S+\\s+Acknowledge$`));
        const tile = page.locator('.tile[data-quantity="pH"]');
        assert.equal(await tile.getAttribute('data-alarm'), 'true');
        assert.match(await tile.innerText(), /above 7\.9/);
        assert.equal(await page.title(), `⚠ ${alarm.text} · QEL Sensors`);

        await item.getByRole('button', { name: `Acknowledge: ${alarm.text}` }).click();
        await waitUntil(async () => (await item.getAttribute('data-acknowledged')) === 'true', { message: 'the acknowledgement shown' });
        assert.match(await item.innerText(), /Acknowledged$/);
        const [acknowledged] = (await (await fetch(`${service.url}/v1.1/getAlarms`)).json()).alarms;
        assert.equal(acknowledged.acknowledged, true);

        await page.getByLabel('pH high limit').fill('');
        await page.getByRole('button', { name: 'Save limits' }).click();
        await waitUntil(async () => (await page.title()) === 'QEL Sensors', { message: 'the alarm to end' });
        await item.waitFor({ state: 'detached' });
        assert.equal(await page.locator('#alarms-active').isVisible(), false);
        assert.deepEqual(await (await fetch(`${service.url}/v1.1/getAlarmLimits`)).json(), {});
    });

    it('shows what the sensor printed', async () => {
        await waitUntil(async () => /Scan started/.test(await text(page, '#output-text')), {
            message: 'the scan answer in the sensor output',
        });
        const shown = await text(page, '#output-text');
        assert.ok(shown.includes(`${DATA_SENTENCE_TAG},`), `no data sentence in ${shown.slice(-300)}`);
    });

    it('exports the run as CSV with local ISO-8601 times, health codes and the sensor named', async () => {
        await waitUntil(async () => (await recordsShown(page)) >= 6, { message: 'six records' });
        const [download] = await Promise.all([
            page.waitForEvent('download'),
            page.getByRole('button', { name: 'Export CSV' }).click(),
        ]);
        assert.match(download.suggestedFilename(), /^qel-run-\d+\.csv$/);
        // The service's file of the run: the sensor named, each record with its health codes.
        const lines = (await readDownload(download)).trimEnd().split('\r\n');
        assert.match(lines[0], /^# QEL Sensors run \d+, from .*, sensor serial number 12345, firmware 1\.2\.3$/);
        assert.equal(
            lines[1],
            'time,pH,Temperature (°C),Salinity (PSU),Conductivity (mS/cm),Transducer Health Code,Transducer Health,' +
                'Sensor Diagnostics Code,Sensor Diagnostics,Flags',
        );
        assert.ok(lines.length >= 8, `${lines.length} lines`);
        for (const line of lines.slice(2)) {
            assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d,8\.\d\d,1[23]\.\d,35\.1,52\.7,\d+,[^,]+,\d+,[^,]+,[a-z|]+$/);
        }

        // A history file that cannot be written may lack the latest records: the page's own.
        let told = 0;
        await routeHealth(page, (json) => {
            told += 1;
            return { ...json, storage: { ...json.storage, writing: false } };
        });
        await waitUntil(() => told >= 2, { message: 'the page told of the write fault' });
        const [own] = await Promise.all([
            page.waitForEvent('download'),
            page.getByRole('button', { name: 'Export CSV' }).click(),
        ]);
        assert.match(own.suggestedFilename(), /^qel-series-.*\.csv$/);
        assert.equal((await readDownload(own)).split('\r\n')[0], 'time,pH,Temperature (°C),Salinity (PSU),Conductivity (mS/cm)');
        await page.unroute('**/health');
    });

    it("has the service set the sensor's clock from the computer's at a minute's start", async () => {
        const heardBefore = sim.heard().length;
        await page.getByRole('button', { name: "Set the sensor's clock" }).click();
        const pending = await waitUntil(
            async () => /^The sensor's clock will be set at (\d\d:\d\d:00) \S+\.$/.exec(await text(page, '#clock-result')),
            { message: 'the minute the clock is set at' },
        );
        await waitUntil(async () => /^The sensor's clock was set at /.test(await text(page, '#clock-result')), {
            // Up to a minute to the minute's start, then the event and two polls of the page.
            timeoutMs: 80000,
            message: 'the clock to be set',
        });
        assert.match(await text(page, '#clock-result'), new RegExp(`set at ${pending[1]} `));
        const heard = sim.heard().slice(heardBefore);
        const at = heard.indexOf('time\\r');
        assert.ok(at >= 0, `heard ${heard}`);
        assert.match(heard[at + 1], /^\d\d\/\d\d\/\d{4}\\r$/);
        assert.equal(heard[at + 2], `${pending[1].slice(0, 5)}\\r`);
        // The service asks for a fresh report after the setting: the clocks agree.
        await waitUntil(async () => (await text(page, '#clock-difference')) === 'in step', { message: 'a fresh report' });
        assert.doesNotMatch(await text(page, '#chart-note'), /went back/);
    });

    it('saves a screenshot of the main screen with live data', async () => {
        await waitUntil(async () => (await recordsShown(page)) >= 40, {
            timeoutMs: 60000,
            message: 'twenty seconds of data',
        });
        // Messages close by themselves too, so each click may find one gone.
        while (await page.locator('.notice-close').count()) {
            await page.locator('.notice-close').first().click({ timeout: 1000 }).catch(() => {});
        }
        await page.evaluate(() => {
            document.activeElement?.blur();
            window.scrollTo(0, 0);
        });
        const dir = path.join(buildDir, 'screenshots');
        await mkdir(dir, { recursive: true });
        await page.screenshot({ path: path.join(dir, 'main.png'), fullPage: true });
        await page.emulateMedia({ colorScheme: 'dark' });
        await page.screenshot({ path: path.join(dir, 'main-dark.png'), fullPage: true });
        await page.emulateMedia({ colorScheme: 'light' });
        // Connected and recording, the runs listed.
        assert.deepEqual(await faultsInEveryLook(page), []);
        // A phone: the readings come before the controls.
        await page.setViewportSize({ width: 390, height: 844 });
        const top = (selector) => page.locator(selector).evaluate((e) => e.getBoundingClientRect().top);
        assert.ok((await top('.readings')) < (await top('#connect-form')), 'readings first');
        await page.screenshot({ path: path.join(dir, 'phone.png'), fullPage: true });
        await page.setViewportSize({ width: 1440, height: 1000 });
    });

    it('saves the interval alone, leaving the clock be, and shows the reply for a moment', async () => {
        const heardBefore = sim.heard().length;
        const field = page.getByLabel('Measurement interval (seconds)');
        await field.fill('x');
        await page.getByRole('button', { name: 'Save interval' }).click();
        assert.equal(await field.getAttribute('aria-invalid'), 'true');
        await field.fill('5');
        assert.equal(await field.getAttribute('aria-invalid'), null);
        await page.getByRole('button', { name: 'Save interval' }).click();
        await waitUntil(async () => (await text(page, '#settings-result')) === 'Saved!', {
            message: 'the reply "Saved!"',
        });
        const heard = sim.heard().slice(heardBefore);
        assert.deepEqual(heard.slice(0, 2), ['interval\\r', '005\\r']);
        assert.ok(!heard.includes('time\\r'), `heard ${heard}`);
        await waitUntil(async () => (await text(page, '#settings-result')) === '', {
            message: 'the reply to clear',
        });
    });

    it('lists what happened in the run and keeps the notes the user adds', async () => {
        const list = page.locator('#events-list');
        const kinds = () => list.locator('li').evaluateAll((items) => items.map((li) => li.dataset.kind));
        // Newest first: the interval saved above, the clock set, the scan, the connect.
        await waitUntil(async () => ['interval', 'clock', 'scan', 'connect'].every((k) => kinds().then((all) => all.includes(k))), {
            message: 'the events so far',
        });
        assert.match(await list.locator('li[data-kind="connect"]').first().innerText(), new RegExp(`Connected.*${sim.port}`));
        await page.getByRole('button', { name: 'Add note' }).click();
        assert.equal(await text(page, '#note-result'), 'Write the note first.');
        await page.locator('#note-form').getByLabel('Note', { exact: true }).fill('Buffer 7.00 check, probe rinsed');
        await page.getByRole('button', { name: 'Add note' }).click();
        await waitUntil(async () => (await text(page, '#note-result')) === 'Note added.', { message: 'the note added' });
        assert.match(await list.locator('li').first().innerText(), /Note\s+Buffer 7\.00 check, probe rinsed/);
        assert.deepEqual(await faultsInEveryLook(page), []);
    });

    it('zooms and moves the chart from the keyboard', async () => {
        const live = () => page.locator('#chart').getAttribute('data-live');
        assert.equal(await live(), 'true');
        await page.locator('#chart').focus();
        await page.keyboard.press('+');
        assert.equal(await live(), 'false');
        await page.keyboard.press('ArrowLeft');
        assert.equal(await live(), 'false');
        await page.keyboard.press('Home');
        assert.equal(await live(), 'true');

        // A time range follows the newest data; a zoom pauses it, Show all follows everything.
        const pressed = (name) => page.getByRole('button', { name, exact: true }).getAttribute('aria-pressed');
        await page.getByRole('button', { name: '15 min', exact: true }).click();
        await waitUntil(async () => /the last 15 minutes/.test(await text(page, '#chart-follow')), {
            message: 'the chart to follow 15 minutes',
        });
        assert.deepEqual([await pressed('15 min'), await pressed('Show all')], ['true', 'false']);
        await page.getByRole('button', { name: 'Zoom in' }).click();
        await waitUntil(async () => /^Paused/.test(await text(page, '#chart-follow')), { message: 'paused' });
        assert.equal(await pressed('15 min'), 'false');
        // Paused, the export holds the records in view, not all of them.
        const [download] = await Promise.all([
            page.waitForEvent('download'),
            page.getByRole('button', { name: 'Export CSV' }).click(),
        ]);
        const rows = (await readDownload(download)).trimEnd().split('\r\n').length - 2;
        assert.ok(rows > 0 && rows < (await recordsShown(page)), `${rows} rows`);
        assert.match(download.suggestedFilename(), /^qel-run-\d+-window-.+\.csv$/);
        await page.getByRole('button', { name: 'Show all' }).click();
        await waitUntil(async () => (await text(page, '#chart-follow')) === 'Following new data', { message: 'following' });
        assert.equal(await pressed('Show all'), 'true');
        assert.match(await page.locator('.tile[data-quantity="pH"] .tile-trend').getAttribute('data-trend'), /^(rising|falling|steady)$/);
    });

    it('stops the scan, and says so once the sensor answered', async () => {
        await page.getByRole('button', { name: 'Stop' }).click();
        await waitUntil(async () => /Scan stopped/.test(await text(page, '#output-text')), {
            message: 'the stop answer in the sensor output',
        });
        // Both lines at once, so neither is left from the scan before the stop.
        await waitUntil(async () => /^Idle \| said by the sensor/.test(await scanShown(page)), { message: 'the answer to show' });
    });

    it('greys the readings and turns the header red when the sensor is unplugged', async () => {
        await sim.stop();
        await waitUntil(async () => (await page.locator('#health').getAttribute('data-state')) === 'lost', {
            message: 'the header to say "lost"',
        });
        assert.equal(await page.locator('#health').getAttribute('data-tone'), 'bad');
        await waitUntil(async () => (await page.locator('.readings').getAttribute('data-stale')) === 'true', {
            message: 'the readings to be greyed',
        });
        assert.match(await text(page, '#measured-at'), /not current, .* ago: the link to the sensor was lost/);
        assert.equal(await page.getByRole('button', { name: 'Start', exact: true }).isDisabled(), true);
        assert.deepEqual(await faultsInEveryLook(page), []);
    });

    it('keeps the records through a service restart and carries on from the history', async () => {
        const before = await recordsShown(page);
        const asked = [];
        const track = (request) => {
            if (request.url().includes('getChartSeries')) asked.push(new URL(request.url()).searchParams.get('since'));
        };
        page.on('request', track);
        await service.stop();
        await waitUntil(async () => (await page.locator('#health').getAttribute('data-state')) === 'unreachable', {
            message: 'the header to say "unreachable"',
        });
        assert.equal(await recordsShown(page), before);
        await waitUntil(async () => /the service is unreachable/.test(await text(page, '#measured-at')), {
            message: 'the readings to say why they are not current',
        });
        service = await startService({ dir: service.dir, port: service.port });
        await waitUntil(async () => (await page.locator('#health').getAttribute('data-state')) === 'disconnected', {
            timeoutMs: 40000,
            message: 'the header to recover',
        });
        // One record of overlap shows the service still holds them: nothing is loaded again.
        await waitUntil(() => asked.includes(String(before - 1)), { message: 'the overlap check' });
        assert.ok(!asked.includes('0'), `asked ${asked}`);
        assert.equal(await recordsShown(page), before);
        assert.equal(await page.locator('.notice[data-key="held-back"]').count(), 0);
        // The note came back from the history file.
        await page.reload();
        await page.locator('#events-list li[data-kind="note"]', { hasText: 'Buffer 7.00 check' }).waitFor();
        page.off('request', track);
    });

    it('takes one request lost on the way (a network change) for a blip, not for a lost service', async () => {
        const states = [];
        const watch = setInterval(async () => {
            states.push(await page.locator('#health').getAttribute('data-state').catch(() => null));
        }, 100);
        let dropped = 0;
        await page.route('**/getAlarms*', (route) => (dropped++ ? route.continue() : route.abort('internetdisconnected')));
        try {
            await waitUntil(() => dropped >= 3, { message: 'two alarm polls after the dropped one' });
        } finally {
            clearInterval(watch);
            await page.unroute('**/getAlarms*');
        }
        assert.ok(!states.includes('unreachable'), `the header said ${[...new Set(states)]}`);
        assert.equal(await page.locator('.notice[data-key="network"]').count(), 0);
    });

    it('asks only for the end of the sensor output, then for what follows it', () => {
        const tails = outputAsked.filter((url) => url.pathname.endsWith('/getSensorOutputTail'));
        // Once at each load (the first, and the reload that looks for the note) and once after
        // the service came back.
        assert.equal(tails.length, 3);
        for (const url of tails) assert.equal(url.searchParams.get('chars'), '100000');
        for (const url of outputAsked) {
            if (!tails.includes(url)) assert.match(url.searchParams.get('since') ?? '', /^\d+$/, url.href);
        }
    });

    it('downloads the run, starts a new one after asking, and deletes the old one', async () => {
        const rows = page.locator('#runs-table tbody tr');
        await waitUntil(async () => (await rows.count()) === 1, { message: 'the current run listed' });
        const [download] = await Promise.all([
            page.waitForEvent('download'),
            rows.first().getByRole('link', { name: 'Download CSV' }).click(),
        ]);
        const lines = (await readDownload(download)).trimEnd().split('\r\n');
        assert.match(lines[0], /^# QEL Sensors run 1, from /);
        // The page's own export's columns come first, in the same form, with their units.
        assert.match(lines[1], /^time,pH,Temperature \(°C\),Salinity \(PSU\),Conductivity \(mS\/cm\),/);
        for (const line of lines.slice(2)) {
            assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d,8(\.\d+)?,1[23](\.\d)?,35\.1,52\.7,0,Good,0,Good,[a-z|]+$/);
        }

        await page.getByRole('button', { name: 'New run…' }).click();
        assert.match(await text(page, '#run-info-question'), /closed and kept/);
        await page.locator('#run-info-dialog').getByRole('button', { name: 'Start new run' }).click();
        const dialog = page.locator('#confirm-dialog');
        await page.locator('.notice-success', { hasText: 'Run 2 started.' }).waitFor();
        await waitUntil(async () => (await rows.count()) === 2, { message: 'two runs listed' });
        await waitUntil(async () => /No records/.test(await text(page, '#chart-count')), {
            message: 'the chart to start empty',
        });

        await page.getByRole('button', { name: 'Delete run 1' }).click();
        await dialog.getByRole('button', { name: 'Delete run' }).click();
        await page.locator('.notice-success', { hasText: 'Run 1 deleted.' }).waitFor();
        await waitUntil(async () => (await rows.count()) === 1, { message: 'one run left' });
    });

    it('loads nothing from outside the service and raises no script errors', () => {
        assert.deepEqual(browser.foreign, []);
        assert.deepEqual(browser.problems, []);
    });
});

describe('with a long series', () => {
    // A year of records at one a second with QEL_BROWSER_YEAR=1 (SQLite takes minutes to write
    // them), else a million.
    const YEAR = process.env.QEL_BROWSER_YEAR === '1';
    const RECORDS = YEAR ? 31536000 : 1000000;
    // 2024-03-05 00:00:00 on the sensor's clock, as the service counts it.
    const FIRST = Date.UTC(2024, 2, 5) / 1000;
    // The records pause after this many, for a hundredth of the run: a gap the chart must keep,
    // some pixel columns wide even when it shows the whole run.
    const GAP_AT = Math.round(RECORDS * 0.6);
    const GAP = RECORDS / 100;
    const timeOf = (i) => FIRST + i + (i >= GAP_AT ? GAP : 0);
    // The page holds at most this many of the newest records (TAIL_RECORDS, twice).
    const HELD_AT_MOST = 20000;
    const LOADED_WITHIN_MS = YEAR ? 600000 : 120000;
    let service;
    let browser;
    let page;
    let sensor;
    const asked = [];
    const views = [];
    // The service holds other records than the page from when this is set.
    let diverged = false;

    // The records in the service's own history file, stored as it stores them: the service makes
    // the file, then the records go in with SQLite's shell, which is far quicker than feeding
    // them as sentences through a simulated sensor.
    async function serviceWithRecords() {
        const first = await startService();
        await first.stop();
        await execFileAsync('sqlite3', [
            path.join(first.dir, 'qel-data.sqlite'),
            `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${RECORDS - 1})
             INSERT INTO records(run, time, ph, temperature, salinity, conductivity,
                                 transducer_health_code, sensor_diagnostics_code)
             SELECT (SELECT id FROM runs WHERE ended IS NULL),
                    ${FIRST} + i + CASE WHEN i >= ${GAP_AT} THEN ${GAP} ELSE 0 END,
                    8 + (i % 50) / 100.0, 12 + (i % 10) / 10.0, 35.1, 52.7, '0', '0' FROM n;
             UPDATE runs SET records = ${RECORDS} WHERE ended IS NULL;`,
        ], { maxBuffer: 1 << 20 });
        return startService({ dir: first.dir, port: first.port, answerWithinMs: LOADED_WITHIN_MS });
    }

    // What the chart draws now: the drawing's facts and each panel's points.
    const drawn = () =>
        page.evaluate(async () => {
            const chart = window.qelChart;
            const d = await chart.whenDrawn();
            return {
                raw: d.raw,
                count: d.count,
                first: d.first,
                width: d.width,
                range: chart.viewRange(chart.shownWindow),
                panels: chart.plots.map((p) => [Array.from(p.data[0]), Array.from(p.data[1])]),
            };
        });

    const viewOf = async ({ range, width }) =>
        parseJsonText(await (await fetch(`${service.url}/v1.1/getChartView?from=${range.from}&to=${range.to}&width=${width}`)).text());

    before(async () => {
        service = await serviceWithRecords();
        browser = await openBrowser(service.url);
        page = browser.page;
        page.on('request', (request) => {
            if (request.url().includes('/getChartView')) views.push(new URL(request.url()));
        });
        await page.route('**/v1.1/getChartSeries*', (route) => {
            const since = Number(new URL(route.request().url()).searchParams.get('since'));
            asked.push(since);
            if (!diverged) return route.continue();
            const json = { records: 3, since: 3, pH: [], Temperature: [], Salinity: [], Conductivity: [], Time: [] };
            return route.fulfill({ status: 200, json });
        });
        // Tasks over 50 ms, for the figures below.
        await page.addInitScript(() => {
            window.qelLongTasks = [];
            new PerformanceObserver((list) => {
                for (const e of list.getEntries()) window.qelLongTasks.push([e.startTime, e.duration]);
            }).observe({ type: 'longtask', buffered: true });
        });
        await page.goto(service.url);
    });

    after(async () => {
        await browser?.close();
        await sensor?.stop();
        await service?.stop();
        await service?.remove();
    });

    it('draws the whole run from views, holds only its newest records, then asks only for what is new', async () => {
        await waitUntil(async () => (await text(page, '#chart-count')) === `${RECORDS.toLocaleString('en')} records`, {
            timeoutMs: LOADED_WITHIN_MS,
            message: 'the run counted',
        });
        await waitUntil(() => asked.filter((since) => since === RECORDS).length >= 2, {
            message: 'requests for what follows',
        });
        // Never the whole series: the run's count, its newest records, then what follows.
        assert.deepEqual(
            asked.filter((since) => since < RECORDS),
            [RECORDS - 10000],
        );
        assert.equal(asked.filter((since) => since > RECORDS).length, 1, `asked ${asked}`);
        const { raw, count, width, panels } = await drawn();
        assert.equal(raw, false);
        assert.equal(count, RECORDS);
        for (const [xs] of panels) assert.ok(xs.length <= 4 * width + width, `${xs.length} points for ${width} columns`);
        assert.ok((await page.evaluate(() => window.qelChart.series.times.length)) <= HELD_AT_MOST);
        assert.ok(views.length >= 1);
        await page.locator('#chart').focus();
        await page.keyboard.press('+');
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.press('Home');
        assert.deepEqual(browser.problems, []);
    });

    it('draws the view the service sends: every column\'s extremes at their times, a pause as a gap', async () => {
        const shown = await drawn();
        const reply = await viewOf(shown);
        assert.equal(reply.raw, false);
        const gapFrom = timeOf(GAP_AT - 1);
        const gapTo = timeOf(GAP_AT);
        const step = (reply.to - reply.from) / reply.width;
        ['pH', 'Temperature', 'Salinity', 'Conductivity'].forEach((key, q) => {
            const [xs, ys] = shown.panels[q];
            const points = new Set(xs.map((x, i) => (ys[i] === null ? null : `${x} ${ys[i]}`)).filter(Boolean));
            const c = reply.columns[key];
            const sent = new Set();
            for (let j = 0; j < reply.width; j++) {
                if (!reply.columns.count[j]) continue;
                sent.add(`${reply.columns.first_time[j]} ${c.first[j]}`).add(`${c.min_time[j]} ${c.min[j]}`);
                sent.add(`${c.max_time[j]} ${c.max[j]}`).add(`${reply.columns.last_time[j]} ${c.last[j]}`);
            }
            assert.deepEqual([...sent].filter((p) => !points.has(p)), [], `${key}: sent, not drawn`);
            assert.deepEqual([...points].filter((p) => !sent.has(p)), [], `${key}: drawn, not sent`);
            // In time order, broken once per stretch of empty columns: the pause is one of them.
            assert.ok(xs.every((x, i) => i === 0 || x >= xs[i - 1]), `${key}: in time order`);
            let stretches = 0;
            for (let j = 0; j < reply.width; j++) if (!reply.columns.count[j] && (j === 0 || reply.columns.count[j - 1])) stretches += 1;
            const breaks = xs.filter((x, i) => ys[i] === null);
            assert.equal(breaks.length, stretches, key);
            assert.ok(breaks.some((x) => x > gapFrom - step && x < gapTo + step), `${key}: the pause drawn as a gap`);
        });

        // Around the pause, few records per pixel: the records themselves, broken at the pause.
        const [from, to] = [gapFrom - 600, gapTo + 600];
        await page.evaluate(([a, b]) => window.qelChart.showRange(a, b), [from, to]);
        const near = await drawn();
        assert.equal(near.raw, true);
        assert.equal(near.count, 1202);
        assert.equal(near.first, GAP_AT - 601);
        for (const [xs, ys] of near.panels) {
            const breaks = xs.filter((x, i) => ys[i] === null);
            assert.equal(breaks.length, 1);
            assert.ok(breaks[0] > gapFrom && breaks[0] < gapTo, `break at ${breaks[0]}`);
            assert.equal(ys.length - 1, 1202);
        }
        // The view's figures of the window, the service's own.
        const figures = (await viewOf(near)).stats;
        await waitUntil(async () => (await text(page, '#chart-stats-range')) === '1,202', { message: 'the figures of the window' });
        assert.equal(figures.pH.count, 1202);
        await page.getByRole('button', { name: 'Show all' }).click();
        await waitUntil(async () => (await page.locator('#chart-follow').getAttribute('data-live')) === 'true', {
            message: 'the chart to follow again',
        });
    });

    it('exports every record', { skip: YEAR && 'a year of records is gigabytes of CSV' }, async () => {
        const [download] = await Promise.all([
            page.waitForEvent('download', { timeout: 120000 }),
            page.getByRole('button', { name: 'Export CSV' }).click(),
        ]);
        const lines = (await readDownload(download)).trimEnd().split('\r\n');
        const rows = lines.filter((line) => /^\d{4}-/.test(line));
        assert.equal(rows.length, RECORDS);
        assert.match(rows[0], /^2024-03-05T00:00:00[+-]\d\d:\d\d,8\.00,12\.0,35\.1,52\.7/);
        assert.match(rows.at(-1), /,8\.49,12\.9,35\.1,52\.7/);
    });

    it(`measures loading, polling and zooming at ${RECORDS.toLocaleString('en')} records`, async (t) => {
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Performance.enable');
        const metrics = async () =>
            Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
        const loaded = await page.evaluate(() => ({ ...window.qelTimings }));
        const shown = await recordsShown(page);
        // The simulated sensor adds a record every half second from here on.
        sensor = await startSimulator(['--baud', '9600', '--period-ms', '500']);
        const post = (route, body) =>
            fetch(`${service.url}/v1.0/${route}`, {
                method: body ? 'POST' : 'GET',
                headers: { 'Content-Type': 'application/json' },
                body: body && JSON.stringify(body),
            });
        assert.equal((await post('connectSerial', { port: sensor.port })).status, 200);
        assert.equal((await post('startScan')).status, 200);
        await waitUntil(async () => (await recordsShown(page)) > shown, { timeoutMs: 30000, message: 'a first new record' });
        const before = await metrics();
        const from = await page.evaluate(() => performance.now());
        const polledFrom = asked.length;
        await waitUntil(() => asked.length >= polledFrom + 5, { timeoutMs: 60000, message: 'five polls' });
        const polled = await metrics();
        const pollTasks = await page.evaluate(
            (start) => window.qelLongTasks.filter(([at]) => at >= start).map(([, d]) => d),
            from,
        );
        // From a key press to the frame that shows the window's new drawing.
        const zoom = await page.evaluate(async () => {
            const chart = document.getElementById('chart');
            chart.focus();
            const times = [];
            for (const key of ['+', 'ArrowLeft', '+', 'ArrowRight', '-', 'Home']) {
                const start = performance.now();
                chart.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
                await window.qelChart.whenDrawn();
                await new Promise((resolve) => requestAnimationFrame(() => resolve()));
                times.push(performance.now() - start);
            }
            return times;
        });
        const round = (ms) => Math.round(ms);
        const figures = {
            records: shown,
            first_data_ms: round(loaded.firstData),
            first_chart_ms: round(loaded.firstChart),
            poll_rounds: 5,
            poll_task_seconds: Number((polled.TaskDuration - before.TaskDuration).toFixed(2)),
            poll_longest_task_ms: round(Math.max(0, ...pollTasks)),
            poll_tasks_over_50_ms: pollTasks.length,
            zoom_and_pan_ms: zoom.map(round),
        };
        t.diagnostic(`browser figures: ${JSON.stringify(figures)}`);
        await writeFile(path.join(buildDir, YEAR ? 'browser-figures-year.json' : 'browser-figures.json'), `${JSON.stringify(figures, null, 2)}\n`);
        assert.ok(figures.first_chart_ms > 0);
    });

    it('shows a time range the user picks, paused', async () => {
        await page.getByRole('button', { name: 'Range…' }).click();
        const from = page.getByLabel('From');
        const to = page.getByLabel('To', { exact: true });
        const message = page.locator('#chart-range-message');
        await from.fill('2024-03-05T00:10:00');
        await to.fill('2024-03-05T00:05:00');
        await page.getByRole('button', { name: 'Show range' }).click();
        assert.equal(await message.innerText(), '"To" must come after "From".');
        assert.equal(await to.getAttribute('aria-invalid'), 'true');
        // The first thousand records, a second apart: drawn from a view of the service.
        await from.fill('2024-03-05T00:00:00');
        await to.fill('2024-03-05T00:16:39');
        await page.getByRole('button', { name: 'Show range' }).click();
        await waitUntil(async () => (await message.innerText()) === 'Showing 1,000 records; the chart is paused.', {
            message: 'the range shown',
        });
        await waitUntil(async () => (await text(page, '#chart-stats-range')) === '1,000', { message: 'the figures of 1,000 records' });
        assert.equal(await page.locator('#chart-follow').getAttribute('data-live'), 'false');
        await page.getByRole('button', { name: 'Show all' }).click();
        await waitUntil(async () => (await page.locator('#chart-follow').getAttribute('data-live')) === 'true', {
            message: 'the chart to follow again',
        });
    });

    it('keeps the records shown when the service no longer holds them', async () => {
        const shown = await recordsShown(page);
        diverged = true;
        const notice = page.locator('.notice[data-key="held-back"]');
        await notice.waitFor({ timeout: 30000 });
        assert.match(await notice.innerText(), new RegExp(`no longer holds the ${shown.toLocaleString('en')} records`));
        await notice.getByRole('button', { name: 'Export them as CSV' }).waitFor();
        await notice.getByRole('button', { name: "Show the service's data" }).waitFor();
        assert.equal(await recordsShown(page), shown);
        assert.deepEqual(browser.problems, []);
    });
});
