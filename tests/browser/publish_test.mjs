// A run as a scientist reports on it, through the page against the real service and the
// simulated sensor: units named once and shown everywhere, what the run is about, calibration
// checks, quality flags under a bad health code and after a failed check, the run's CSV, events
// CSV and spreadsheet read back, and its report printed to PDF on A4 and Letter.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';

import { buildDir, connectInPage, faultsInEveryLook, openBrowser, seriousAxeViolations, startService, startSimulator, waitUntil } from './harness.mjs';

const run = promisify(execFile);
const text = (page, selector) => page.locator(selector).innerText();

const INFO = {
    name: 'Harbour mouth, spring tide',
    site: 'Kiel Fjord',
    latitude: '54.3233',
    longitude: '10.1228',
    depth: '4.5',
    operator: 'A. Diver',
    description: 'Moored 1 m above the bed.\nBuffers of lot 4411.',
};
const NOTE = 'Buffer bottle opened';

// What a page shows beyond its width (nothing when it needs no sideways scroll): 'TD 712'.
const sticksOut = (page) =>
    page.evaluate(() =>
        document.documentElement.scrollWidth <= innerWidth
            ? []
            : [...document.querySelectorAll('body *')]
                  .filter((e) => e.getBoundingClientRect().right > innerWidth && !e.closest('.table-box'))
                  .map((e) => `${e.tagName} ${e.className} ${Math.round(e.getBoundingClientRect().right)}`)
                  .concat([...document.querySelectorAll('.table-box table')].filter((t) => t.offsetWidth > innerWidth).map((t) => `${t.caption.textContent} ${t.offsetWidth}`))
                  .slice(0, 6)
                  .concat(`scroll width ${document.documentElement.scrollWidth}`),
    );

// The quality flags of a record as a set: 'health|uncalibrated' => {'health', 'uncalibrated'}.
const flagSet = (flags) => new Set(flags.split('|'));

// A spreadsheet's sheets, header rows, the first record's time cell and the Flags column, read
// with openpyxl.
const READ_XLSX = `
import json, sys, datetime, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
records = book['Records']
rows = list(records.iter_rows(values_only=True))
header = list(rows[0])
flags = header.index('Flags')
print(json.dumps({
    'sheets': book.sheetnames,
    'header': header,
    'first_time_is_date': isinstance(rows[1][0], datetime.datetime),
    'flags': [r[flags] for r in rows[1:]],
    'health': [r[header.index('Transducer Health Code')] for r in rows[1:]],
    'events': [[str(c) if c is not None else '' for c in r] for r in book['Events'].iter_rows(values_only=True)],
    'checks': [[str(c) if c is not None else '' for c in r] for r in book['Calibration'].iter_rows(values_only=True)],
    'run': [[str(c) if c is not None else '' for c in r] for r in book['Run'].iter_rows(values_only=True)],
}, default=str))
`;

