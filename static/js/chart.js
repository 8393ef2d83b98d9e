// The four quantities over time, one panel each, sharing the time axis: a cursor or a zoom on
// one panel moves all of them. Built on uPlot. The chart draws a window of the run sized to its
// width in pixels (view.js): from the newest records the page holds when they cover the window
// with few records per pixel, else from a view the service makes of any stretch of the run,
// however long (getChartView). The chart follows new data until the user zooms or pans; "Show
// all" makes it follow again. When the sensor's clock went back, time is no longer an axis: the
// records are drawn in the order they came, evenly spaced, and labelled with their own times.

import { api, describeError } from './api.js';
import { dismiss, notify } from './notices.js';
import { localNumber } from './locale.js';
import { formatReading } from './readings.js';
import { firstTime, heldCount, QUANTITIES, recordCount, typicalStep } from './series.js';
import { parseTimestamp, wallStamp } from './time.js';
import { nameWithUnit } from './units.js';
import { appendToDrawing, RAW_PER_COLUMN, recordsDrawing, timeNear, viewDrawing } from './view.js';

const PANEL_HEIGHT = 140;
// The most pixel columns a view is asked for.
const MAX_COLUMNS = 10000;
// Wheel and drag steps come in bursts: the view of their window is asked for once they pause.
const GESTURE_WAIT_MS = 40;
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

