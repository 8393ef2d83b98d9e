// The page as a field scientist meets it, in a German browser: one decimal separator, one latest
// record everywhere, alarm fields that say what is wrong beside them, notes at the time asked
// for, named event lines, a window's export, plain words, a phone's layout and no serious
// accessibility fault in any of its states.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';

import { connectInPage, faultsInEveryLook, routeHealth, startBench, waitUntil } from './harness.mjs';
import { wallStamp } from '../../static/js/time.js';

const text = (page, selector) => page.locator(selector).innerText();
const number = (words) => Number(words.replace(/\D/g, ''));

// What the page shows as the latest, read in one frame after the page's own updates.
function latestShown(page) {
    return page.evaluate(
        () =>
            new Promise((resolve) =>
                requestAnimationFrame(() => {
                    const $ = (id) => document.getElementById(id).textContent;
                    const current = document.querySelector('#runs-table td[data-current-records]');
                    const stats = document.querySelector('#chart-stats tbody tr:first-child td');
                    resolve({
                        tile: $('value-ph'),
                        readout: /pH (\S+)/.exec($('chart-readout'))?.[1],
                        stats: stats?.textContent,
                        measured: /Measured (\S+ \S+)/.exec($('measured-at'))?.[1],
                        readoutTime: /Latest (\S+ \S+)/.exec($('chart-readout'))?.[1],
                        chart: $('chart-count'),
                        header: /([\d.,]+) records?/.exec($('health-detail'))?.[1] ?? '',
                        runs: current?.textContent ?? '',
                    });
                }),
            ),
    );
}

