// The interface's pure rules, run in node without a browser.

import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { describe, it } from 'node:test';

import { alarmOf } from '../../static/js/alarms.js';
import { indexRange } from '../../static/js/chart.js';
import { seriesCsv } from '../../static/js/csv.js';
import { describeAge, describeHealth, recordDueWithin } from '../../static/js/health.js';
import { dataFileLines, describeSize, splitListing } from '../../static/js/info.js';
import { isNoData, parseJsonText } from '../../static/js/json_text.js';
import { rangeInputSeconds } from '../../static/js/range.js';
import { formatReading, statusBadge } from '../../static/js/readings.js';
import { appendRecords, createSeries, recordCount, sameRecord, trend } from '../../static/js/series.js';
import { clockSetPlan } from '../../static/js/settings.js';
import {
    describeDifference,
    fromClockSeconds,
    isoLocal,
    parseTimestamp,
    sensorClock,
} from '../../static/js/time.js';

function inZone(zone, run) {
    const saved = process.env.TZ;
    process.env.TZ = zone;
    try {
        return run();
    } finally {
        if (saved === undefined) delete process.env.TZ;
        else process.env.TZ = saved;
    }
}

describe('parseJsonText', () => {
    const cases = [
        ['{"pH": 8.05, "dtMeasured": "2024-03-05 14:07:09"}', { pH: 8.05, dtMeasured: '2024-03-05 14:07:09' }],
        ['{"pH": NaN, "Temperature": 12.0}', { pH: NaN, Temperature: 12 }],
        ['[Infinity, -Infinity, NaN, 1e+16]', [Infinity, -Infinity, NaN, 1e16]],
        ['{"Transducer Health": "NaN", "x": NaN}', { 'Transducer Health': 'NaN', x: NaN }],
        ['["say \\"NaN\\" and Infinity", NaN]', ['say "NaN" and Infinity', NaN]],
        ['{"a": [NaN, {"b": -Infinity}], "Transducer Health": null}', { a: [NaN, { b: -Infinity }], 'Transducer Health': null }],
        ['"No Data Reported"', 'No Data Reported'],
    ];
    for (const [text, expected] of cases) {
        it(`reads ${text}`, () => assert.deepEqual(parseJsonText(text), expected));
    }

    it('refuses text that is not JSON', () => {
        assert.throws(() => parseJsonText('{"pH": nan}'));
    });

    it('tells the no-data phrase from a measurement', () => {
        assert.equal(isNoData('No Data Reported'), true);
        assert.equal(isNoData({ pH: 8 }), false);
    });
});