// The same labels for a record-order axis: each split is a record position.
function recordLabels(timeAt) {
    return (u, splits, axisIdx, space, incr) => {
        const seconds = splits.map((i) => timeAt(Math.round(i)));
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

// A reading as the tiles show it; non-finite ones by name.
function formatValue(v, special, q) {
    if (v !== null && v !== undefined) return localNumber(formatReading(v, QUANTITIES[q].decimals));
    return special === undefined ? '–' : Number.isNaN(special) ? 'invalid' : String(special);
}

// A held record's readings, with the non-finite ones put back: one array per quantity.
function heldColumns(series, i0, i1) {
    return series.values.map((ys, q) => {
        const column = ys.slice(i0, i1 + 1);
        for (const [i, v] of series.nonFinite[q]) if (i >= i0 && i <= i1) column[i - i0] = v;
        return column;
    });
}

// An event line's label: a note's own words, shortened, or the kind of event by its name.
function eventLabel(event, kindName) {
    if (event.kind !== 'note') return kindName(event.kind);
    const words = [...(event.text ?? '')];
    return words.length > 24 ? `${words.slice(0, 23).join('')}…` : words.join('');
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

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
        // Seconds a following chart shows (the newest ones), or null for everything.
        this.followSpan = null;
        this.byIndex = false;
        root.dataset.axis = 'time';
        // What the panels show (a drawing of view.js) and the window it was made for.
        this.drawing = null;
        // Each window asked for gets a number; a drawing of an older one is dropped.
        this.drawToken = 0;
        // The view asked for next, while one is on its way (one at a time: the service is busy).
        this.viewWanted = null;
        this.viewBusy = false;
        this.drawnWaiters = [];
        root.dataset.drawing = 'none';
        // The record the keyboard stepped to (its position in the run), or null.
        this.sample = null;
        // How events are named on their lines and on hovering one: the events panel's words.
        this.eventKindName = (kind) => kind;
        this.describeEvent = (event) => `${event.kind}: ${event.text}`;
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

    panelData(q) {
        const d = this.drawing;
        return d ? [d.xs[q], d.ys[q]] : [[], []];
    }

    width() {
        return Math.max(240, this.root.clientWidth);
    }

    // The pixel columns of the plotting area, which a view is made for.
    columns() {
        const p = this.plots[0];
        const wide = p?.bbox?.width > 0 ? p.bbox.width : this.width() * devicePixelRatio;
        return clamp(Math.round(wide), 1, MAX_COLUMNS);
    }

    build() {
        const axisColor = cssVar('--chart-axis');
        const gridColor = cssVar('--chart-grid');
        const font = `12px ${cssVar('--font-ui') || 'system-ui, sans-serif'}`;
        const sync = this.uPlot.sync('qel-series');
        this.root.replaceChildren();
        const last = QUANTITIES.length - 1;
        // The panels' first scales are uPlot's own, not a window asked for.
        this.building = true;
        this.plots = QUANTITIES.map((quantity, q) => {
            const panel = document.createElement('div');
            panel.className = 'chart-panel';
            panel.setAttribute('role', 'img');
            panel.setAttribute('aria-label', `${quantity.label} over time`);
            const title = document.createElement('div');
            title.className = 'chart-panel-title';
            title.innerHTML = `<span class="swatch" style="background: var(${quantity.css})"></span>`;
            title.append(nameWithUnit(quantity.label, quantity.key));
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
                                      ? recordLabels((i) => this.timeAtPosition(i))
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
                            // A break in the drawing (null) is a pause in the records.
                            spanGaps: false,
                            points: {
                                size: 4,
                                fill: cssVar(quantity.css),
                                // A reading alone between breaks has no line: draw its dot.
                                filter: (u, sidx, show) => (show ? null : (this.drawing?.lone[q] ?? null)),
                            },
                        },
                    ],
                    hooks: {
                        setScale: [(u, key) => this.onScale(u, key)],
                        setSelect: [() => (this.live = false)],
                        setCursor: [(u) => this.onCursor(u)],
                        draw: [
                            (u) => this.drawLimits(u, quantity.key),
                            (u) => this.drawEvents(u, q === 0),
                            (u) => q === last && u.data[0].length && this.onDrawn?.(),
                        ],
                    },
                },
                this.panelData(q),
                panel,
            );
            plot.over.addEventListener('dblclick', () => this.showAll());
            plot.over.addEventListener('wheel', (event) => this.onWheel(event, plot), {
                passive: false,
            });
            return plot;
        });
        this.building = false;
        if (this.drawing && this.shownWindow) this.show(this.drawing, this.shownWindow);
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

    /** Events to mark, [{record, kind, time}, ...] in record order. */
    setEvents(events) {
        this.events = events;
        this.plots.forEach((p) => p.redraw(false, false));
    }

    // Where an event goes on the x axis: at the first record after it, or at the latest record
    // when none came after it yet. A record older than those the page holds is placed by the
    // event's own time.
    eventX(event) {
        const n = recordCount(this.series);
        if (!n) return null;
        const i = clamp(event.record, 0, n - 1);
        if (this.byIndex) return i;
        const record = this.recordAt(i);
        return record ? record.time : parseTimestamp(event.time);
    }

    // Each event as a thin vertical line across the panel, notes solid, the others dashed; on the
    // top panel (labels) each line is named where its name has room, notes first.
    drawEvents(u, labels) {
        if (!this.events?.length) return;
        const { ctx, bbox } = u;
        const { min, max } = u.scales.x;
        const dpr = devicePixelRatio;
        ctx.save();
        ctx.lineWidth = dpr;
        const lines = [];
        for (const event of this.events) {
            const x = this.eventX(event);
            if (x === null || Number.isNaN(x) || x < min || x > max) continue;
            const left = Math.round(u.valToPos(x, 'x', true)) + 0.5;
            const note = event.kind === 'note';
            const color = cssVar(note ? '--accent' : event.kind === 'health' ? '--warn' : '--muted');
            ctx.strokeStyle = color;
            ctx.setLineDash(note ? [] : [3 * dpr, 3 * dpr]);
            ctx.beginPath();
            ctx.moveTo(left, bbox.top);
            ctx.lineTo(left, bbox.top + bbox.height);
            ctx.stroke();
            lines.push({ event, left, color, note });
        }
        if (labels) this.drawEventLabels(u, lines);
        ctx.restore();
    }

    // Names the lines, the notes' first, each where it overlaps no name drawn already: right of
    // its line, or left of it at the panel's right edge.
    drawEventLabels(u, lines) {
        const { ctx, bbox } = u;
        const dpr = devicePixelRatio;
        ctx.font = `${11 * dpr}px ${cssVar('--font-ui') || 'system-ui, sans-serif'}`;
        ctx.textBaseline = 'top';
        ctx.textAlign = 'left';
        const taken = [];
        // The labels drawn, for the browser tests.
        this.labelsDrawn = [];
        for (const { event, left, color } of [...lines.filter((l) => l.note), ...lines.filter((l) => !l.note)]) {
            const text = eventLabel(event, this.eventKindName);
            const width = ctx.measureText(text).width + 6 * dpr;
            const at = left + width > bbox.left + bbox.width ? left - width : left;
            if (taken.some(([a, b]) => at < b && at + width > a)) continue;
            taken.push([at - 2 * dpr, at + width + 2 * dpr]);
            ctx.fillStyle = cssVar('--surface');
            ctx.fillRect(at + dpr, bbox.top + dpr, width - 2 * dpr, 14 * dpr);
            ctx.fillStyle = color;
            ctx.fillText(text, at + 3 * dpr, bbox.top + 2 * dpr);
            this.labelsDrawn.push(text);
        }
    }

    // The event whose line is within a few pixels of the cursor on panel u, or null.
    eventAtCursor(u) {
        const left = u.cursor.left;
        if (!this.events?.length || !(left >= 0)) return null;
        let best = null;
        let distance = 5;
        for (const event of this.events) {
            const x = this.eventX(event);
            if (x === null || Number.isNaN(x)) continue;
            // A note wins over another event on the same spot.
            const d = Math.abs(u.valToPos(x, 'x') - left) - (event.kind === 'note' ? 0.5 : 0);
            if (d <= distance) [best, distance] = [event, d];
        }
        return best;
    }

    rebuild() {
        if (this.failed || !this.uPlot) return;
        this.plots.forEach((p) => p.destroy());
        this.build();
    }

    height(q) {
        return PANEL_HEIGHT + (q === QUANTITIES.length - 1 ? BOTTOM_EXTRA : 0);
    }

    // Gives the panels the chart's width; whether it changed. At once, so the pixel columns a
    // view is asked for next are the new ones.
    fitWidth() {
        const width = this.width();
        let changed = false;
        this.plots.forEach((p, q) => {
            if (p.width === width) return;
            p.batch(() => p.setSize({ width, height: this.height(q) }));
            changed = true;
        });
        return changed;
    }

    resize() {
        // A view is made for a width: a new one for the new width.
        const w = this.currentWindow();
        if (this.fitWidth() && w && this.drawing) this.requestDrawing(w, { wait: GESTURE_WAIT_MS, live: this.live });
    }

    // The record a held index stands for on the x axis.
    heldX(i) {
        return this.byIndex ? this.series.base + i : this.series.times[i];
    }

    // The held records within min to max ([i0, i1], i1 < i0 for none), or null when records
    // older than those held may lie within it.
    heldRange(min, max) {
        const s = this.series;
        const n = heldCount(s);
        if (!n) return null;
        if (this.byIndex) {
            if (s.base > 0 && min < s.base) return null;
            return [Math.max(0, Math.ceil(min) - s.base), Math.min(n - 1, Math.floor(max) - s.base)];
        }
        if (s.base > 0 && !(min >= s.times[0])) return null;
        return indexRange(s.times, min, max);
    }

    // The drawing of a window from the held records, or null when they do not cover it or hold
    // more records than a view would send (a view draws those per pixel column).
    heldDrawing(window, width) {
        const range = this.heldRange(window.min, window.max);
        if (!range) return null;
        const [i0, i1] = range;
        if (i1 - i0 + 1 >= RAW_PER_COLUMN * width) return null;
        const s = this.series;
        const d = recordsDrawing({
            times: s.times.slice(i0, i1 + 1),
            columns: heldColumns(s, i0, i1),
            first: s.base + i0,
            byIndex: this.byIndex,
        });
        d.source = 'held';
        return d;
    }

    // Adds the held records that came after a view of the latest ones to its drawing.
    appendHeld(d) {
        const s = this.series;
        const i0 = d.upTo - s.base;
        const i1 = heldCount(s) - 1;
        if (i1 < i0) return;
        appendToDrawing(d, {
            times: s.times.slice(i0, i1 + 1),
            columns: heldColumns(s, i0, i1),
            first: d.upTo,
            byIndex: this.byIndex,
            gapSeconds: Math.max(10, 3 * (typicalStep(s) ?? 0)),
        });
        d.upTo = recordCount(s);
    }

    /**
     * Draws a window ({min, max} on the x axis): at once from the held records when they cover
     * it, else from a view of the service, asked for after wait ms (a burst of gestures asks
     * once). Meanwhile the drawing shown stays, moved to the new window. live: the window
     * follows the latest records, which new ones are added to as they come.
     */
    requestDrawing(window, { wait = 0, live = false, except = null } = {}) {
        if (!window || !this.plots.length) return;
        this.fitWidth();
        if (!(window.max > window.min)) window = { min: window.min - 1, max: window.max + 1 };
        const width = this.columns();
        const token = ++this.drawToken;
        this.asked = window;
        this.setScales(window, except);
        const held = this.heldDrawing(window, width);
        if (held) {
            this.finishDrawing(held, window, token);
            return;
        }
        const d = this.drawing;
        const n = recordCount(this.series);
        // New records on a view of the latest ones are added as they are until they would fill
        // a column, then a fresh view is asked for.
        if (
            live &&
            d?.source === 'view' &&
            d.follow === this.followSpan &&
            d.width === width &&
            d.upTo >= this.series.base &&
            n - d.upTo < Math.max(1, d.count / width)
        ) {
            this.appendHeld(d);
            this.finishDrawing(d, window, token);
            return;
        }
        this.root.dataset.drawing = 'pending';
        clearTimeout(this.viewTimer);
        const job = { window, width, token, live, follow: this.followSpan };
        if (wait > 0) this.viewTimer = setTimeout(() => this.fetchView(job), wait);
        else this.fetchView(job);
    }

    // Asks for the views wanted, one at a time; a reply for a window no longer wanted is dropped.
    async fetchView(job) {
        this.viewWanted = job;
        if (this.viewBusy) return;
        this.viewBusy = true;
        try {
            while (this.viewWanted) {
                const { window, width, token, live, follow } = this.viewWanted;
                this.viewWanted = null;
                if (token !== this.drawToken) continue;
                const upTo = recordCount(this.series);
                let reply;
                try {
                    reply = await api.view({ ...this.viewRange(window), width, axis: this.byIndex ? 'record' : 'time' });
                    dismiss('chart-view');
                } catch (error) {
                    this.viewFailed(error);
                    continue;
                }
                if (token !== this.drawToken || this.viewWanted) continue;
                const d = viewDrawing(reply);
                Object.assign(d, { source: 'view', live, follow, width, upTo });
                if (live) this.appendHeld(d);
                this.finishDrawing(d, window, token);
            }
        } finally {
            this.viewBusy = false;
        }
    }

    viewRange({ min, max }) {
        if (!this.byIndex) return { from: Number(min.toFixed(3)), to: Number(max.toFixed(3)) };
        const from = Math.max(0, Math.floor(min));
        return { from, to: Math.max(from, Math.ceil(max)) };
    }

    viewFailed(error) {
        // The service says the clock went back in this run before the records the page holds.
        if (error?.status === 400 && /axis=record/.test(error.message) && !this.byIndex) {
            this.series.unordered = true;
            this.update();
            return;
        }
        // A lost service is the page's to tell.
        if (error?.kind !== 'network') {
            notify(describeError('Drawing the chart', error), { kind: 'error', key: 'chart-view' });
        }
    }

    finishDrawing(d, window, token) {
        if (token !== this.drawToken) return;
        this.show(d, window);
        this.root.dataset.drawing = 'done';
        const waiters = this.drawnWaiters;
        this.drawnWaiters = [];
        waiters.forEach((resolve) => resolve(d));
    }

    /** Resolves with the drawing once the window last asked for is drawn. */
    whenDrawn() {
        if (this.root.dataset.drawing !== 'pending') return Promise.resolve(this.drawing);
        return new Promise((resolve) => this.drawnWaiters.push(resolve));
    }

    // Hands each panel its points of a drawing and the window.
    show(d, window) {
        this.drawing = d;
        this.shownWindow = window;
        this.applying = true;
        try {
            // At once, not at uPlot's next microtask, so the panels' hooks know it is ours.
            this.plots.forEach((p, q) =>
                p.batch(() => {
                    p.setData(this.panelData(q), false);
                    p.setScale('x', { ...window });
                }),
            );
        } finally {
            this.applying = false;
        }
        this.changed(true);
    }

    // Moves every panel (but except) to a window; the drawings are the caller's.
    setScales({ min, max }, except = null) {
        this.applying = true;
        try {
            for (const p of this.plots) if (p !== except) p.batch(() => p.setScale('x', { min, max }));
        } finally {
            this.applying = false;
        }
    }

    /** Redraws after records were added or the series was cleared. */
    update() {
        if (!this.uPlot) return;
        const byIndex = this.series.backwards >= 0 || this.series.unordered;
        if (byIndex !== this.byIndex) {
            this.byIndex = byIndex;
            this.root.dataset.axis = byIndex ? 'records' : 'time';
            this.live = true;
            this.window = null;
            this.drawing = null;
            this.rebuild();
        }
        if (!heldCount(this.series)) {
            // Nothing to draw: a new run, or none yet.
            this.drawToken += 1;
            this.drawing = null;
            this.shownWindow = null;
            this.sample = null;
            this.plots.forEach((p, q) => p.setData(this.panelData(q)));
            this.root.dataset.drawing = 'none';
        } else if (this.live) {
            this.requestDrawing(this.followWindow(), { live: true });
        } else if (this.drawing?.source === 'held' && this.window) {
            // A paused window the held records draw may take new ones; a view's stays as it is.
            this.requestDrawing(this.window);
        }
        this.showReadout(this.sample);
        this.changed();
    }

    onScale(u, key) {
        if (key !== 'x') return;
        this.changed();
        if (this.applying || this.building) return;
        // A drag on one panel, or uPlot's own reset: the others follow, and the window is drawn.
        const { min, max } = u.scales.x;
        if (min === null || min === undefined) return;
        const asked = this.asked;
        if (asked && Math.abs(asked.min - min) < 1e-6 && Math.abs(asked.max - max) < 1e-6) return;
        if (!this.live) this.window = { min, max };
        this.requestDrawing({ min, max }, { wait: GESTURE_WAIT_MS, live: this.live, except: u });
    }

    /** The run's first and last record on the x axis, or null without records. */
    extent() {
        const s = this.series;
        const n = heldCount(s);
        if (!n) return null;
        if (this.byIndex) return { min: 0, max: recordCount(s) - 1 };
        const first = firstTime(s);
        return { min: Number.isNaN(first) ? s.times[0] : first, max: s.times[n - 1] };
    }

    setWindow(min, max, wait = 0) {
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
        this.requestDrawing(this.window, { wait });
    }

    /** Shows the times min to max (epoch seconds) exactly as asked, paused; false when it cannot. */
    showRange(min, max) {
        if (!this.plots.length || this.byIndex || !(max > min) || !heldCount(this.series)) return false;
        this.live = false;
        this.window = { min, max };
        this.requestDrawing(this.window);
        this.changed();
        return true;
    }

    currentWindow() {
        const x = this.plots[0]?.scales.x;
        return x && x.min !== null && x.min !== undefined ? { min: x.min, max: x.max } : this.extent();
    }

    /** factor < 1 zooms in; at is the point (0..1 across the window) that stays in place. */
    zoom(factor, at = 0.5, wait = 0) {
        const w = this.currentWindow();
        if (!w) return;
        const span = (w.max - w.min) * factor;
        const pivot = w.min + (w.max - w.min) * at;
        this.setWindow(pivot - span * at, pivot - span * at + span, wait);
    }

    /** fraction of the window to move by; negative moves back in time. */
    pan(fraction, wait = 0) {
        const w = this.currentWindow();
        if (!w) return;
        const shift = (w.max - w.min) * fraction;
        this.setWindow(w.min + shift, w.max + shift, wait);
    }

    showAll() {
        this.follow(null);
    }

    /** Follows new data, showing the last span seconds of it, or everything when span is null. */
    follow(span) {
        this.followSpan = span;
        this.live = true;
        this.window = null;
        this.requestDrawing(this.followWindow(), { live: true });
        this.changed();
    }

    // The window a following chart shows of the newest records, or null when it shows all.
    liveWindow() {
        const all = this.extent();
        if (!all || !this.followSpan || this.byIndex) return null;
        return { min: Math.max(all.min, all.max - this.followSpan), max: all.max };
    }

    followWindow() {
        return this.liveWindow() ?? this.extent();
    }

    onWheel(event, plot) {
        if (!event.ctrlKey && !event.shiftKey) return; // plain wheel scrolls the page
        event.preventDefault();
        if (event.shiftKey) {
            const delta = event.deltaX || event.deltaY;
            this.pan(Math.sign(delta) * 0.1, GESTURE_WAIT_MS);
        } else {
            const at = Math.min(1, Math.max(0, event.offsetX / plot.over.clientWidth));
            this.zoom(event.deltaY < 0 ? 0.8 : 1.25, at, GESTURE_WAIT_MS);
        }
    }

    // Tells the page once per frame that what the chart shows changed; at once (now) when a
    // drawing was made, so its figures show with the records that made it.
    changed(now = false) {
        if (!this.onChange) return;
        if (now) {
            this.onChange();
            return;
        }
        if (this.changePending) return;
        this.changePending = true;
        requestAnimationFrame(() => {
            this.changePending = false;
            this.onChange();
        });
    }

    /**
     * Per quantity over the records of the window drawn: {count, latest, min, max, mean, sd},
     * finite readings only (a view's figures are the service's, exact); null for a quantity
     * with none.
     */
    visibleStats() {
        return this.drawing?.stats ?? [];
    }

    /** The run positions [first, last] of the records in the window drawn, or null for none. */
    drawnPositions() {
        const d = this.drawing;
        return d && d.count > 0 ? [d.first, d.first + d.count - 1] : null;
    }

    /**
     * A record the page can read: {time, value(q)} from the held records or the records a view
     * sent, or null.
     */
    recordAt(position) {
        const s = this.series;
        const i = position - s.base;
        if (i >= 0 && i < heldCount(s)) {
            return {
                time: s.times[i],
                value: (q) => formatValue(s.values[q][i], s.nonFinite[q].get(i), q),
            };
        }
        const d = this.drawing;
        const k = d?.positions ? d.positions[0].indexOf(position) : -1;
        if (k < 0) return null;
        return { time: d.times[0][k], value: (q) => this.drawnValue(q, k) };
    }

    drawnValue(q, k) {
        const d = this.drawing;
        return formatValue(d?.ys[q]?.[k], d?.special[q].get(k), q);
    }

    // The time at a record position, for the labels of a record axis.
    timeAtPosition(position) {
        const record = this.recordAt(position);
        if (record) return record.time;
        return this.drawing ? timeNear(this.drawing, position) : NaN;
    }

    /** Moves the keyboard's sample by step records (from the latest when none is chosen). */
    step(step) {
        const n = recordCount(this.series);
        if (!heldCount(this.series)) return;
        const from = this.sample ?? n - 1;
        let next = clamp(from + (this.sample === null && step < 0 ? 0 : step), 0, n - 1);
        // Records older than those the page can read are the service's.
        if (!this.recordAt(next)) next = this.recordAt(from) ? from : n - 1;
        this.sample = next;
        // Keep the chosen sample in view.
        const x = this.byIndex ? next : this.recordAt(next).time;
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

    // The readings under the cursor, each panel's drawn point nearest to it; with a view of many
    // records per pixel those are the column's first, lowest, highest or last reading.
    onCursor(u) {
        const idx = u.cursor.idx;
        const d = this.drawing;
        const q0 = this.plots.indexOf(u);
        const time = idx === null || idx === undefined || !d ? null : d.times[q0]?.[idx];
        // On an event's line its words, not the record's.
        const event = this.readout ? this.eventAtCursor(u) : null;
        if (event) {
            this.readout.textContent = this.describeEvent(event);
            this.readout.dataset.event = event.kind;
            return;
        }
        delete this.readout?.dataset.event;
        if (time === null || time === undefined || !this.readout) {
            this.showReadout(this.sample);
            return;
        }
        const n = recordCount(this.series);
        const position = d.positions?.[q0][idx];
        const when = Number.isNaN(time) ? '' : `${wallStamp(time)} (sensor's clock)`;
        const parts = QUANTITIES.map((q, k) => {
            const i = this.plots[k]?.cursor.idx;
            return `${q.label} ${i === null || i === undefined ? '–' : this.drawnValue(k, i)}`;
        });
        const which =
            position === null || position === undefined
                ? 'At'
                : `Record ${(position + 1).toLocaleString()} of ${n.toLocaleString()}, at`;
        this.readout.textContent = `${which} ${when} · ${parts.join(' · ')}`;
    }

    showReadout(position) {
        if (!this.readout) return;
        const n = recordCount(this.series);
        if (!heldCount(this.series)) {
            this.readout.textContent = '';
            return;
        }
        const latest = position === null || position === undefined;
        const i = latest ? n - 1 : position;
        const record = this.recordAt(i) ?? this.recordAt(n - 1);
        const t = record.time;
        const when = Number.isNaN(t) ? '' : `${wallStamp(t)} (sensor's clock)`;
        const parts = QUANTITIES.map((q, k) => `${q.label} ${record.value(k)}`);
        const which = latest ? 'Latest' : `Record ${(i + 1).toLocaleString()} of ${n.toLocaleString()}, at`;
        this.readout.textContent = `${which} ${when} · ${parts.join(' · ')}`;
    }
}
