// What the chart draws of a window: points per panel, made either from records (those the page
// holds, or a view of few records per pixel) or from a view's pixel columns, whose first, lowest,
// highest and last reading per column are drawn in the order they came (M4), so the line is
// exact at every pixel however many records the window holds. A break in a line is a null point.

import { QUANTITIES } from './series.js';

// With fewer records than this per pixel column a view sends the records themselves.
export const RAW_PER_COLUMN = 4;

const isFinite = (v) => typeof v === 'number' && Number.isFinite(v);

/**
 * A drawing: {raw, first, count, xs: [q][], ys: [q][], times: [q][] (the sensor-clock time of
 * each point), positions: [q][] or null (each point's record position, raw only), special:
 * [q] Map(point → non-finite reading), lone: [q] points to mark as dots, stats: [q] figures}.
 */
function emptyDrawing(raw, first, count) {
    const lists = () => QUANTITIES.map(() => []);
    return {
        raw,
        first,
        count,
        xs: lists(),
        ys: lists(),
        times: lists(),
        positions: raw ? lists() : null,
        special: QUANTITIES.map(() => new Map()),
        lone: [],
        stats: [],
    };
}

function pushPoint(d, q, x, y, time, position) {
    d.xs[q].push(x);
    d.times[q].push(time);
    d.positions?.[q].push(position);
    if (isFinite(y)) {
        d.ys[q].push(y);
    } else {
        if (typeof y === 'number') d.special[q].set(d.ys[q].length, y);
        d.ys[q].push(null);
    }
}

function pushBreak(d, q, x) {
    const ys = d.ys[q];
    if (!ys.length || ys[ys.length - 1] === null) return;
    pushPoint(d, q, x, null, null, null);
}

// Points that no line reaches: a run of readings between breaks that all stand at one x.
function lonePoints(xs, ys) {
    const lone = [];
    let start = -1;
    for (let i = 0; i <= ys.length; i++) {
        const present = i < ys.length && ys[i] !== null;
        if (present && start < 0) start = i;
        if (!present && start >= 0) {
            if (xs[i - 1] === xs[start]) lone.push(start);
            start = -1;
        }
    }
    return lone.length ? lone : null;
}

function finish(d) {
    d.lone = QUANTITIES.map((_, q) => lonePoints(d.xs[q], d.ys[q]));
    return d;
}

/** The median of the non-negative steps between consecutive times; 0 with fewer than two. */
export function medianStep(times) {
    const steps = [];
    for (let i = 1; i < times.length; i++) {
        const step = times[i] - times[i - 1];
        if (step >= 0) steps.push(step);
    }
    if (!steps.length) return 0;
    const sorted = Float64Array.from(steps).sort();
    return sorted[sorted.length >> 1];
}

/** Figures of readings, finite ones only: {count, min, max, mean, sd, latest}, or null. */
function figuresOf(column) {
    let count = 0;
    let mean = 0;
    let m2 = 0;
    let min = Infinity;
    let max = -Infinity;
    let latest = null;
    for (const v of column) {
        if (!isFinite(v)) continue;
        count += 1;
        const delta = v - mean;
        mean += delta / count;
        m2 += delta * (v - mean);
        if (v < min) min = v;
        if (v > max) max = v;
        latest = v;
    }
    if (!count) return null;
    return { count, min, max, mean, sd: count > 1 ? Math.sqrt(m2 / (count - 1)) : 0, latest };
}

// A view's figures of a quantity with the window's latest reading beside them.
export function viewFigures(stats, latest) {
    if (!stats || !(stats.count > 0)) return null;
    const { count, min, max, mean } = stats;
    return { count, min, max, mean, sd: count > 1 && isFinite(stats.sd) ? stats.sd : 0, latest };
}

/**
 * A drawing of records: times (sensor-clock seconds), columns (one array of readings per
 * quantity, non-finite ones as numbers), first (the first record's position). byIndex: x is the
 * record position. The line breaks where consecutive records lie more than three times the
 * median step apart (a pause in the records), and where the clock went back.
 */