describe('time rules', () => {
    it('reads service timestamps as local time', () => {
        const cases = [
            ['Europe/Berlin', '2024-03-05 14:07:09', Date.UTC(2024, 2, 5, 13, 7, 9) / 1000],
            ['Europe/Berlin', '2024-07-01 00:00:00', Date.UTC(2024, 5, 30, 22, 0, 0) / 1000],
            ['America/New_York', '2024-12-31 23:59:59', Date.UTC(2025, 0, 1, 4, 59, 59) / 1000],
            ['UTC', '2024-03-05 14:07', NaN],
            ['UTC', '2024:03:05:14:07:09', NaN],
        ];
        for (const [zone, text, expected] of cases) {
            inZone(zone, () => assert.equal(parseTimestamp(text), expected, `${zone} ${text}`));
        }
    });

    it('reads the service\'s clock seconds as local time', () => {
        // Seconds from 1970-01-01 00:00:00 of the sensor's clock: the same wall time as a text.
        const wall = (y, mo, d, h, mi, s) => Date.UTC(y, mo - 1, d, h, mi, s) / 1000;
        const cases = [
            ['Europe/Berlin', wall(2024, 3, 5, 14, 7, 9), Date.UTC(2024, 2, 5, 13, 7, 9) / 1000],
            ['Europe/Berlin', wall(2024, 7, 1, 0, 0, 0), Date.UTC(2024, 5, 30, 22, 0, 0) / 1000],
            ['America/New_York', wall(2024, 12, 31, 23, 59, 59), Date.UTC(2025, 0, 1, 4, 59, 59) / 1000],
            ['UTC', wall(1969, 12, 31, 23, 59, 59), -1],
            ['UTC', 1.5, NaN],
            ['UTC', '1709647629', NaN],
        ];
        for (const [zone, seconds, expected] of cases) {
            inZone(zone, () => assert.equal(fromClockSeconds(seconds), expected, `${zone} ${seconds}`));
        }
    });

    it('reads a picked range as local time', () => {
        const cases = [
            ['Europe/Berlin', '2024-03-05T14:07:09', Date.UTC(2024, 2, 5, 13, 7, 9) / 1000],
            ['America/New_York', '2024-07-01T00:00', Date.UTC(2024, 6, 1, 4, 0, 0) / 1000],
            ['UTC', '', NaN],
            ['UTC', '2024-03-05 14:07:09', NaN],
            ['UTC', '2024-03-05T14:07:09Z', NaN],
        ];
        for (const [zone, value, expected] of cases) {
            inZone(zone, () => assert.equal(rangeInputSeconds(value), expected, `${zone} ${value}`));
        }
    });

    it('writes ISO-8601 local times with their offset', () => {
        const cases = [
            ['Europe/Berlin', Date.UTC(2024, 2, 5, 13, 7, 9) / 1000, '2024-03-05T14:07:09+01:00'],
            ['Europe/Berlin', Date.UTC(2024, 6, 1, 10, 0, 0) / 1000, '2024-07-01T12:00:00+02:00'],
            ['America/New_York', Date.UTC(2024, 0, 1, 4, 0, 0) / 1000, '2023-12-31T23:00:00-05:00'],
            ['Asia/Kathmandu', Date.UTC(2024, 0, 1, 0, 0, 0) / 1000, '2024-01-01T05:45:00+05:45'],
            ['UTC', 0, '1970-01-01T00:00:00+00:00'],
        ];
        for (const [zone, seconds, expected] of cases) {
            inZone(zone, () => assert.equal(isoLocal(seconds), expected, zone));
        }
    });

    it('reads the sensor clock from a version report', () => {
        const cases = [
            [{ 'System Date (MM/DD/YY)': '03/05/24', 'System Time': '14:07:09' }, [2024, 2, 5, 14, 7, 9]],
            [{ 'System Date (MM/DD/YY)': '12/31/99', 'System Time': '23:59' }, [2099, 11, 31, 23, 59, 0]],
            [{ 'System Date (MM/DD/YY)': '03/05/24' }, null],
            [{ 'System Time': '14:07:09' }, null],
            [{ 'System Date (MM/DD/YY)': 'soon', 'System Time': '14:07:09' }, null],
            [{}, null],
        ];
        for (const [version, parts] of cases) {
            const clock = sensorClock(version);
            assert.deepEqual(clock && clock.getTime(), parts && new Date(...parts).getTime(), JSON.stringify(version));
        }
    });

    it('describes clock differences for people', () => {
        const cases = [
            [0, 'in step'],
            [0.4, 'in step'],
            [3, '3 s ahead'],
            [-75, '1 min 15 s behind'],
            [3600, '1 h ahead'],
            [-90061, '1 d 1 h 1 min behind'],
        ];
        for (const [seconds, expected] of cases) assert.equal(describeDifference(seconds), expected, String(seconds));
    });
});

