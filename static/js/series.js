// The newest records of the run, as the page holds them: one array of epoch seconds and one
// array per quantity, from the run's record position `base` on (a long run's older records stay
// with the service, which draws them as views). Non-finite readings are stored as null (a gap in
// the chart), and their exact value is kept aside so an export can still write it.

import { fromClockSeconds, parseTimestamp } from './time.js';

// decimals: the sensor's resolution, the fewest decimals a value is shown with everywhere, so
// that 8.00 does not read "8"; a value sent with more keeps them.
export const QUANTITIES = [
    { key: 'pH', label: 'pH', css: '--series-ph', decimals: 2 },
    { key: 'Temperature', label: 'Temperature', css: '--series-temperature', decimals: 1 },
    { key: 'Salinity', label: 'Salinity', css: '--series-salinity', decimals: 1 },
    { key: 'Conductivity', label: 'Conductivity', css: '--series-conductivity', decimals: 1 },
];

// The page holds at most twice this many of the newest records, and this many after a trim.
export const TAIL_RECORDS = 10000;

export function createSeries() {
    return {
        // The run's position of the first record held, and what the page knows of the records
        // before it: the first one's time, whether the clock went back among them, and whether
        // the run was looked up at all (see placeSeries).
        base: 0,
        firstTime: NaN,
        unordered: false,
        located: false,
        times: [],
        values: QUANTITIES.map(() => []),
        nonFinite: QUANTITIES.map(() => new Map()),
        // Position of the first record held that went back in time, when any did.
        backwards: -1,
        // Running figures of the finite readings per quantity (Welford's mean and m2).
        totals: QUANTITIES.map(emptyTotal),
    };
}

/** Running figures of no readings: {count, mean, m2, min, max, latest}. */
export function emptyTotal() {
    return { count: 0, mean: 0, m2: 0, min: Infinity, max: -Infinity, latest: null };
}

/** Adds a finite reading to running figures (Welford's mean and m2). */
export function addToTotal(total, v) {
    total.count += 1;
    const delta = v - total.mean;
    total.mean += delta / total.count;
    total.m2 += delta * (v - total.mean);
    if (v < total.min) total.min = v;
    if (v > total.max) total.max = v;
    total.latest = v;
}

/** The run's record count, as far as the page knows it. */
export function recordCount(series) {
    return series.base + series.times.length;
}

/** How many records the page holds: positions base to base + heldCount - 1. */
export function heldCount(series) {
    return series.times.length;
}

/**
 * Starts an empty series at a position of the run: base, and what a view of the run said of it
 * ({ordered, first time}) when the page holds none of its first records.
 */
export function placeSeries(series, base, { ordered = true, firstTime = NaN } = {}) {
    series.base = base;
    series.unordered = !ordered;
    series.firstTime = firstTime;
    series.located = true;
}

/** The time of the run's first record, NaN while unknown. */
export function firstTime(series) {
    return series.base === 0 ? (series.times[0] ?? NaN) : series.firstTime;
}

/** Drops all but the newest keep records once more than twice that many are held. */
export function trimSeries(series, keep = TAIL_RECORDS) {
    const drop = series.times.length - keep;
    if (drop <= keep) return false;
    if (series.base === 0) series.firstTime = series.times[0];
    series.times = series.times.slice(drop);
    series.values = series.values.map((list) => list.slice(drop));
    series.nonFinite = series.nonFinite.map(
        (map) => new Map([...map].filter(([i]) => i >= drop).map(([i, v]) => [i - drop, v])),
    );
    series.base += drop;
    return true;
}

export function clearSeries(series) {
    series.base = 0;
    series.firstTime = NaN;
    series.unordered = false;
    series.located = false;
    series.times.length = 0;
    series.values.forEach((list) => (list.length = 0));
    series.nonFinite.forEach((map) => map.clear());
    series.backwards = -1;
    series.totals = QUANTITIES.map(emptyTotal);
}

// A reply's times as epoch seconds: "/v1.1/getChartSeries" gives the sensor's clock as numbers
// ("Time"), "/getChartData" as texts ("TimeAxis").
function timesOf(chart) {
    if (Array.isArray(chart?.Time)) return { times: chart.Time, read: fromClockSeconds };
    if (Array.isArray(chart?.TimeAxis)) return { times: chart.TimeAxis, read: parseTimestamp };
    return null;
}