describe('a German browser with the simulated sensor', () => {
    let bench;
    let sim;
    let service;
    let browser;
    let page;

    before(async () => {
        bench = await startBench({ locale: 'de-DE' });
        ({ sim, service, browser, page } = bench);
    });

    after(() => bench?.stop());

    const records = async () => number(await text(page, '#chart-count'));

    it('records, and shows one latest record on the tiles, chart, statistics, header and runs list at every poll', async () => {
        await connectInPage(page, sim.port);
        await page.getByRole('button', { name: 'Start', exact: true }).click();
        await waitUntil(async () => (await records()) >= 3, { timeoutMs: 20000, message: 'three records' });
        await page.locator('#runs-table td[data-current-records]').waitFor();
        // Through several polls, each sample taken as a poll left it.
        const seen = new Set();
        while (seen.size < 6) {
            const shown = await latestShown(page);
            seen.add(shown.chart);
            assert.match(shown.tile, /^8,\d\d$/, JSON.stringify(shown));
            assert.deepEqual([shown.readout, shown.stats], [shown.tile, shown.tile], JSON.stringify(shown));
            assert.equal(shown.measured, shown.readoutTime, JSON.stringify(shown));
            assert.deepEqual([number(shown.header), number(shown.runs)], [number(shown.chart), number(shown.chart)], JSON.stringify(shown));
        }
        // Every figure with the locale's separator, none with a point.
        const figures = await page.locator('#chart-stats tbody').innerText();
        assert.match(figures, /\d,\d/);
        assert.doesNotMatch(figures, /\d\.\d/);
        assert.match(await text(page, '#value-conductivity'), /^52,7$/);
    });

    it('explains each status and command in a line of plain words', async () => {
        assert.ok((await page.locator('#health').getAttribute('title')).length > 20);
        const facts = await page.locator('#health-detail span').evaluateAll((spans) => spans.map((s) => [s.textContent, s.title]));
        assert.ok(facts.some(([words]) => /baud/.test(words)), JSON.stringify(facts));
        for (const [words, why] of facts) assert.ok(why.length > 10, `${words} is not explained`);
        for (const name of ['Abrade', 'Reboot…', 'Shut down…', 'Start freshwater']) {
            const description = await page
                .getByRole('button', { name, exact: true })
                .evaluate((button) => document.getElementById(button.getAttribute('aria-describedby'))?.textContent ?? '');
            assert.ok(description.trim().length > 20, `${name}: "${description}"`);
        }
    });

    it("takes alarm limits with the locale's separator or a point, and says what is wrong beside the field", async () => {
        const sent = [];
        const track = (request) => {
            if (request.url().includes('setAlarmLimits')) sent.push(request.url());
        };
        page.on('request', track);
        const high = page.getByLabel('pH high limit');
        const low = page.getByLabel('pH low limit');
        const error = page.locator('#limit-error-pH');
        const save = () => page.getByRole('button', { name: 'Save limits' }).click();
        const cases = [
            [['', '8,0x'], /^pH: a limit is a number, such as 8,05 or 8\.05, or empty for none\.$/, ['false', 'true']],
            [['9', '8,5'], /^pH: the low limit must not be above the high limit\.$/, ['true', 'true']],
        ];
        for (const [[lowText, highText], words, invalid] of cases) {
            await low.fill(lowText);
            await high.fill(highText);
            await save();
            await error.waitFor();
            assert.match(await error.innerText(), words);
            assert.deepEqual([await low.getAttribute('aria-invalid'), await high.getAttribute('aria-invalid')], invalid.map((v) => (v === 'true' ? 'true' : null)));
            assert.equal(await high.getAttribute('aria-describedby'), 'limit-error-pH');
        }
        assert.deepEqual(sent, []);
        assert.equal(await page.locator('.notice').count(), 0);

        // The simulator's pH runs from 8.00 to 8.49: always above 7.9.
        await low.fill('');
        await high.fill('7,9');
        await page.getByLabel('Salinity high limit').fill('40.5');
        await save();
        await waitUntil(async () => (await text(page, '#alarms-result')) === 'Saved!', { message: 'the limits saved' });
        assert.equal(await error.isVisible(), false);
        assert.deepEqual(await (await fetch(`${service.url}/v1.1/getAlarmLimits`)).json(), {
            pH: { low: null, high: 7.9 },
            Salinity: { low: null, high: 40.5 },
        });
        await page.locator('#alarm-list li[data-quantity="pH"]').waitFor({ timeout: 30000 });
        assert.match(await text(page, '#alarm-list'), /pH above 7,9: 8(,\d+)?\b/);
        assert.match(await text(page, '.tile[data-quantity="pH"] .tile-alarm'), /7,9/);
        assert.equal(await page.getByLabel('Salinity high limit').inputValue(), '40,5');
        assert.deepEqual(await faultsInEveryLook(page), [], 'with an alarm');

        await high.fill('');
        await page.getByLabel('Salinity high limit').fill('');
        await save();
        await waitUntil(async () => (await page.title()) === 'QEL Sensors', { message: 'the alarm to end' });
        page.off('request', track);
    });

    it('lists a note at the time it is placed, refuses one in the future beside the field, and names it on the chart', async () => {
        const times = await page.evaluate(() => window.qelChart.series.times.slice());
        const at = times.at(-3);
        const asked = wallStamp(at);
        const note = page.locator('#note-form').getByLabel('Note', { exact: true });
        const field = page.locator('#note-form').getByLabel('At', { exact: true });
        const sent = [];
        const track = (request) => {
            if (request.url().includes('addNote')) sent.push(new URL(request.url()));
        };
        page.on('request', track);

        await note.fill('Not yet');
        await field.fill(wallStamp(times.at(-1) + 3600).replace(' ', 'T'));
        await page.getByRole('button', { name: 'Add note' }).click();
        await waitUntil(async () => /in the future/.test(await text(page, '#note-result')), { message: 'the refusal' });
        assert.equal(await field.getAttribute('aria-invalid'), 'true');
        assert.match(await field.getAttribute('aria-describedby'), /note-result/);
        assert.deepEqual(sent, []);

        await note.fill('Sample bottle 3 filled');
        await field.fill(asked.replace(' ', 'T'));
        await page.getByRole('button', { name: 'Add note' }).click();
        await waitUntil(async () => (await text(page, '#note-result')) === 'Note added.', { message: 'the note added' });
        assert.equal(Number(sent[0].searchParams.get('time')), at);
        const item = page.locator('#events-list li[data-kind="note"]', { hasText: 'Sample bottle 3 filled' });
        assert.match(await item.locator('time').innerText(), new RegExp(`^${asked}`));
        page.off('request', track);

        // The note's line is labelled with its words; on it, the readout gives them, not a record.
        await waitUntil(() => page.evaluate(() => window.qelChart.labelsDrawn?.includes('Sample bottle 3 filled')), {
            message: 'the label drawn',
        });
        await page.locator('#chart .chart-panel').nth(1).scrollIntoViewIfNeeded();
        const point = await page.evaluate(() => {
            const chart = window.qelChart;
            const event = chart.events.find((e) => e.text === 'Sample bottle 3 filled');
            const u = chart.plots[1];
            const box = u.over.getBoundingClientRect();
            return { x: box.left + u.valToPos(chart.eventX(event), 'x'), y: box.top + box.height / 2 };
        });
        await page.mouse.move(point.x, point.y);
        await waitUntil(async () => /^Note at .*: Sample bottle 3 filled$/.test(await text(page, '#chart-readout')), {
            message: 'the note on hovering its line',
        });
        await page.mouse.move(point.x, point.y - 400);
    });

    it("exports a paused chart's window under a window's name, saying so in its first line", async () => {
        await page.getByRole('button', { name: 'Zoom in' }).click();
        await waitUntil(async () => /^Paused/.test(await text(page, '#chart-follow')), { message: 'paused' });
        const exported = async () => {
            const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
            return { name: download.suggestedFilename(), lines: (await readFile(await download.path(), 'utf8')).split('\r\n') };
        };
        const own = await exported();
        assert.match(own.name, /^qel-run-1-window-\d+-\d+\.csv$/);
        assert.match(own.lines[0], /window/i);

        // From the page's own records when the history file cannot be written.
        let told = 0;
        await routeHealth(page, (json) => {
            told += 1;
            return { ...json, storage: { ...json.storage, writing: false } };
        });
        await waitUntil(() => told >= 2, { message: 'the page told of the write fault' });
        const held = await exported();
        assert.equal(held.name, own.name);
        assert.match(held.lines[0], /^# QEL Sensors run 1, a window of it: records \d+ to \d+ of \d+, not the whole run$/);
        assert.equal(held.lines[1], 'time,pH,Temperature (°C),Salinity (PSU),Conductivity (mS/cm)');
        await page.unroute('**/health');
        assert.deepEqual(await faultsInEveryLook(page), [], 'paused');
        await page.getByRole('button', { name: 'Show all' }).click();
    });

    it('keeps the readings and the chart first on a phone, every table within it', async () => {
        await page.setViewportSize({ width: 360, height: 800 });
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const box = (selector) => page.locator(selector).first().evaluate((e) => e.getBoundingClientRect().toJSON());
        const chart = await box('.chart-card');
        assert.ok(chart.top < (await box('#connect-form')).top, 'the chart before the controls');
        assert.ok(chart.top < (await box('.readings')).bottom + 40, 'the chart right after the readings');
        const download = await box('#runs-table a');
        assert.ok(download.left >= 0 && download.right <= 360, JSON.stringify(download));
        // The statistics' last column is whole.
        const stats = await page.locator('#chart-stats').evaluate((table) => {
            const last = table.querySelector('thead th:last-child').getBoundingClientRect();
            return { last: last.right, room: table.parentElement.getBoundingClientRect().right };
        });
        assert.ok(stats.last <= stats.room + 0.5, JSON.stringify(stats));
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 360);
        await page.setViewportSize({ width: 1440, height: 1000 });
    });

    it('shows messages where they cover no control, and says what a runs button did beside it', async () => {
        await page.locator('#runs-new').scrollIntoViewIfNeeded();
        await page.getByRole('button', { name: 'New run…' }).click();
        await page.locator('#run-info-dialog').getByRole('button', { name: 'Start new run' }).click();
        await page.locator('.notice-success', { hasText: 'Run 2 started.' }).waitFor();
        assert.equal(await text(page, '#runs-result'), 'Run 2 started.');
        await page.locator('#runs-table tbody tr').nth(1).waitFor();
        for (const width of [1440, 360]) {
            await page.setViewportSize({ width, height: width > 400 ? 1000 : 800 });
            for (const where of ['#notices', '#runs-table']) {
                await page.locator(where).scrollIntoViewIfNeeded();
                // Every control in the window is what a click at its middle reaches.
                const covered = await page.evaluate(() =>
                    [...document.querySelectorAll('button, a[href], input, select')]
                        .filter((e) => e.checkVisibility?.() && e.getClientRects().length)
                        .filter((e) => {
                            const r = e.getBoundingClientRect();
                            const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
                            if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return false;
                            const hit = document.elementFromPoint(x, y);
                            return hit && !e.contains(hit) && !hit.contains(e);
                        })
                        .map((e) => e.id || e.textContent.trim()),
                );
                assert.deepEqual(covered, [], `${width} px, at ${where}`);
            }
        }
        await page.setViewportSize({ width: 1440, height: 1000 });
        assert.deepEqual(await faultsInEveryLook(page), [], 'a message shown, the runs listed');
    });

    it('raises no script errors and loads nothing from elsewhere', () => {
        assert.deepEqual(browser.problems, []);
        assert.deepEqual(browser.foreign, []);
    });
});