describe('series and CSV export', () => {
    const chart = (overrides = {}) => ({
        pH: [8.05, NaN],
        Temperature: [12, Infinity],
        Salinity: [35.1, -Infinity],
        Conductivity: [52.7, 1e-5],
        TimeAxis: ['2024-03-05 14:07:09', '2024-03-05 14:07:10'],
        ...overrides,
    });

    it('adds the records of each reply and exports them with exact values', () => {
        inZone('Europe/Berlin', () => {
            const series = createSeries();
            assert.equal(appendRecords(series, chart()), 2);
            assert.equal(appendRecords(series, chart({ pH: [7], Temperature: [1], Salinity: [2], Conductivity: [3], TimeAxis: ['2024-07-01 12:00:00'] })), 1);
            assert.equal(recordCount(series), 3);
            assert.deepEqual(series.values[0], [8.05, null, 7]);
            assert.equal(seriesCsv(series, 2).join(''), [
                'time,pH,Temperature,Salinity,Conductivity',
                '2024-03-05T14:07:09+01:00,8.05,12.0,35.1,52.7',
                '2024-03-05T14:07:10+01:00,NaN,Infinity,-Infinity,0.00001',
                '2024-07-01T12:00:00+02:00,7.00,1.0,2.0,3.0',
                '',
            ].join('\r\n'));
        });
    });

    it('exports a range of records', () => {
        inZone('Europe/Berlin', () => {
            const series = createSeries();
            appendRecords(series, chart());
            assert.equal(seriesCsv(series, 1, { from: 1, to: 1 }).join(''), 'time,pH,Temperature,Salinity,Conductivity\r\n2024-03-05T14:07:10+01:00,NaN,Infinity,-Infinity,0.00001\r\n');
        });
    });

    it('finds the records within a time window, both ends included', () => {
        const xs = [1709596800, 1709596801, 1709596801, 1709597799, 1709597800];
        const cases = [
            [1709596800, 1709597799, [0, 3]],
            [1709596801, 1709596801, [1, 2]],
            [1709596801.5, 1709597000, [3, 2]],
            [0, 1, [0, -1]],
            [1709597801, 1709597900, [5, 4]],
        ];
        for (const [min, max, expected] of cases) assert.deepEqual(indexRange(xs, min, max), expected, `${min} ${max}`);
    });

    it('takes a long reply whole, and the same as one record at a time', () => {
        // 1,500 records with times as numbers; every 100th pH is missing or not finite.
        const reply = (from, count) => {
            const at = Array.from({ length: count }, (_, k) => from + k);
            return {
                pH: at.map((i) => (i % 100 === 7 ? (i % 200 === 7 ? NaN : null) : 8 + (i % 50) / 100)),
                Temperature: at.map((i) => 12 + (i % 10) / 10),
                Salinity: at.map(() => 35.1),
                Conductivity: at.map(() => 52.7),
                Time: at.map((i) => 1709596800 + i),
            };
        };
        inZone('UTC', () => {
            const bulk = createSeries();
            assert.equal(appendRecords(bulk, reply(0, 5)), 5);
            assert.equal(appendRecords(bulk, reply(5, 1495)), 1495);
            const single = createSeries();
            for (let i = 0; i < 1500; i++) appendRecords(single, reply(i, 1));
            assert.deepEqual(bulk.times, single.times);
            assert.deepEqual(bulk.values, single.values);
            assert.deepEqual([...bulk.nonFinite[0]], [...single.nonFinite[0]]);
            assert.deepEqual(bulk.totals, single.totals);
            assert.equal(bulk.times[1499], 1709596800 + 1499);
            assert.equal(bulk.values[0][107], null);
            assert.ok(Number.isNaN(bulk.nonFinite[0].get(7)));
        });
    });

    it('takes only what every array of a reply holds', () => {
        const series = createSeries();
        assert.equal(appendRecords(series, chart({ pH: [8] })), 1);
        assert.equal(appendRecords(series, { pH: [], Temperature: [], Salinity: [], Conductivity: [], TimeAxis: [] }), 0);
        assert.equal(appendRecords(series, 'No Data Reported'), 0);
        assert.equal(recordCount(series), 1);
    });

    it('notes where the sensor clock went back', () => {
        const series = createSeries();
        appendRecords(series, chart({ TimeAxis: ['2024-03-05 14:07:09', '2024-03-05 14:06:00'] }));
        assert.equal(series.backwards, 1);
    });

    it('tells which way each quantity goes, within the sensor resolution', () => {
        const cases = [
            [[8.0, 8.0, 8.02], 1],
            [[8.05, 8.05, 8.0], -1],
            [[8.0, 8.01, 8.0, 8.009], 0], // below 0.01 from the mean before it
            [[8.0], null],
            [[8.0, NaN], null],
        ];
        for (const [ph, expected] of cases) {
            const series = createSeries();
            const n = ph.length;
            appendRecords(series, {
                pH: ph,
                Temperature: Array(n).fill(12),
                Salinity: Array(n).fill(35.1),
                Conductivity: Array(n).fill(52.7),
                TimeAxis: ph.map((_, i) => `2024-03-05 14:07:0${i}`),
            });
            assert.equal(trend(series, 0), expected, JSON.stringify(ph));
        }
    });

    it('tells whether a reply starts with a record the page holds', () => {
        const series = createSeries();
        appendRecords(series, chart());
        const cases = [
            [0, chart(), 0, true],
            [1, chart(), 1, true], // NaN and infinities compare as themselves
            [1, chart(), 0, false],
            [0, chart({ pH: [8.06, NaN] }), 0, false],
            [0, chart({ TimeAxis: ['2024-03-05 14:07:08', ''] }), 0, false],
            [2, chart(), 0, false],
            [0, 'No Data Reported', 0, false],
        ];
        for (const [i, reply, j, same] of cases) {
            assert.equal(sameRecord(series, i, reply, j), same, `${i} ${JSON.stringify(reply)} ${j}`);
        }
    });
});