// From this many records on, a reply's own arrays are taken over and changed in place: pushing a
// million numbers one at a time costs more than reading the reply.
const BULK_RECORDS = 1000;

function takeOver(list, added, count) {
    if (added.length > count) added.length = count;
    return list.length ? list.concat(added) : added;
}

/**
 * Adds the records of one series reply ({pH: [...], ..., Time: [...]}, or TimeAxis texts);
 * returns how many were added. A reply whose arrays disagree in length adds only what all of
 * them hold. A long reply's arrays become the series' own: the caller must not use them after.
 */
export function appendRecords(series, chart) {
    const axis = timesOf(chart);
    if (!axis) return 0;
    const { times, read } = axis;
    const columns = QUANTITIES.map((q) => (Array.isArray(chart[q.key]) ? chart[q.key] : []));
    const count = Math.min(times.length, ...columns.map((c) => c.length));
    const start = series.times.length;
    const bulk = count >= BULK_RECORDS;
    let last = start ? series.times[start - 1] : -Infinity;
    for (let i = 0; i < count; i++) {
        const t = read(times[i]);
        if (t < last && series.backwards < 0) series.backwards = series.base + start + i;
        if (!Number.isNaN(t)) last = t;
        if (bulk) times[i] = t;
        else series.times.push(t);
    }
    if (bulk) series.times = takeOver(series.times, times, count);
    columns.forEach((column, q) => {
        const list = series.values[q];
        const aside = series.nonFinite[q];
        const total = series.totals[q];
        for (let i = 0; i < count; i++) {
            const v = column[i];
            if (typeof v === 'number' && Number.isFinite(v)) {
                if (!bulk) list.push(v);
                addToTotal(total, v);
            } else {
                if (typeof v === 'number') aside.set(start + i, v);
                if (bulk) column[i] = null;
                else list.push(null);
            }
        }
        if (bulk) series.values[q] = takeOver(list, column, count);
    });
    return count;
}

/** The newest record held: {time, values: [q] (non-finite ones as numbers)}, or null. */
export function latestRecord(series) {
    const i = series.times.length - 1;
    if (i < 0) return null;
    return { time: series.times[i], values: series.values.map((ys, q) => ys[i] ?? series.nonFinite[q].get(i) ?? null) };
}

/**
 * Whether record i of the series is record j of a series reply: same time, same values
 * (non-finite ones compared as such).
 */
export function sameRecord(series, i, chart, j) {
    const axis = timesOf(chart);
    if (!axis || i >= series.times.length) return false;
    const t = axis.read(axis.times[j]);
    if (!(t === series.times[i] || (Number.isNaN(t) && Number.isNaN(series.times[i])))) return false;
    return QUANTITIES.every((q, k) => {
        const theirs = chart[q.key]?.[j];
        const ours = series.values[k][i] ?? series.nonFinite[k].get(i);
        return Object.is(theirs, ours) || (Number.isNaN(theirs) && Number.isNaN(ours));
    });
}

/** The usual step between the recent records in seconds, or null with fewer than two. */
export function typicalStep(series, recent = 100) {
    const t = series.times;
    const steps = [];
    for (let i = Math.max(1, t.length - recent - 1); i < t.length; i++) {
        const step = t[i] - t[i - 1];
        if (step >= 0) steps.push(step);
    }
    if (!steps.length) return null;
    steps.sort((a, b) => a - b);
    return steps[Math.floor(steps.length / 2)];
}

/**
 * Which way quantity q goes: 1 rising, -1 falling, 0 steady, null without enough records. The
 * latest reading is compared with the mean of the ones before it; a change below the sensor's
 * resolution is steady.
 */
export function trend(series, q, recent = 10) {
    const ys = series.values[q];
    const last = ys.length - 1;
    if (last < 1 || ys[last] === null) return null;
    let sum = 0;
    let count = 0;
    for (let i = last - 1; i >= Math.max(0, last - recent); i--) {
        if (ys[i] !== null) {
            sum += ys[i];
            count += 1;
        }
    }
    if (!count) return null;
    const change = ys[last] - sum / count;
    const step = 10 ** -QUANTITIES[q].decimals;
    if (Math.abs(change) < step) return 0;
    return change > 0 ? 1 : -1;
}
