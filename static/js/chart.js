// The four quantities over time, one panel each, sharing the time axis: a cursor or a zoom on
// one panel moves all of them. Built on uPlot, which draws a million points per panel smoothly.
// The chart follows new data until the user zooms or pans; "Show all" makes it follow again.
// When the sensor's clock went back, time is no longer an axis: the records are drawn in the
// order they came, evenly spaced, and labelled with their own times.

import { formatReading } from './readings.js';
import { QUANTITIES, recordCount, typicalStep } from './series.js';
import { wallStamp } from './time.js';

const PANEL_HEIGHT = 140;
// Above this many records the panels redraw one per task (see inTurns).
const SPLIT_ABOVE = 100000;
const BOTTOM_EXTRA = 26; // the bottom panel also carries the time labels

// Tick steps in seconds: never below a second, which is all a timestamp holds.
const TIME_STEPS = [
    1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
    86400, 172800, 604800, 1209600, 2592000, 7776000, 31536000,
];

// 24-hour time labels, with the date under the first label and wherever the day changes.
function timeLabels(u, splits, axisIdx, space, incr) {
    let lastDay = null;
    return splits.map((seconds, i) => {
        const stamp = wallStamp(seconds);
        const day = stamp.slice(0, 10);
        if (incr >= 86400) return day;
        const time = stamp.slice(11, incr < 60 ? 19 : 16);
        const label = i === 0 || day !== lastDay ? `${time}\n${day}` : time;
        lastDay = day;
        return label;
    });
}

// The same labels for a record-order axis: each split is a record number.
function recordLabels(times) {
    return (u, splits, axisIdx, space, incr) => {
        const seconds = splits.map((i) => times[Math.round(i)]);
        const span = (seconds.at(-1) ?? 0) - (seconds[0] ?? 0);
        return timeLabels(u, seconds, axisIdx, space, Math.abs(span) / Math.max(1, splits.length) < 60 ? 1 : 60);
    };
}

// A flat series (salinity often is) gets a narrow band around its value, not a range from 0.
function valueRange(u, min, max) {
    if (min === null || max === null) return [0, 1];
    if (min === max) {
        const pad = Math.max(Math.abs(min) * 0.02, 0.1);
        return [min - pad, max + pad];
    }
    const pad = (max - min) * 0.08;
    return [min - pad, max + pad];
}

function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function statsOf(total) {
    if (!total.count) return null;
    const { count, latest, min, max, mean } = total;
    return { count, latest, min, max, mean, sd: count > 1 ? Math.sqrt(total.m2 / (count - 1)) : 0 };
}

/** A quantity's value as the tiles show it; non-finite ones by name. */
function formatValue(series, q, i) {
    const v = series.values[q][i];
    if (v !== null && v !== undefined) return formatReading(v, QUANTITIES[q].decimals);
    const special = series.nonFinite[q].get(i);
    return special === undefined ? '–' : Number.isNaN(special) ? 'invalid' : String(special);
}

