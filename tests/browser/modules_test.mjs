// The interface's pure rules, run in node without a browser.

import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { describe, it } from 'node:test';

import { allows, describeSignInFailure, needsSignIn, signedInRemotely } from '../../static/js/access.js';
import { ApiError } from '../../static/js/api.js';
import { indexRange } from '../../static/js/chart.js';
import { seriesCsv, windowFileName, windowTitle } from '../../static/js/csv.js';
import { localNumber, localNumbers, parseDecimal } from '../../static/js/locale.js';
import { describeAge, describeHealth, describeMqtt, recordDueWithin } from '../../static/js/health.js';
import { dataFileLines, describeSize, splitListing, versionFields } from '../../static/js/info.js';
import { isNoData, parseJsonText } from '../../static/js/json_text.js';
import { rangeInputSeconds } from '../../static/js/range.js';
import { formatReading, statusBadge } from '../../static/js/readings.js';
import { appendRecords, createSeries, latestRecord, recordCount, sameRecord, trend } from '../../static/js/series.js';
import { withLatestRecord } from '../../static/js/sync.js';
import { describeQuiet, describeScan } from '../../static/js/scan.js';
import { appendToDrawing, recordsDrawing, viewDrawing } from '../../static/js/view.js';
import {
    describeDifference,
    fromClockSeconds,
    isoWall,
    parseTimestamp,
    sensorClock,
    setServiceClock,
    wallStamp,
    zoned,
    zonedIso,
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

// Wall seconds: a wall time counted as if its clock were UTC.
const wall = (y, mo, d, h, mi, s) => Date.UTC(y, mo - 1, d, h, mi, s) / 1000;

describe('time rules', () => {
    it("reads the service's timestamps as wall times, whatever the browser's zone", () => {
        const cases = [
            ['2024-03-05 14:07:09', wall(2024, 3, 5, 14, 7, 9)],
            ['2024-12-31 23:59:59', wall(2024, 12, 31, 23, 59, 59)],
            // An hour that a change to summer time skips in New York is a time like any other.
            ['2024-03-10 02:30:00', wall(2024, 3, 10, 2, 30, 0)],
            ['2024-03-05 14:07', NaN],
            ['2024:03:05:14:07:09', NaN],
        ];
        for (const zone of ['UTC', 'Europe/Berlin', 'America/New_York']) {
            for (const [text, expected] of cases) {
                inZone(zone, () => assert.equal(parseTimestamp(text), expected, `${zone} ${text}`));
            }
        }
        for (const [seconds, expected] of [[wall(2024, 3, 5, 14, 7, 9), wall(2024, 3, 5, 14, 7, 9)], [-1, -1], [1.5, NaN], ['1709647629', NaN]]) {
            assert.equal(fromClockSeconds(seconds), expected, String(seconds));
        }
    });

    it('reads a picked range as wall times', () => {
        const cases = [
            ['2024-03-05T14:07:09', wall(2024, 3, 5, 14, 7, 9)],
            ['2024-07-01T00:00', wall(2024, 7, 1, 0, 0, 0)],
            ['', NaN],
            ['2024-03-05 14:07:09', NaN],
            ['2024-03-05T14:07:09Z', NaN],
        ];
        for (const [value, expected] of cases) {
            inZone('America/New_York', () => assert.equal(rangeInputSeconds(value), expected, value));
        }
    });

    it("writes wall times back, with the service's offset where ISO-8601 asks for one", () => {
        inZone('America/New_York', () => {
            assert.equal(wallStamp(wall(2024, 3, 10, 2, 30, 0)), '2024-03-10 02:30:00');
            assert.equal(isoWall(wall(2024, 3, 5, 14, 7, 9), '+01:00'), '2024-03-05T14:07:09+01:00');
            assert.equal(isoWall(wall(2024, 1, 1, 5, 45, 0), '+05:45'), '2024-01-01T05:45:00+05:45');
            assert.equal(isoWall(0, '+00:00'), '1970-01-01T00:00:00+00:00');
        });
    });

    it("names the service's zone on the computer's times", () => {
        setServiceClock({ time: '2026-12-15 04:01:02', zone: 'CET', utc_offset: '+01:00' });
        assert.equal(zoned('2026-12-15 04:01:02'), '2026-12-15 04:01:02 CET');
        assert.equal(zoned('2026-12-15 04:01:02', { short: true }), '04:01 CET');
        assert.equal(zoned('2026-12-15 04:02:00', { short: true, seconds: true }), '04:02:00 CET');
        assert.equal(zonedIso('2026-12-15T04:01:02+01:00'), '2026-12-15 04:01:02 CET');
        // A run from summer time, before the change: its own offset, not the zone's name now.
        assert.equal(zonedIso('2026-07-01T12:00:00+02:00'), '2026-07-01 12:00:00 UTC+02:00');
    });

    it('reads the sensor clock from a version report', () => {
        const cases = [
            [{ 'System Date (MM/DD/YY)': '03/05/24', 'System Time': '14:07:09' }, wall(2024, 3, 5, 14, 7, 9)],
            [{ 'System Date (MM/DD/YY)': '12/31/99', 'System Time': '23:59' }, wall(2099, 12, 31, 23, 59, 0)],
            // An unset clock.
            [{ 'System Date (MM/DD/YY)': '00/00/00', 'System Time': '00:00:00' }, null],
            [{ 'System Date (MM/DD/YY)': '03/05/24' }, null],
            [{ 'System Time': '14:07:09' }, null],
            [{ 'System Date (MM/DD/YY)': 'soon', 'System Time': '14:07:09' }, null],
            [{}, null],
        ];
        for (const [version, expected] of cases) {
            inZone('America/New_York', () => assert.equal(sensorClock(version), expected, JSON.stringify(version)));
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

    it("adds the records of each reply and exports them with exact values and the service's offset", () => {
        inZone('America/New_York', () => {
            const series = createSeries();
            assert.equal(appendRecords(series, chart()), 2);
            assert.equal(appendRecords(series, chart({ pH: [7], Temperature: [1], Salinity: [2], Conductivity: [3], TimeAxis: ['2024-07-01 12:00:00'] })), 1);
            assert.equal(recordCount(series), 3);
            assert.deepEqual(series.values[0], [8.05, null, 7]);
            assert.equal(seriesCsv(series, 2, { offset: '+01:00' }).join(''), [
                'time,pH,Temperature (°C),Salinity (PSU),Conductivity (mS/cm)',
                '2024-03-05T14:07:09+01:00,8.05,12.0,35.1,52.7',
                '2024-03-05T14:07:10+01:00,NaN,Infinity,-Infinity,0.00001',
                '2024-07-01T12:00:00+01:00,7.00,1.0,2.0,3.0',
                '',
            ].join('\r\n'));
        });
    });

    it('exports a range of records', () => {
        inZone('America/New_York', () => {
            const series = createSeries();
            appendRecords(series, chart());
            assert.equal(seriesCsv(series, 1, { from: 1, to: 1, offset: '+01:00' }).join(''), 'time,pH,Temperature (°C),Salinity (PSU),Conductivity (mS/cm)\r\n2024-03-05T14:07:10+01:00,NaN,Infinity,-Infinity,0.00001\r\n');
        });
    });

    it('names and heads a window of a run as a window', () => {
        inZone('UTC', () => {
            const series = createSeries();
            appendRecords(series, chart());
            const title = windowTitle(3, 120, 150, 200);
            assert.equal(title, 'QEL Sensors run 3, a window of it: records 121 to 151 of 200, not the whole run');
            assert.match(seriesCsv(series, 1, { from: 0, to: 0, offset: '+01:00', title }).join(''), /^# QEL Sensors run 3, a window of it: .*\r\ntime,pH,/);
            assert.equal(windowFileName(3, 120, 150, 0), 'qel-run-3-window-120-150.csv');
            assert.equal(windowFileName(undefined, 120, 150, 1709647629), 'qel-series-window-120-150-2024-03-05T14-07-09.csv');
        });
    });

    it('shows the newest record held on the tiles, with the status of the latest reading', () => {
        inZone('UTC', () => {
            const series = createSeries();
            assert.equal(latestRecord(series), null);
            appendRecords(series, chart());
            const latest = { dtMeasured: '2024-03-05 14:07:09', pH: 8.05, 'Sensor Status': 0 };
            const merged = withLatestRecord(latest, latestRecord(series));
            assert.equal(merged.dtMeasured, '2024-03-05 14:07:10');
            assert.ok(Number.isNaN(merged.pH));
            assert.deepEqual([merged.Temperature, merged.Conductivity, merged['Sensor Status']], [Infinity, 1e-5, 0]);
            // A reading newer than the records held keeps its own values; no data stays no data.
            const newer = { ...latest, dtMeasured: '2024-03-05 14:08:00' };
            assert.equal(withLatestRecord(newer, latestRecord(series)), newer);
            assert.equal(withLatestRecord('no data', latestRecord(series)), 'no data');
        });
    });

    it('shows and reads numbers with the locale\'s decimal separator, and always reads "."', () => {
        assert.equal(localNumber('8.05', ','), '8,05');
        assert.equal(localNumber('8.05', '.'), '8.05');
        assert.equal(localNumbers('pH above 7.9: 8.23, run 1.', ','), 'pH above 7,9: 8,23, run 1.');
        const cases = [
            ['8,05', ',', 8.05], ['8.05', ',', 8.05], [' -0,5 ', ',', -0.5], ['−1,5', ',', -1.5], ['1e3', ',', 1000],
            ['8,05', '.', NaN], ['1.234,5', ',', NaN], ['8,0x', ',', NaN], ['0x10', '.', NaN], ['', ',', NaN], ['12', '.', 12],
        ];
        for (const [text, separator, value] of cases) assert.ok(Object.is(parseDecimal(text, separator), value), `${text} ${separator}`);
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

describe('chart drawings', () => {
    const KEYS = ['pH', 'Temperature', 'Salinity', 'Conductivity'];
    // A view of three columns over 0..30 s: two columns of records around an empty one.
    const column = (first, last, min, max) => ({ first, last, min, max });
    const view = (overrides = {}) => {
        const pH = [column(8.1, 8.2, 8.0, 8.4), null, column(8.3, 8.3, 8.3, 8.3)];
        const times = { min_time: [7, null, 25], max_time: [3, null, 25] };
        const quantity = () => ({
            first: pH.map((c) => c?.first ?? null),
            last: pH.map((c) => c?.last ?? null),
            min: pH.map((c) => c?.min ?? null),
            max: pH.map((c) => c?.max ?? null),
            ...times,
        });
        const stats = { count: 30, min: 8.0, max: 8.4, mean: 8.2, sd: 0.1 };
        return {
            records: 30, ordered: true, axis: 'time', from: 0, to: 30, width: 3, count: 30, first: 0, raw: false,
            columns: { count: [20, null, 1], first_time: [0, null, 25], last_time: [9, null, 25], ...Object.fromEntries(KEYS.map((k) => [k, quantity()])) },
            stats: Object.fromEntries(KEYS.map((k) => [k, stats])),
            ...overrides,
        };
    };

    it('draws each column as its first, highest and lowest in the order they came, and last; an empty column as a break', () => {
        const d = viewDrawing(view());
        assert.equal(d.raw, false);
        // The maximum (at 3 s) came before the minimum (at 7 s); the last column is one record.
        assert.deepEqual(d.xs[0], [0, 3, 7, 9, 15, 25, 25, 25, 25]);
        assert.deepEqual(d.ys[0], [8.1, 8.4, 8.0, 8.2, null, 8.3, 8.3, 8.3, 8.3]);
        // A column alone between breaks has no line to draw: its dot.
        assert.deepEqual(d.lone[0], [5]);
        assert.deepEqual(d.stats[0], { count: 30, min: 8.0, max: 8.4, mean: 8.2, sd: 0.1, latest: 8.3 });
    });

    it('draws the records of a raw view, broken where they pause and where the clock went back', () => {
        const reply = (times, axis = 'time') => ({
            ...view({ raw: true, axis, count: times.length, first: 100 }),
            Time: times,
            ...Object.fromEntries(KEYS.map((k) => [k, times.map((t, i) => (i === 1 ? NaN : 8 + i / 10))])),
        });
        const cases = [
            // One a second, then a pause of a minute: a break in the middle of it.
            [reply([0, 1, 2, 3, 63, 64]), [0, 1, 2, 3, 33, 63, 64], [8, null, 8.2, 8.3, null, 8.4, 8.5]],
            // Steps within three times the usual one stay one line.
            [reply([0, 2, 4, 7, 9]), [0, 2, 4, 7, 9], [8, null, 8.2, 8.3, 8.4]],
            // By record position, the clock going back breaks the line too.
            [reply([50, 51, 52, 10, 11], 'record'), [100, 101, 102, 102.5, 103, 104], [8, null, 8.2, null, 8.3, 8.4]],
        ];
        for (const [r, xs, ys] of cases) {
            const d = viewDrawing(r);
            assert.deepEqual([d.xs[0], d.ys[0]], [xs, ys], JSON.stringify(r.Time));
            assert.ok(Number.isNaN(d.special[0].get(1)), 'the NaN kept aside');
            assert.equal(d.positions[0][0], 100);
        }
    });

    it('figures the records it draws itself, and adds new ones after a pause as a gap', () => {
        const d = recordsDrawing({ times: [0, 1, 2], columns: KEYS.map(() => [8, Infinity, 9]), first: 0 });
        assert.deepEqual(d.stats[0], { count: 2, min: 8, max: 9, mean: 8.5, sd: Math.SQRT1_2, latest: 9 });
        appendToDrawing(d, { times: [3, 100], columns: KEYS.map(() => [7, 7.5]), first: 3, gapSeconds: 10 });
        assert.deepEqual(d.xs[0], [0, 1, 2, 3, 51.5, 100]);
        assert.deepEqual(d.ys[0], [8, null, 9, 7, null, 7.5]);
        assert.equal(d.count, 5);
        assert.deepEqual(d.lone[0], [0, 5]);
    });
});

describe('status wording', () => {
    it('sums up the service health', () => {
        const open = { status: 'pass', link_open: true, reader_running: true, notes: [], port: '/dev/pts/3', baud_rate: 9600, records: 12 };
        const scanning = { ...open, scan: { state: 'scanning' } };
        const idle = { ...open, scan: { state: 'idle' } };
        const quiet = 'no output from the sensor for over a minute';
        const cases = [
            [{ link_open: false, notes: ['not connected'] }, {}, 'disconnected', 'off'],
            [{ link_open: false, notes: ['the link to the sensor was lost'], port: '/dev/pts/3' }, {}, 'lost', 'bad'],
            // Scanning only as the sensor said, however fresh the records are.
            [{ ...scanning, seconds_since_last_record: 2 }, {}, 'scanning', 'good'],
            [{ ...idle, seconds_since_last_record: 2 }, {}, 'connected', 'idle'],
            [{ ...open, scan: { state: 'unknown' }, seconds_since_last_record: 2 }, {}, 'connected', 'idle'],
            [{ ...idle, seconds_since_last_record: null }, {}, 'connected', 'idle'],
            [{ ...idle, status: 'warn', notes: [quiet] }, {}, 'stale', 'warn'],
            [{ ...open, status: 'warn', reader_running: false }, {}, 'stale', 'warn'],
            [{ ...open, status: 'warn', sensor_answered: false }, {}, 'stale', 'warn'],
            // While a connect is under way the sensor's silence is no news.
            [{ ...open, sensor_answered: false }, { connecting: true }, 'connecting', 'idle'],
            [{ link_open: false, notes: ['not connected'] }, { connecting: true }, 'connecting', 'idle'],
            [{ ...scanning, sensor_answered: true, seconds_since_last_record: 2 }, {}, 'scanning', 'good'],
            // The sensor's interval decides when records are late: quiet between 60 s records is normal.
            [{ ...scanning, seconds_since_last_record: 20 }, { interval: 20 }, 'scanning', 'good'],
            [{ ...scanning, seconds_since_last_record: 40 }, { interval: 20 }, 'scanning', 'warn'],
            [{ ...scanning, status: 'warn', notes: [quiet], seconds_since_last_record: 70 }, { interval: 60 }, 'scanning', 'warn'],
            // Sensor errors are red, transducer warnings amber, whatever the scan does.
            [{ ...scanning, seconds_since_last_record: 2 }, { latest: { 'Sensor Status': 1, 'Sensor Diagnostics': 'SD Card Error' } }, 'scanning', 'bad'],
            [{ ...scanning, status: 'warn', notes: ['the transducer needs attention'], seconds_since_last_record: 2 }, {}, 'scanning', 'warn'],
            [{ ...scanning, seconds_since_last_record: 2 }, { latest: { 'Transducer Status': 1, 'Transducer Health': 'Needs Abrasion Now' } }, 'scanning', 'warn'],
        ];
        for (const [health, context, state, tone] of cases) {
            const described = describeHealth(health, context);
            assert.deepEqual([described.state, described.tone], [state, tone], `${JSON.stringify(health)} ${JSON.stringify(context)}`);
        }
        assert.match(describeHealth({ ...scanning, seconds_since_last_record: 2 }, { latest: { 'Sensor Status': 1, 'Sensor Diagnostics': 'System Error' } }).label, /^Scanning · System Error$/);
        assert.equal(describeHealth({ ...open, sensor_answered: false }).label, 'Port open, no answer yet');
        assert.equal(describeHealth({ ...open, reader_running: false }).label, "Port open, the sensor's output not read");
        // Every state comes with one line saying what it means.
        for (const [health, context] of cases) assert.ok(describeHealth(health, context).why.length > 20, JSON.stringify(health));
        assert.deepEqual(
            [undefined, null, { state: 'connected' }, { state: 'connecting' }].map((mqtt) => describeMqtt(mqtt)),
            ['', 'Telemetry (MQTT) off', 'Telemetry (MQTT) on', 'Telemetry (MQTT) not connected'],
        );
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

    it('tells the scan as the sensor told it, and records that stopped coming', () => {
        setServiceClock({ time: '2026-12-15 04:01:02', zone: 'UTC', utc_offset: '+00:00' });
        const learnt = '2026-12-15 04:01:02';
        const cases = [
            [{ state: 'idle', kind: null, source: 'report', learnt }, ['idle', 'Idle', 'said by the sensor at 04:01 UTC']],
            [{ state: 'scanning', kind: 'O', source: 'answer', learnt }, ['scanning', 'Scanning', 'said by the sensor at 04:01 UTC']],
            [{ state: 'scanning', kind: 'F', source: 'report', learnt }, ['scanning', 'Scanning, freshwater', 'said by the sensor at 04:01 UTC']],
            [{ state: 'scanning', kind: 'O', source: 'command', learnt }, ['scanning', 'Scanning', 'start sent at 04:01 UTC, not confirmed yet']],
            [{ state: 'idle', kind: null, source: 'command', learnt }, ['idle', 'Idle', 'stop sent at 04:01 UTC, not confirmed yet']],
            [{ state: 'unknown', kind: null, source: null, learnt: null }, ['unknown', 'Unknown', 'the sensor has not said yet']],
            [undefined, ['unknown', 'Unknown', 'the sensor has not said yet']],
        ];
        for (const [scan, expected] of cases) {
            const { state, text, source } = describeScan(scan);
            assert.deepEqual([state, text, source], expected, JSON.stringify(scan));
        }
        const sensor = (state, seconds, open = true) => ({ scan: { state }, link: { open }, seconds_since_last_record: seconds });
        const quiet = [
            [sensor('scanning', 15), 5, ''],
            [sensor('scanning', 16), 5, 'No record for 16 s'],
            [sensor('unknown', 180), 60, ''],
            [sensor('unknown', 181), 60, 'No record for 3 min'],
            // Idle, no record is awaited; without a link, nothing is.
            [sensor('idle', 600), 5, ''],
            [sensor('scanning', 600, false), 5, ''],
            [sensor('scanning', null), 5, ''],
            [sensor('scanning', 31), null, 'No record for 31 s'],
        ];
        for (const [state, interval, expected] of quiet) {
            assert.equal(describeQuiet(state, interval), expected, `${JSON.stringify(state)} ${interval}`);
        }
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

    it('lists the fields of a version report, not the prompts the sensor printed with it', () => {
        const version = { 'Serial Number': '12345', 'Enter interval (sec)': '', 'System Time': '04:01:02', 'Enter date (MM/DD/YYYY)': 'x' };
        assert.deepEqual(versionFields(version), [['Serial Number', '12345'], ['System Time', '04:01:02']]);
        assert.deepEqual(versionFields(null), []);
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

describe('access rules', () => {
    it('grants each role what the ones below it have', () => {
        const cases = [
            ['viewer', 'viewer', true],
            ['viewer', 'operator', false],
            ['operator', 'operator', true],
            ['operator', 'admin', false],
            ['admin', 'operator', true],
            ['anyone', 'viewer', false],
        ];
        for (const [role, needs, expected] of cases) assert.equal(allows(role, needs), expected, `${role} ${needs}`);
    });

    it('signs in only an unknown client and offers signing out only to a signed-in account', () => {
        const cases = [
            // account, needs a sign-in, may sign out
            [null, true, false],
            ['local', false, false],
            ['10.1.2.3', false, false],
            ['fd00::2', false, false],
            ['ana', false, true],
            ['lab.pc-2', false, true],
        ];
        for (const [account, signIn, signOut] of cases) {
            const access = { account, role: account === null ? 'anyone' : 'viewer', local: account === 'local' };
            assert.equal(needsSignIn(access), signIn, String(account));
            assert.equal(signedInRemotely(access), signOut, String(account));
        }
    });

    it('says a failed sign-in in words', () => {
        const refused = (status, message, retryAfter = null) => new ApiError('http', message, { status, retryAfter });
        const plain = { protocol: 'http:', host: '10.9.8.1:8080' };
        const cases = [
            [refused(401, 'wrong name or password'), plain, 'Wrong name or password.', null],
            [refused(429, 'too many failed sign-ins', 42), plain, 'Too many failed sign-ins from this computer. Wait 42 seconds, then try again.', null],
            [refused(429, 'too many failed sign-ins', 1), plain, 'Too many failed sign-ins from this computer. Wait 1 second, then try again.', null],
            [refused(429, 'too many failed sign-ins'), plain, 'Too many failed sign-ins from this computer. Wait a little, then try again.', null],
            [
                refused(403, 'signing in over plain HTTP is refused'),
                plain,
                'The service refuses passwords over plain HTTP, where others on the network could read them. Sign in over HTTPS instead:',
                'https://10.9.8.1:8080/',
            ],
            [refused(403, 'requests from other origins are refused'), { protocol: 'https:', host: 'x' }, 'Signing in failed: Requests from other origins are refused.', null],
            [new ApiError('network', 'The service cannot be reached'), plain, 'The service cannot be reached. Check that it runs, then try again.', null],
        ];
        for (const [error, where, text, https] of cases) {
            assert.deepEqual(describeSignInFailure(error, where), { text, https }, `${error.status} ${error.message}`);
        }
    });
});

describe('index.html and report.html', () => {
    const root = new URL('../../static/', import.meta.url);
    // The modules a module imports, and theirs, by file name.
    async function importsOf(name, seen = new Set()) {
        const source = await readFile(new URL(`js/${name}`, root), 'utf8');
        for (const [, file] of source.matchAll(/from '\.\/([^']+\.js)'/g)) {
            if (seen.has(file)) continue;
            seen.add(file);
            await importsOf(file, seen);
        }
        return seen;
    }

    // A module the page does not preload is fetched only once its importer arrived.
    it('preloads every module that its script imports, and every module is one of a page', async () => {
        const used = new Set();
        for (const [page, script] of [['index.html', 'app.js'], ['report.html', 'report.js']]) {
            const html = await readFile(new URL(page, root), 'utf8');
            assert.match(html, new RegExp(`<script type="module" src="js/${script}"></script>`), page);
            const preloaded = [...html.matchAll(/<link rel="modulepreload" href="js\/([^"]+)">/g)].map((m) => m[1]);
            const imported = await importsOf(script);
            assert.deepEqual(preloaded.sort(), [...imported].sort(), page);
            used.add(script);
            imported.forEach((name) => used.add(name));
        }
        const modules = (await readdir(new URL('js/', root))).filter((name) => name.endsWith('.js'));
        assert.deepEqual([...used].sort(), modules.sort());
    });
});