export function recordsDrawing({ times, columns, first, byIndex = false, stats = null }) {
    const n = times.length;
    const d = emptyDrawing(true, first, n);
    const limit = Math.max(1, 3 * medianStep(times));
    for (let i = 0; i < n; i++) {
        const x = byIndex ? first + i : times[i];
        if (i > 0) {
            const step = times[i] - times[i - 1];
            if (step > limit || (byIndex && step < 0)) {
                const before = byIndex ? first + i - 1 : times[i - 1];
                QUANTITIES.forEach((_, q) => pushBreak(d, q, (before + x) / 2));
            }
        }
        QUANTITIES.forEach((_, q) => pushPoint(d, q, x, columns[q][i], times[i], first + i));
    }
    d.stats = QUANTITIES.map((quantity, q) => {
        if (!stats) return figuresOf(columns[q]);
        let latest = null;
        for (let i = n - 1; i >= 0 && latest === null; i--) if (isFinite(columns[q][i])) latest = columns[q][i];
        return viewFigures(stats[quantity.key], latest);
    });
    return finish(d);
}

/**
 * The drawing of a getChartView reply: its records when it sent them ("raw"), else per column
 * the first, lowest, highest and last reading at their own times (for a record axis, spread over
 * the column's positions in the order they came); an empty column breaks the line.
 */
export function viewDrawing(reply) {
    const byIndex = reply.axis === 'record';
    if (reply.raw) {
        return recordsDrawing({
            times: reply.Time,
            columns: QUANTITIES.map((q) => reply[q.key]),
            first: reply.first,
            byIndex,
            stats: reply.stats,
        });
    }
    const { from, to, width, columns } = reply;
    const step = (to - from) / width;
    const d = emptyDrawing(false, reply.first, reply.count);
    QUANTITIES.forEach((quantity, q) => {
        const c = columns[quantity.key];
        let latest = null;
        for (let j = 0; j < width; j++) {
            const start = from + j * step;
            if (!columns.count[j] || !isFinite(c.min[j])) {
                pushBreak(d, q, start + step / 2);
                continue;
            }
            const lowFirst = c.min_time[j] <= c.max_time[j];
            const points = [
                [columns.first_time[j], c.first[j]],
                lowFirst ? [c.min_time[j], c.min[j]] : [c.max_time[j], c.max[j]],
                lowFirst ? [c.max_time[j], c.max[j]] : [c.min_time[j], c.min[j]],
                [columns.last_time[j], c.last[j]],
            ].filter(([, y]) => isFinite(y));
            // A record axis has no positions of the extremes: they go between the column's ends.
            const firstAt = Math.ceil(start);
            const lastAt = Math.max(firstAt, Math.ceil(start + step) - 1);
            points.forEach(([time, y], k) => {
                const x = byIndex ? firstAt + ((lastAt - firstAt) * k) / Math.max(1, points.length - 1) : time;
                pushPoint(d, q, x, y, time, null);
            });
            latest = points[points.length - 1][1];
        }
        d.stats[q] = viewFigures(reply.stats?.[quantity.key], latest);
    });
    return finish(d);
}

/** Adds records after a drawing's end (new ones while the chart follows), as they are. */
export function appendToDrawing(d, { times, columns, first, byIndex = false, gapSeconds = Infinity }) {
    for (let i = 0; i < times.length; i++) {
        const x = byIndex ? first + i : times[i];
        QUANTITIES.forEach((_, q) => {
            const last = d.times[q].findLast((t) => t !== null);
            if (last !== undefined && (times[i] - last > gapSeconds || (byIndex && times[i] < last))) {
                pushBreak(d, q, (d.xs[q][d.xs[q].length - 1] + x) / 2);
            }
            pushPoint(d, q, x, columns[q][i], times[i], first + i);
        });
    }
    d.count += times.length;
    return finish(d);
}

/** The time of the drawn point nearest to x on a panel's points, or NaN without points. */
export function timeNear(d, x) {
    const xs = d.xs[0];
    const times = d.times[0];
    let lo = 0;
    let hi = xs.length - 1;
    if (hi < 0) return NaN;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (xs[mid] < x) lo = mid + 1;
        else hi = mid;
    }
    for (let k = 0; k < xs.length; k++) {
        for (const i of [lo - k, lo + k]) if (i >= 0 && i < xs.length && times[i] !== null) return times[i];
    }
    return NaN;
}