// The first index of sorted xs whose value is above value (or, with orEqual, at or above it).
function firstIndex(xs, value, orEqual) {
    let lo = 0;
    let hi = xs.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (xs[mid] < value || (!orEqual && xs[mid] === value)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

/** First and last index of the sorted times xs that lie within min to max; [i, i - 1] for none. */
export function indexRange(xs, min, max) {
    return [firstIndex(xs, min, true), firstIndex(xs, max, false) - 1];
}

export class SeriesChart {
    /**
     * root: element that receives the panels. series: the store of series.js.
     * readout: element that shows the values under the cursor.
     */
    constructor(root, series, readout) {
        this.root = root;
        this.series = series;
        this.readout = readout;
        this.plots = [];
        this.live = true;
        this.window = null;
        this.uPlot = null;
        this.failed = false;
        // Record numbers for the x axis while the time runs back somewhere (see byIndex).
        this.indices = [];
        // Seconds a following chart shows (the newest ones), or null for everything.
        this.followSpan = null;
        this.gapSeconds = 10;
        this.byIndex = false;
        root.dataset.axis = 'time';
        // New records the panels have not taken yet, because they fell outside a paused window.
        this.stale = false;
        // The record the keyboard stepped to, or null.
        this.sample = null;
    }

    // Whether the chart follows new data; shown on the element for styling and tests.
    get live() {
        return this._live;
    }

    set live(on) {
        this._live = on;
        this.root.dataset.live = String(on);
    }

    async init() {
        try {
            this.uPlot = (await import('../vendor/uPlot.esm.js')).default;
        } catch {
            this.failed = true;
            this.root.textContent =
                'The chart library is missing: run scripts/setup-browser.sh and reload the page.';
            return;
        }
        this.build();
        new ResizeObserver(() => this.resize()).observe(this.root);
        window
            .matchMedia('(prefers-color-scheme: dark)')
            .addEventListener('change', () => this.rebuild());
        this.root.addEventListener('keydown', (event) => this.onKey(event));
    }

    xs() {
        if (!this.byIndex) return this.series.times;
        const n = recordCount(this.series);
        for (let i = this.indices.length; i < n; i++) this.indices.push(i);
        if (this.indices.length > n) this.indices.length = n;
        return this.indices;
    }

    data(q) {
        return [this.xs(), this.series.values[q]];
    }

    width() {
        return Math.max(240, this.root.clientWidth);
    }

    build() {
        const axisColor = cssVar('--chart-axis');
        const gridColor = cssVar('--chart-grid');
        const font = `12px ${cssVar('--font-ui') || 'system-ui, sans-serif'}`;
        const sync = this.uPlot.sync('qel-series');
        this.root.replaceChildren();
        const last = QUANTITIES.length - 1;
        this.plots = QUANTITIES.map((quantity, q) => {
            const panel = document.createElement('div');
            panel.className = 'chart-panel';
            panel.setAttribute('role', 'img');
            panel.setAttribute('aria-label', `${quantity.label} over time`);
            const title = document.createElement('div');
            title.className = 'chart-panel-title';
            title.innerHTML = `<span class="swatch" style="background: var(${quantity.css})"></span>`;
            title.append(quantity.label);
            panel.append(title);
            this.root.append(panel);
            const plot = new this.uPlot(
                {
                    width: this.width(),
                    height: this.height(q),
                    legend: { show: false },
                    cursor: {
                        sync: { key: sync.key, scales: ['x', null] },
                        drag: { x: true, y: false, setScale: true },
                        points: { size: 7 },
                    },
                    scales: { x: { time: !this.byIndex }, y: { range: valueRange } },
                    // Ticks fall on whole minutes and hours of the sensor's wall clock, not the
                    // browser's zone.
                    tzDate: (ts) => this.uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC'),
                    axes: [
                        {
                            stroke: axisColor,
                            font,
                            size: q === last ? 48 : 6,
                            space: 90,
                            incrs: this.byIndex ? undefined : TIME_STEPS,
                            values:
                                q !== last
                                    ? (u, splits) => splits.map(() => '')
                                    : this.byIndex
                                      ? recordLabels(this.series.times)
                                      : timeLabels,
                            grid: { stroke: gridColor, width: 1 },
                            ticks: { stroke: gridColor, width: 1, size: q === last ? 4 : 0 },
                        },
                        {
                            stroke: axisColor,
                            font,
                            size: 58,
                            grid: { stroke: gridColor, width: 1 },
                            ticks: { stroke: gridColor, width: 1, size: 4 },
                        },
                    ],
                    series: [
                        {},
                        {
                            label: quantity.label,
                            stroke: cssVar(quantity.css),
                            width: 1.6,
                            spanGaps: false,
                            points: {
                                size: 4,
                                fill: cssVar(quantity.css),
                                // A reading alone between gaps has no line: draw its dot.
                                filter: (u, sidx, show) => (show ? null : this.lonePoints(u, q)),
                            },
                            gaps: (u, sidx, idx0, idx1, nullGaps) => this.timeGaps(u, idx0, idx1, nullGaps),
                        },
                    ],
                    hooks: {
                        setScale: [(u, key) => this.onScale(u, key)],
                        setSelect: [() => (this.live = false)],
                        setCursor: [(u) => this.showReadout(u.cursor.idx)],
                        draw: [
                            (u) => this.drawLimits(u, quantity.key),
                            (u) => this.drawEvents(u),
                            (u) => q === last && u.data[0].length && this.onDrawn?.(),
                        ],
                    },
                },
                this.data(q),
                panel,
            );
            plot.given = recordCount(this.series);
            plot.over.addEventListener('dblclick', () => this.showAll());
            plot.over.addEventListener('wheel', (event) => this.onWheel(event, plot), {
                passive: false,
            });
            return plot;
        });
        if (!this.live && this.window) this.applyWindow();
        this.showReadout(null);
    }

    /** Alarm limits to draw, {pH: {low, high}, ...}. */
    setLimits(limits) {
        this.limits = limits;
        this.plots.forEach((p) => p.redraw(false, false));
    }

    // A quantity's limits as dashed lines across its panel.
    drawLimits(u, key) {
        const limits = this.limits?.[key];
        if (!limits) return;
        const { ctx, bbox } = u;
        ctx.save();
        ctx.strokeStyle = cssVar('--bad');
        ctx.lineWidth = 1.5 * devicePixelRatio;
        ctx.setLineDash([6 * devicePixelRatio, 4 * devicePixelRatio]);
        for (const value of [limits.low, limits.high]) {
            if (typeof value !== 'number') continue;
            const y = u.valToPos(value, 'y', true);
            if (y < bbox.top || y > bbox.top + bbox.height) continue;
            ctx.beginPath();
            ctx.moveTo(bbox.left, y);
            ctx.lineTo(bbox.left + bbox.width, y);
            ctx.stroke();
        }
        ctx.restore();
    }

    /** Events to mark, [{record, kind}, ...] in record order. */
    setEvents(events) {
        this.events = events;
        this.plots.forEach((p) => p.redraw(false, false));
    }

    // Where an event goes on the x axis: at the first record after it, or at the latest record
    // when none came after it yet.
    eventX(record) {
        const n = recordCount(this.series);
        if (!n) return null;
        const i = Math.min(Math.max(record, 0), n - 1);
        return this.byIndex ? i : this.series.times[i];
    }

    // Each event as a thin vertical line across the panel: notes solid, the others dashed.
    drawEvents(u) {
        if (!this.events?.length) return;
        const { ctx, bbox } = u;
        const { min, max } = u.scales.x;
        ctx.save();
        ctx.lineWidth = devicePixelRatio;
        for (const event of this.events) {
            const x = this.eventX(event.record);
            if (x === null || Number.isNaN(x) || x < min || x > max) continue;
            const left = Math.round(u.valToPos(x, 'x', true)) + 0.5;
            const note = event.kind === 'note';
            ctx.strokeStyle = cssVar(note ? '--accent' : event.kind === 'health' ? '--warn' : '--muted');
            ctx.setLineDash(note ? [] : [3 * devicePixelRatio, 3 * devicePixelRatio]);
            ctx.beginPath();
            ctx.moveTo(left, bbox.top);
            ctx.lineTo(left, bbox.top + bbox.height);
            ctx.stroke();
        }
        ctx.restore();
    }

    rebuild() {
        if (this.failed || !this.uPlot) return;
        this.plots.forEach((p) => p.destroy());
        this.build();
    }

    height(q) {
        return PANEL_HEIGHT + (q === QUANTITIES.length - 1 ? BOTTOM_EXTRA : 0);
    }

    resize() {
        const width = this.width();
        this.plots.forEach((p, q) => {
            if (p.width !== width) p.setSize({ width, height: this.height(q) });
        });
    }

    // A pause in the records (a stopped scan) shows as a gap, not as a line across it. A pause
    // is a step much longer than the recent steps, and at least 10 seconds.
    measureGapLimit() {
        this.gapSeconds = Math.max(10, (typicalStep(this.series) ?? 0) * 5);
    }

    // Whether records i - 1 and i lie apart: a pause, or the clock going back.
    apart(i) {
        const t = this.series.times;
        const step = t[i] - t[i - 1];
        return step > this.gapSeconds || (this.byIndex && step < 0);
    }

    // The indices i where records i - 1 and i lie apart, found once as records come, so a
    // redraw looks only at these and not at every record in view.
    findBreaks() {
        const n = recordCount(this.series);
        const key = `${this.gapSeconds} ${this.byIndex}`;
        if (key !== this.breaksKey || n < this.breaksUpTo) {
            this.breaks = [];
            this.breaksUpTo = 1;
            this.breaksKey = key;
        }
        for (let i = Math.max(1, this.breaksUpTo); i < n; i++) if (this.apart(i)) this.breaks.push(i);
        this.breaksUpTo = Math.max(1, n);
    }

    // The breaks from index from to index to, both included.
    breaksWithin(from, to) {
        const b = this.breaks ?? [];
        const [first, last] = indexRange(b, from, to);
        return b.slice(first, last + 1);
    }

    timeGaps(u, idx0, idx1, nullGaps) {
        const xs = u.data[0];
        const found = this.breaksWithin(Math.max(idx0, 1), idx1).map((i) => [
            Math.round(u.valToPos(xs[i - 1], 'x', true)) + 1,
            Math.round(u.valToPos(xs[i], 'x', true)) - 1,
        ]);
        if (!found.length) return nullGaps;
        return nullGaps.concat(found).sort((a, b) => a[0] - b[0]);
    }

    // Indices of the visible readings that have no neighbour to draw a line to. Only records
    // beside a break or a missing value can be alone.
    lonePoints(u, q) {
        const ys = this.series.values[q];
        const last = ys.length - 1;
        const [i0, i1] = this.visibleRange(u);
        const candidates = new Set([i0, i1]);
        for (const b of this.breaksWithin(i0, i1 + 1)) candidates.add(b - 1).add(b);
        for (const k of this.series.nonFinite[q].keys()) candidates.add(k - 1).add(k + 1);
        const found = [];
        for (const i of candidates) {
            if (i < i0 || i > i1 || ys[i] === null || ys[i] === undefined) continue;
            const before = i === 0 || ys[i - 1] === null || this.apart(i);
            const after = i === last || ys[i + 1] === null || this.apart(i + 1);
            if (before && after) found.push(i);
        }
        return found.length ? found.sort((a, b) => a - b) : null;
    }

    // First and last record index inside the x range of a panel.
    visibleRange(u) {
        const xs = u.data[0];
        const n = xs.length;
        if (!n) return [0, -1];
        const { min, max } = u.scales.x;
        if (min === null || min === undefined) return [0, n - 1];
        if (this.byIndex) return [Math.max(0, Math.ceil(min)), Math.min(n - 1, Math.floor(max))];
        return indexRange(xs, min, max);
    }

    /** Redraws after records were added or the series was cleared. */
    update() {
        if (!this.uPlot) return;
        const byIndex = this.series.backwards >= 0;
        if (byIndex !== this.byIndex) {
            this.byIndex = byIndex;
            this.root.dataset.axis = byIndex ? 'records' : 'time';
            this.live = true;
            this.window = null;
            this.rebuild();
        }
        this.measureGapLimit();
        this.findBreaks();
        const n = recordCount(this.series);
        if (this.live) {
            this.drawLive();
        } else if (n && this.window && this.window.max < this.xs()[n - 1] && this.plots[0]?.data[0].length) {
            // A paused window that ends before the new records looks the same: leave it be and
            // hand the panels the new records when the window moves.
            this.stale = true;
        } else {
            this.refreshData();
            this.applyWindow();
        }
        this.showReadout(this.sample);
        this.changed();
    }

    // Gives the panels what came since they were last given data, keeping the window.
    refreshData() {
        this.stale = false;
        this.plots.forEach((p, q) => this.give(p, q, false));
    }

    // Hands a panel the records as they stand, remembering how many it was given.
    give(p, q, resetScales) {
        p.setData(this.data(q), resetScales);
        p.given = recordCount(this.series);
    }

    // A panel whose turn a newer round dropped may still hold older records, or older arrays:
    // hand it the current ones before it draws again.
    catchUp(p) {
        const q = this.plots.indexOf(p);
        if (p.given !== recordCount(this.series) || p.data[1] !== this.series.values[q]) {
            this.give(p, q, false);
        }
    }

    onScale(u, key) {
        if (key !== 'x') return;
        this.changed();
        const { min, max } = u.scales.x;
        if (!this.live) this.window = { min, max };
        const differs = (p) => p.scales.x.min !== min || p.scales.x.max !== max;
        const others = this.plots.filter((p) => p !== u && differs(p));
        this.inTurns(
            others.map((p) => () => {
                this.catchUp(p);
                if (differs(p)) p.setScale('x', { min, max });
            }),
        );
    }

    // Runs each job (a panel's redraw) in a task of its own once the series is long, so the
    // page never waits for all four panels at once; a newer round drops what an older one left.
    inTurns(jobs) {
        this.turn = (this.turn ?? 0) + 1;
        if (recordCount(this.series) < SPLIT_ABOVE) {
            jobs.forEach((job) => job());
            return;
        }
        const turn = this.turn;
        const next = (k) => {
            if (k >= jobs.length || turn !== this.turn) return;
            jobs[k]();
            setTimeout(() => next(k + 1), 0);
        };
        // Not even the first in the caller's task: a poll's reply is handled, then drawn.
        setTimeout(() => next(0), 0);
    }

    extent() {
        const t = this.xs();
        if (!t.length) return null;
        return { min: t[0], max: t[t.length - 1] };
    }

    applyWindow() {
        if (!this.window || !this.plots.length) return;
        if (this.stale) this.refreshData();
        this.plots[0].setScale('x', { ...this.window });
    }

    setWindow(min, max) {
        const all = this.extent();
        if (!all || !this.plots.length) return;
        const span = Math.max(max - min, 1);
        if (span >= all.max - all.min) {
            this.showAll();
            return;
        }
        // Keep the window on the data.
        if (min < all.min) [min, max] = [all.min, all.min + span];
        if (max > all.max) [min, max] = [all.max - span, all.max];
        this.live = false;
        this.window = { min, max };
        this.applyWindow();
    }

    /** Shows the times min to max (epoch seconds) exactly as asked, paused; false when it cannot. */
    showRange(min, max) {
        if (!this.plots.length || this.byIndex || !(max > min)) return false;
        this.live = false;
        this.window = { min, max };
        this.applyWindow();
        this.changed();
        return true;
    }

    currentWindow() {
        const x = this.plots[0]?.scales.x;
        return x && x.min !== null ? { min: x.min, max: x.max } : this.extent();
    }

    /** factor < 1 zooms in; at is the point (0..1 across the window) that stays in place. */
    zoom(factor, at = 0.5) {
        const w = this.currentWindow();
        if (!w) return;
        const span = (w.max - w.min) * factor;
        const pivot = w.min + (w.max - w.min) * at;
        this.setWindow(pivot - span * at, pivot - span * at + span);
    }

    /** fraction of the window to move by; negative moves back in time. */
    pan(fraction) {
        const w = this.currentWindow();
        if (!w) return;
        const shift = (w.max - w.min) * fraction;
        this.setWindow(w.min + shift, w.max + shift);
    }

    showAll() {
        this.follow(null);
    }

    /** Follows new data, showing the last span seconds of it, or everything when span is null. */
    follow(span) {
        this.followSpan = span;
        this.live = true;
        this.window = null;
        this.stale = false;
        this.drawLive();
        this.changed();
    }

    // The window a following chart shows: everything, or the last followSpan seconds.
    liveWindow() {
        const all = this.extent();
        if (!all || !this.followSpan || this.byIndex) return null;
        return { min: Math.max(all.min, all.max - this.followSpan), max: all.max };
    }

    drawLive() {
        const window = this.liveWindow();
        this.inTurns(
            this.plots.map((p, q) => () => {
                if (!window) {
                    this.give(p, q, true);
                    return;
                }
                this.give(p, q, false);
                p.setScale('x', window);
            }),
        );
    }

    onWheel(event, plot) {
        if (!event.ctrlKey && !event.shiftKey) return; // plain wheel scrolls the page
        event.preventDefault();
        if (event.shiftKey) {
            const delta = event.deltaX || event.deltaY;
            this.pan(Math.sign(delta) * 0.1);
        } else {
            const at = Math.min(1, Math.max(0, event.offsetX / plot.over.clientWidth));
            this.zoom(event.deltaY < 0 ? 0.8 : 1.25, at);
        }
    }

    // Tells the page once per frame that what the chart shows changed.
    changed() {
        if (this.changePending || !this.onChange) return;
        this.changePending = true;
        requestAnimationFrame(() => {
            this.changePending = false;
            this.onChange();
        });
    }

    /**
     * Per quantity over the records in view: {count, latest, min, max, mean, sd}, finite
     * readings only; null for a quantity with none.
     */
    visibleStats() {
        const u = this.plots[0];
        if (!u) return [];
        const [i0, i1] = this.visibleRange(u);
        // Everything in view: the running figures, without a pass over a million records.
        if (i0 === 0 && i1 === recordCount(this.series) - 1) return this.series.totals.map(statsOf);
        return this.series.values.map((ys) => {
            let count = 0;
            let sum = 0;
            let min = Infinity;
            let max = -Infinity;
            let latest = null;
            for (let i = i0; i <= i1; i++) {
                const v = ys[i];
                if (v === null) continue;
                count += 1;
                sum += v;
                if (v < min) min = v;
                if (v > max) max = v;
                latest = v;
            }
            if (!count) return null;
            const mean = sum / count;
            let squares = 0;
            for (let i = i0; i <= i1; i++) {
                const v = ys[i];
                if (v !== null) squares += (v - mean) * (v - mean);
            }
            return { count, latest, min, max, mean, sd: count > 1 ? Math.sqrt(squares / (count - 1)) : 0 };
        });
    }

    /** Moves the keyboard's sample by step records (from the latest when none is chosen). */
    step(step) {
        const n = recordCount(this.series);
        if (!n) return;
        const from = this.sample ?? n - 1;
        this.sample = Math.min(n - 1, Math.max(0, from + (this.sample === null && step < 0 ? 0 : step)));
        // Keep the chosen sample in view.
        const x = this.xs()[this.sample];
        const w = this.currentWindow();
        if (w && (x < w.min || x > w.max)) {
            const span = w.max - w.min;
            this.setWindow(x - span / 2, x + span / 2);
        }
        const u = this.plots[0];
        if (u) {
            const left = u.valToPos(x, 'x');
            this.plots.forEach((p) => p.setCursor({ left, top: p.valToPos(p.scales.y.min ?? 0, 'y') }));
        }
        this.showReadout(this.sample);
        if (this.announce) this.announce.textContent = this.readout.textContent;
    }

    onKey(event) {
        if (event.shiftKey && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')) {
            event.preventDefault();
            this.step(event.key === 'ArrowLeft' ? -1 : 1);
            return;
        }
        const actions = {
            ArrowLeft: () => this.pan(-0.25),
            ArrowRight: () => this.pan(0.25),
            '+': () => this.zoom(0.5),
            '=': () => this.zoom(0.5),
            '-': () => this.zoom(2),
            Home: () => this.showAll(),
            0: () => this.showAll(),
            End: () => {
                this.sample = null;
                this.step(0);
            },
            Escape: () => {
                this.sample = null;
                this.showReadout(null);
            },
        };
        const action = actions[event.key];
        if (!action || event.altKey || event.ctrlKey || event.metaKey) return;
        event.preventDefault();
        action();
    }

    showReadout(idx) {
        if (!this.readout) return;
        const n = recordCount(this.series);
        if (!n) {
            this.readout.textContent = '';
            return;
        }
        const i = idx === null || idx === undefined ? n - 1 : idx;
        const t = this.series.times[i];
        const when = Number.isNaN(t) ? '' : `${wallStamp(t)} (sensor's clock)`;
        const parts = QUANTITIES.map((q, k) => `${q.label} ${formatValue(this.series, k, i)}`);
        const which = idx === null || idx === undefined ? 'Latest' : `Record ${(i + 1).toLocaleString('en')} of ${n.toLocaleString('en')}, at`;
        this.readout.textContent = `${which} ${when} · ${parts.join(' · ')}`;
    }
}