describe('a run a scientist can publish', () => {
    let sim;
    let service;
    let browser;
    let page;
    let scratch;
    // The run the tests make.
    let runId;
    // The report's tab, once opened from the Runs table.
    let report;

    const api = async (route) => {
        const response = await fetch(`${service.url}/v1.1/${route}`);
        assert.equal(response.status, 200, route);
        return response.json();
    };
    const records = async () => (await api('getRuns')).find((r) => r.id === runId).records;
    const moreRecords = async (n) => {
        const start = await records();
        await waitUntil(async () => (await records()) >= start + n, { message: `${n} more records` });
    };
    const download = async (name) => {
        const row = page.locator('#runs-table tbody tr', { hasText: `${runId} (current)` });
        const [file] = await Promise.all([page.waitForEvent('download'), row.getByRole('link', { name }).click()]);
        return file;
    };

    before(async () => {
        scratch = await mkdtemp(path.join(os.tmpdir(), 'qel-publish-'));
        sim = await startSimulator(['--baud', '9600', '--period-ms', '300']);
        service = await startService();
        browser = await openBrowser(service.url);
        page = browser.page;
        await page.goto(service.url);
        await connectInPage(page, sim.port);
        await page.getByRole('button', { name: 'Start', exact: true }).click();
        await page.locator('#readings').waitFor({ timeout: 20000 });
    });

    after(async () => {
        await browser?.close();
        await service?.stop();
        await service?.remove();
        await sim?.stop();
        if (scratch) await rm(scratch, { recursive: true, force: true });
    });

    it('names the units once and shows them on the tiles, the chart, the statistics and the alarm limits', async () => {
        // The service's refusal of one unit is said beside its field.
        await page.locator('#unit-temperature').fill('deg\tC');
        await page.getByRole('button', { name: 'Save units' }).click();
        await page.locator('#unit-temperature-error').waitFor();
        assert.equal(await page.locator('#unit-temperature').getAttribute('aria-invalid'), 'true');
        assert.doesNotMatch(await text(page, '#unit-temperature-error'), /\d{3}/, 'no status code');
        assert.equal((await api('getUnits')).temperature, '°C');

        await page.locator('#unit-temperature').fill('K');
        assert.equal(await page.locator('#unit-temperature-error').isVisible(), false);
        await page.locator('#unit-conductivity').fill('µS/cm');
        await page.getByRole('button', { name: 'Save units' }).click();
        await waitUntil(async () => (await text(page, '#units-result')) === 'Saved!', { message: 'the units saved' });
        assert.deepEqual(await api('getUnits'), { ph: '', temperature: 'K', salinity: 'PSU', conductivity: 'µS/cm' });
        await page.locator('#events-list li[data-kind="units"]', { hasText: 'Temperature unit: °C -> K' }).waitFor();

        // After a reload too: the service keeps them.
        await page.reload();
        await page.locator('#readings').waitFor({ timeout: 20000 });
        await page.locator('#chart-stats').waitFor();
        const places = {
            tile: '.tile[data-quantity="Temperature"] .quantity-name',
            chart: '#chart .chart-panel-title .quantity-name >> nth=1',
            statistics: '#chart-stats tbody tr >> nth=1',
            limits: '#alarms-form tbody tr:not(.limit-error) >> nth=1',
        };
        for (const [where, selector] of Object.entries(places)) {
            await waitUntil(async () => (await page.locator(selector).innerText()).includes('Temperature (K)'), {
                message: `the unit on the ${where}`,
            });
        }
        assert.equal(await page.locator('.tile[data-quantity="Conductivity"] .quantity-name').innerText(), 'Conductivity (µS/cm)');
        assert.equal(await page.locator('.tile[data-quantity="pH"] .quantity-name').innerText(), 'pH');
    });

    it('asks what a new run is about, marks a wrong field beside it, and shows the run in the Runs table', async () => {
        await page.getByRole('button', { name: 'New run…' }).click();
        const dialog = page.locator('#run-info-dialog');
        for (const [key, value] of Object.entries(INFO)) await page.locator(`#run-info-${key}`).fill(value);
        await page.locator('#run-info-latitude').fill('95');
        await dialog.getByRole('button', { name: 'Start new run' }).click();
        assert.match(await text(page, '#run-info-latitude-error'), /from -90 to 90/);
        assert.equal(await page.locator('#run-info-latitude').getAttribute('aria-invalid'), 'true');
        assert.equal(await dialog.isVisible(), true);
        await page.locator('#run-info-latitude').fill(INFO.latitude);
        await dialog.getByRole('button', { name: 'Start new run' }).click();
        const started = await page.locator('.notice-success', { hasText: /Run \d+ started\./ }).innerText();
        runId = Number(/Run (\d+)/.exec(started)[1]);

        const run = (await api('getRuns')).find((r) => r.id === runId);
        assert.deepEqual(run.info, {
            name: INFO.name,
            site: INFO.site,
            latitude: 54.3233,
            longitude: 10.1228,
            depth: 4.5,
            operator: INFO.operator,
            description: INFO.description,
        });
        assert.equal(run.units.temperature, 'K', 'a new run takes the units of the one before');
        const row = page.locator('#runs-table tbody tr', { hasText: `${runId} (current)` });
        await waitUntil(async () => (await row.count()) === 1 && /Harbour mouth/.test(await row.innerText()), { message: 'the run listed' });
        assert.match(await row.locator('.run-about').innerText(), /Harbour mouth, spring tide\s+Kiel Fjord · 54\.3233° N, 10\.1228° E · 4\.5 m deep · by A\. Diver/);

        // Edited later: a field emptied is cleared.
        await row.getByRole('button', { name: `Edit what run ${runId} is about` }).click();
        assert.equal(await page.locator('#run-info-site').inputValue(), INFO.site);
        assert.equal(await page.locator('#run-info-description').inputValue(), INFO.description);
        await page.locator('#run-info-description').fill('');
        await page.locator('#run-info-depth').fill('5');
        await dialog.getByRole('button', { name: 'Save' }).click();
        await page.locator('.notice-success', { hasText: `Run ${runId} saved.` }).waitFor();
        const edited = (await api('getRuns')).find((r) => r.id === runId).info;
        assert.equal(edited.depth, 5);
        assert.equal('description' in edited, false);
    });

    it('flags the records under a bad health code, and those without a passing check', async () => {
        await moreRecords(3);
        // pH is checked every 30 days unless the lab says otherwise, and nothing passed yet.
        await waitUntil(async () => (await page.locator('#cal-due-ph').inputValue()) === '30', { message: 'the due period shown' });
        assert.equal(await text(page, '#calibration-due'), 'pH: every 30 days, no passing check yet');

        sim.send('health 3');
        await moreRecords(4);
        sim.send('health 0');
        await moreRecords(3);

        // A failed check, of the latest reading.
        await page.locator('#cal-quantity').selectOption('ph');
        await page.locator('#cal-standard').fill('7.00');
        await page.locator('#cal-tolerance').fill('0.05');
        await page.locator('#cal-operator').fill('A. Diver');
        await page.getByRole('button', { name: 'Record check' }).click();
        await waitUntil(async () => /^Failed: 8\.\d+ is more than 0\.05 from 7\.00\.$/.test(await text(page, '#cal-result')), {
            message: 'the failed check',
        });
        // A failed check makes the next one due at once, an alarm until one passes.
        const alarm = page.locator('#alarm-list li[data-kind="calibration_due"][data-quantity="pH"]');
        await alarm.waitFor();
        await waitUntil(async () => /check due now/.test(await text(page, '#calibration-due')), { message: 'the check due' });
        await moreRecords(3);
        // A passing one, of a reading typed.
        await page.locator('#cal-reading').fill('7.03');
        await page.locator('#cal-note').fill('buffer 7.00, lot 4411');
        await page.getByRole('button', { name: 'Record check' }).click();
        await waitUntil(async () => (await text(page, '#cal-result')) === 'Passed: 7.03 against 7.00.', { message: 'the passed check' });
        await waitUntil(async () => (await alarm.count()) === 0, { message: 'the check-due alarm cleared' });
        assert.match(await text(page, '#calibration-due'), /^pH: every 30 days, last passed \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+, next due /);
        await page.locator('#note-text').fill(NOTE);
        await page.getByRole('button', { name: 'Add note' }).click();
        await moreRecords(3);

        const listed = await api('getCalibrations');
        assert.deepEqual(listed.checks.map((c) => [c.quantity, c.standard, c.passed, c.operator ?? null]), [
            ['ph', 7, false, 'A. Diver'],
            ['ph', 7, true, 'A. Diver'],
        ]);
        // A record is calibrated by a passing check at or before its time (the same clock).
        const passedAt = listed.checks[1].time;
        assert.equal(listed.due.ph.overdue, false);
        const rows = page.locator('#calibration-table tbody tr');
        await waitUntil(async () => (await rows.count()) === 2, { message: 'two checks listed' });
        assert.match(await rows.nth(0).innerText(), /pH\s+7\.00\s+8\.\d+\s+\d+\.\d K\s+± 0\.05\s+Failed\s+A\. Diver/);
        assert.match(await rows.nth(1).innerText(), /pH\s+7\.00\s+7\.03\s+.*Passed\s+A\. Diver\s+buffer 7\.00, lot 4411/);
        // Both are events of the run, and the chart marks them.
        await waitUntil(async () => (await page.locator('#events-list li[data-kind="calibration"]').count()) === 2, {
            message: 'the checks as events',
        });
        const marked = await page.evaluate(() => window.qelChart.events.filter((e) => e.kind === 'calibration').length);
        assert.equal(marked, 2);

        // The flags of every record, against the health codes the CSV holds.
        const n = await records();
        const { flags } = await api(`getRecordFlags?id=${runId}&from=0&to=${n - 1}`);
        assert.equal(flags.length, n);
        const csv = await (await fetch(`${service.url}/v1.1/getRunCsv?id=${runId}`)).text();
        const lines = csv.trimEnd().split('\r\n').filter((l) => /^\d{4}-/.test(l));
        const header = csv.split('\r\n').find((l) => l.startsWith('time,')).split(',');
        const healthAt = header.indexOf('Transducer Health Code');
        let underBadHealth = 0;
        let before = 0;
        let after = 0;
        lines.slice(0, n).forEach((line, i) => {
            const set = flagSet(flags[i]);
            const cells = line.split(',');
            const health = Number(cells[healthAt]) > 0;
            const time = cells[0].slice(0, 19).replace('T', ' ');
            underBadHealth += health;
            assert.equal(set.has('health'), health, `record ${i}: ${flags[i]}`);
            if (time < passedAt) {
                before += 1;
                assert.ok(set.has('uncalibrated'), `record ${i} at ${time}, before the passing check at ${passedAt}: ${flags[i]}`);
            } else if (time > passedAt) {
                after += 1;
                assert.equal(flags[i], health ? 'health' : 'ok', `record ${i} at ${time}, after the passing check`);
            }
        });
        assert.ok(before >= 10 && after >= 1, `${before} records before the passing check, ${after} after`);
        assert.ok(underBadHealth >= 3, `${underBadHealth} records under the bad health code`);
    });

    it('leaves flagged records out of the statistics when asked, and says so', async () => {
        const caption = () => text(page, '#chart-stats caption');
        assert.match(await caption(), /^Records in view: [\d,]+$/);
        await page.getByLabel('Leave flagged records out of the statistics').check();
        const shown = await waitUntil(async () => /^Records in view: (\d+) of (\d+), flagged records left out$/.exec(await caption()), {
            message: 'the caption to say flagged records are left out',
        });
        assert.ok(Number(shown[1]) < Number(shown[2]), shown[0]);
        await page.getByLabel('Leave flagged records out of the statistics').uncheck();
        await waitUntil(async () => /^Records in view: [\d,]+$/.test(await caption()), { message: 'all records counted again' });
    });

    it("exports the run's records, events and both as a spreadsheet, with units, its info and flags", async () => {
        const csvFile = await download('Download CSV');
        assert.equal(csvFile.suggestedFilename(), `qel-run-${runId}.csv`);
        const csv = (await readFile(await csvFile.path(), 'utf8')).split('\r\n');
        assert.match(csv[0], new RegExp(`^# QEL Sensors run ${runId}, from `));
        for (const line of ['# name: Harbour mouth, spring tide', '# site: Kiel Fjord', '# latitude: 54.3233', '# operator: A. Diver']) {
            assert.ok(csv.includes(line), `${line} in ${csv.slice(0, 12).join(' / ')}`);
        }
        const header = csv.find((l) => l.startsWith('time,'));
        assert.match(header, /^time,pH,Temperature \(K\),Salinity \(PSU\),Conductivity \(µS\/cm\),.*,Flags$/);
        const flags = csv.filter((l) => /^\d{4}-/.test(l)).map((l) => l.split(',').at(-1));
        assert.ok(flags.some((f) => flagSet(f).has('health')) && flags.includes('ok'), flags.join(' '));

        const eventsFile = await download('Download events CSV');
        assert.equal(eventsFile.suggestedFilename(), `qel-run-${runId}-events.csv`);
        const events = (await readFile(await eventsFile.path(), 'utf8')).split('\r\n');
        assert.ok(events.includes('# name: Harbour mouth, spring tide'));
        assert.ok(events.includes('time,record,kind,text,account'), events.slice(0, 12).join(' / '));
        assert.equal(events.filter((l) => /^[^,]+,\d+,calibration,/.test(l)).length, 2, events.join('\n'));
        assert.ok(events.some((l) => l.includes(`,note,${NOTE},`)), 'the note');

        const xlsxFile = await download('Download spreadsheet');
        assert.equal(xlsxFile.suggestedFilename(), `qel-run-${runId}.xlsx`);
        const xlsxPath = path.join(scratch, xlsxFile.suggestedFilename());
        await xlsxFile.saveAs(xlsxPath);
        const { stdout } = await run('/usr/bin/python3', ['-c', READ_XLSX, xlsxPath]);
        const book = JSON.parse(stdout);
        assert.deepEqual(book.sheets, ['Records', 'Events', 'Calibration', 'Run']);
        assert.match(book.header[0], /^time$/i);
        assert.ok(book.header.includes('Temperature (K)') && book.header.includes('Conductivity (µS/cm)'), book.header.join());
        assert.equal(book.first_time_is_date, true, 'times are spreadsheet dates');
        book.flags.forEach((f, i) => assert.equal(flagSet(f).has('health'), Number(book.health[i]) > 0, `row ${i + 2}: ${f}`));
        assert.equal(book.checks.length, 3, 'a header and two checks');
        assert.ok(book.events.some((r) => r.includes(NOTE)), 'the note among the events');
        assert.ok(book.run.some((r) => r.includes('Kiel Fjord')), 'the site on the Run sheet');
    });

    it('prints the run report on A4 and Letter with its info, figures, checks and notes', async () => {
        const row = page.locator('#runs-table tbody tr', { hasText: `${runId} (current)` });
        [report] = await Promise.all([
            page.context().waitForEvent('page'),
            row.getByRole('link', { name: `Printable report of run ${runId}` }).click(),
        ]);
        await report.locator('body[data-ready="true"]').waitFor();
        assert.equal(await report.locator('#report-status').isVisible(), false, await report.locator('#report-status').innerText());
        assert.equal(await report.locator('h1').innerText(), `Run ${runId}: ${INFO.name}`);
        // The report's width is what both papers hold: nothing sticks out when printed.
        await report.emulateMedia({ media: 'print' });
        await report.setViewportSize({ width: 680, height: 1000 });
        assert.deepEqual(await sticksOut(report), [], 'fits 180 mm');
        // Kept beside the page's screenshots, to look at.
        const kept = path.join(buildDir, 'screenshots');
        await mkdir(kept, { recursive: true });
        for (const format of ['A4', 'Letter']) {
            const file = path.join(kept, `report-${format}.pdf`);
            await report.pdf({ path: file, format, printBackground: true });
            const { stdout: info } = await run('pdfinfo', [file]);
            assert.match(info, format === 'A4' ? /Page size:.*\(A4\)/ : /Page size:.*\(letter\)/);
            const { stdout: words } = await run('pdftotext', [file, '-']);
            const flat = words.replace(/\s+/g, ' ');
            for (const expected of [
                `Run ${runId}: ${INFO.name}`,
                'Kiel Fjord',
                '54.3233° N, 10.1228° E',
                'A. Diver',
                'Temperature (K)',
                'Conductivity (µS/cm)',
                'Calibration checks',
                'Failed',
                'Passed',
                'buffer 7.00, lot 4411',
                NOTE,
                'Quality flags:',
                'health',
            ]) {
                assert.ok(flat.includes(expected), `${format}: "${expected}" in ${flat}`);
            }
            assert.equal(flat.includes('Print or save as PDF'), false, `${format}: no buttons on paper`);
        }
        await report.emulateMedia({ media: 'screen' });
        await report.setViewportSize({ width: 1280, height: 900 });
    });

    it('has no serious accessibility faults nor a horizontal scroll in the new forms, the run dialog and the report', async () => {
        if (!report) {
            report = await page.context().newPage();
            await report.goto(`${service.url}/report.html?run=${runId}`);
        }
        await report.locator('body[data-ready="true"]').waitFor();
        await page.setViewportSize({ width: 1280, height: 900 });
        await page.locator('#calibration-card').scrollIntoViewIfNeeded();
        const shots = path.join(buildDir, 'screenshots');
        await page.locator('#calibration-card').screenshot({ path: path.join(shots, 'calibration.png') });
        await page.locator('#runs-table').screenshot({ path: path.join(shots, 'runs.png') });
        assert.deepEqual(await faultsInEveryLook(page), [], 'the page with checks and units');

        // The forms with a field marked wrong: a unit, a check, how often to check.
        await page.locator('#unit-temperature').fill('deg\tC');
        await page.getByRole('button', { name: 'Save units' }).click();
        await page.locator('#unit-temperature-error').waitFor();
        await page.locator('#cal-standard').fill('seven');
        await page.getByRole('button', { name: 'Record check' }).click();
        await page.locator('#cal-standard-error').waitFor();
        assert.deepEqual(await faultsInEveryLook(page), [], 'the forms with a wrong field');
        await page.locator('#unit-temperature').fill('K');
        await page.locator('#cal-standard').fill('7.00');

        const row = page.locator('#runs-table tbody tr', { hasText: `${runId} (current)` });
        await row.getByRole('button', { name: `Edit what run ${runId} is about` }).click();
        await page.locator('#run-info-longitude').fill('200');
        await page.locator('#run-info-dialog').getByRole('button', { name: 'Save' }).click();
        await page.locator('#run-info-longitude-error').waitFor();
        assert.deepEqual(await faultsInEveryLook(page), [], 'the run dialog with a wrong field');
        await page.locator('#run-info-dialog').getByRole('button', { name: 'Cancel' }).click();

        for (const width of [360, 1280]) {
            for (const scheme of ['light', 'dark']) {
                const at = `${width} px, ${scheme}`;
                await report.setViewportSize({ width, height: 900 });
                await report.emulateMedia({ colorScheme: scheme });
                assert.deepEqual(await seriousAxeViolations(report), [], `the report, ${at}`);
                assert.deepEqual(await sticksOut(report), [], `report without sideways scroll, ${at}`);
            }
        }
        await report.close();
    });

    it('raises no script errors', () => {
        assert.deepEqual(browser.problems, []);
        assert.deepEqual(browser.foreign, []);
    });
});