describe('status wording', () => {
    it('sums up the service health', () => {
        const open = { status: 'pass', link_open: true, reader_running: true, notes: [], port: '/dev/pts/3', baud_rate: 9600, records: 12 };
        const quiet = 'no output from the sensor for over a minute';
        const cases = [
            [{ link_open: false, notes: ['not connected'] }, {}, 'disconnected', 'off'],
            [{ link_open: false, notes: ['the link to the sensor was lost'], port: '/dev/pts/3' }, {}, 'lost', 'bad'],
            [{ ...open, seconds_since_last_record: 2 }, {}, 'scanning', 'good'],
            [{ ...open, seconds_since_last_record: 300 }, {}, 'connected', 'idle'],
            [{ ...open, seconds_since_last_record: null }, {}, 'connected', 'idle'],
            [{ ...open, status: 'warn', notes: [quiet] }, {}, 'stale', 'warn'],
            [{ ...open, status: 'warn', reader_running: false }, {}, 'stale', 'warn'],
            [{ ...open, status: 'warn', sensor_answered: false }, {}, 'stale', 'warn'],
            [{ ...open, sensor_answered: true, seconds_since_last_record: 2 }, {}, 'scanning', 'good'],
            // The sensor's interval decides, not a fixed age: quiet between 60 s records is normal.
            [{ ...open, seconds_since_last_record: 20 }, { interval: 20 }, 'scanning', 'good'],
            [{ ...open, status: 'warn', notes: [quiet], seconds_since_last_record: 70 }, { interval: 60 }, 'scanning', 'warn'],
            [{ ...open, seconds_since_last_record: 40 }, { interval: 20 }, 'connected', 'idle'],
            // Sensor errors are red, transducer warnings amber, whatever the scan does.
            [{ ...open, seconds_since_last_record: 2 }, { latest: { 'Sensor Status': 1, 'Sensor Diagnostics': 'SD Card Error' } }, 'scanning', 'bad'],
            [{ ...open, status: 'warn', notes: ['the transducer needs attention'], seconds_since_last_record: 2 }, {}, 'scanning', 'warn'],
            [{ ...open, seconds_since_last_record: 2 }, { latest: { 'Transducer Status': 1, 'Transducer Health': 'Needs Abrasion Now' } }, 'scanning', 'warn'],
        ];
        for (const [health, context, state, tone] of cases) {
            const described = describeHealth(health, context);
            assert.deepEqual([described.state, described.tone], [state, tone], `${JSON.stringify(health)} ${JSON.stringify(context)}`);
        }
        assert.match(describeHealth({ ...open, seconds_since_last_record: 2 }, { latest: { 'Sensor Status': 1, 'Sensor Diagnostics': 'System Error' } }).label, /^Scanning · System Error$/);
        assert.equal(describeHealth({ ...open, seconds_since_last_record: 2 }).detail, '/dev/pts/3 · 9600 baud · 12 records');
        // The header counts what the chart holds, so both say the same.
        assert.equal(describeHealth({ ...open, seconds_since_last_record: 2 }, { records: 11 }).detail, '/dev/pts/3 · 9600 baud · 11 records');
    });

    it('judges record ages by the interval and words them', () => {
        const due = [[null, 15], [5, 16], [20, 38], [60, 98]];
        for (const [interval, seconds] of due) assert.equal(recordDueWithin(interval), seconds, String(interval));
        const ages = [[0.4, 'just now'], [42, '42 s ago'], [540, '9 min ago'], [3 * 3600 + 300, '3 h 5 min ago'], [52 * 3600, '2 d 4 h ago']];
        for (const [seconds, text] of ages) assert.equal(describeAge(seconds), text, String(seconds));
    });

    it('tells which alarm limit a reading breaks', () => {
        const both = { low: 7.5, high: 8.5 };
        const cases = [
            [7.4, both, 'low'], [7.5, both, null], [8.5, both, null], [8.51, both, 'high'],
            [9, { low: null, high: 8.5 }, 'high'], [1, { low: null, high: 8.5 }, null],
            [NaN, both, null], [undefined, both, null], [9, undefined, null],
        ];
        for (const [value, limits, expected] of cases) assert.equal(alarmOf(value, limits), expected, `${value} ${JSON.stringify(limits)}`);
    });

    it('words the status badges', () => {
        const cases = [
            [[0, 'Good'], { good: true, text: 'Good' }],
            [[1, 'Clock Battery Error'], { good: false, text: 'Clock Battery Error' }],
            [[1, 'Needs Abrasion Now', '2'], { good: false, text: 'Needs Abrasion Now (code 2)' }],
            [[1, null, '9'], { good: false, text: 'Unknown code 9' }],
            [[0, null, '-1'], { good: true, text: 'Unknown code -1' }],
        ];
        for (const [args, expected] of cases) assert.deepEqual(statusBadge(...args), expected, JSON.stringify(args));
    });

    it('keeps the decimals a reading was sent with', () => {
        const cases = [
            [8, 2, '8.00'], [8.1, 2, '8.10'], [8.05, 2, '8.05'], [35.125, 1, '35.125'], [12, 1, '12.0'],
            [-0, 1, '0.0'], [1e21, 2, '1e+21'], [NaN, 2, 'NaN'], [Infinity, 1, '∞'], [null, 1, '–'],
        ];
        for (const [value, decimals, text] of cases) assert.equal(formatReading(value, decimals), text, String(value));
    });

    it('sends the clock so that the sensor starts the minute with this computer', () => {
        const at = (h, m, s, ms = 0) => Date.UTC(2024, 2, 5, h, m, s, ms);
        const cases = [
            [at(14, 7, 9, 400), at(14, 7, 59), at(14, 8, 0)],
            [at(14, 7, 58, 600), at(14, 7, 59), at(14, 8, 0)],
            [at(14, 7, 58, 800), at(14, 8, 59), at(14, 9, 0)], // too close: the next minute
            [at(14, 7, 59, 500), at(14, 8, 59), at(14, 9, 0)],
            [at(14, 8, 0), at(14, 8, 59), at(14, 9, 0)],
        ];
        for (const [now, sendAt, minute] of cases) {
            assert.deepEqual(clockSetPlan(now), { sendAt, minute }, new Date(now).toISOString());
        }
    });

    it('keeps a data file without its framing lines', () => {
        const reply = ['results\r', 'File 07 DATA07.CSV\r', 'Date,Time,pH\r', '03/05/24,14:07:09,8.05\r', 'End of file 07\r', ''];
        assert.deepEqual(dataFileLines(reply, 'DATA07.CSV'), { lines: ['Date,Time,pH', '03/05/24,14:07:09,8.05'], framed: true });
        assert.deepEqual(dataFileLines(['File 07 DATA07.CSV\r', 'End of file 07\r'], 'DATA07.CSV'), { lines: [], framed: true });
        // Data lines that happen to hold the number: kept whole, and said so.
        assert.deepEqual(dataFileLines(['$QEL,07,2024\r', ''], 'DATA07.CSV'), { lines: ['$QEL,07,2024'], framed: false });
        assert.deepEqual(dataFileLines(['File 07 DATA07.CSV\r', 'Date\r'], 'DATA07.CSV'), { lines: ['File 07 DATA07.CSV', 'Date'], framed: false });
        const sizes = [['256', '256 bytes'], ['1', '1 byte'], ['1048576', '1,048,576 bytes'], ['2 KB', '2 KB']];
        for (const [rest, text] of sizes) assert.equal(describeSize(rest), text, rest);
    });

    it('splits file listing lines', () => {
        const cases = [
            ['DATA07.CSV   256', { name: 'DATA07.CSV', rest: '256' }],
            ['  DATA01.CSV\t512  ', { name: 'DATA01.CSV', rest: '512' }],
            ['DATA02.CSV', { name: 'DATA02.CSV', rest: '' }],
        ];
        for (const [line, expected] of cases) assert.deepEqual(splitListing(line), expected, line);
    });
});

describe('index.html', () => {
    // A module the page does not preload is fetched only once its importer arrived.
    it('preloads every module that app.js imports', async () => {
        const root = new URL('../../static/', import.meta.url);
        const html = await readFile(new URL('index.html', root), 'utf8');
        const preloaded = [...html.matchAll(/<link rel="modulepreload" href="js\/([^"]+)">/g)].map((m) => m[1]);
        const modules = (await readdir(new URL('js/', root))).filter((name) => name.endsWith('.js') && name !== 'app.js');
        assert.deepEqual(preloaded.sort(), modules.sort());
    });
});
