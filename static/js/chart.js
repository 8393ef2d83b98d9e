// The four quantities over time, one panel each, sharing the time axis: a cursor or a zoom on
// one panel moves all of them. Built on uPlot, which draws a million points per panel smoothly.
// The chart follows new data until the user zooms or pans; "Show all" makes it follow again.

import { QUANTITIES, recordCount } from './series.js';
import { localDateInput, localStamp } from './time.js';

const PANEL_HEIGHT = 140;
const BOTTOM_EXTRA = 26; // the bottom panel also carries the time labels

function pad2(n) {
    return String(n).padStart(2, '0');
}

// Tick steps in seconds: never below a second, which is all a timestamp holds.
const TIME_STEPS = [
    1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
    86400, 172800, 604800, 1209600, 2592000, 7776000, 31536000,
];

// 24-hour time labels, with the date under the first label and wherever the day changes.
function timeLabels(u, splits, axisIdx, space, incr) {
    let lastDay = null;
    return splits.map((seconds, i) => {
        const d = new Date(seconds * 1000);
        const day = localDateInput(d);
        if (incr >= 86400) return day;
        const hm = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
        const time = incr < 60 ? `${hm}:${pad2(d.getSeconds())}` : hm;
        const label = i === 0 || day !== lastDay ? `${time}\n${day}` : time;
        lastDay = day;
        return label;
    });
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

function formatValue(v) {
    if (v === null || v === undefined) return '–';
    const abs = Math.abs(v);
    if (abs !== 0 && (abs >= 1e6 || abs < 1e-3)) return v.toExponential(3);
    return String(Math.round(v * 1e4) / 1e4);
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
        this.syncing = false;
        this.uPlot = null;
        this.failed = false;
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

    data(q) {
        return [this.series.times, this.series.values[q]];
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
                    scales: { x: { time: true }, y: { range: valueRange } },
                    axes: [
                        {
                            stroke: axisColor,
                            font,
                            size: q === last ? 48 : 6,
                            space: 90,
                            incrs: TIME_STEPS,
                            values: q === last ? timeLabels : (u, splits) => splits.map(() => ''),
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
                            points: { size: 4, fill: cssVar(quantity.css) },
                            gaps: (u, sidx, idx0, idx1, nullGaps) => this.timeGaps(u, idx0, idx1, nullGaps),
                        },
                    ],
                    hooks: {
                        setScale: [(u, key) => this.onScale(u, key)],
                        setSelect: [() => (this.live = false)],
                        setCursor: [(u) => this.showReadout(u.cursor.idx)],
                    },
                },
                this.data(q),
                panel,
            );
            plot.over.addEventListener('dblclick', () => this.showAll());
            plot.over.addEventListener('wheel', (event) => this.onWheel(event, plot), {
                passive: false,
            });
            return plot;
        });
        if (!this.live && this.window) this.applyWindow();
        this.showReadout(null);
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
        const t = this.series.times;
        const steps = [];
        for (let i = Math.max(1, t.length - 101); i < t.length; i++) {
            const step = t[i] - t[i - 1];
            if (step >= 0) steps.push(step);
        }
        steps.sort((a, b) => a - b);
        const typical = steps.length ? steps[Math.floor(steps.length / 2)] : 0;
        this.gapSeconds = Math.max(10, typical * 5);
    }

    timeGaps(u, idx0, idx1, nullGaps) {
        const xs = u.data[0];
        const limit = this.gapSeconds ?? 10;
        const found = [];
        for (let i = Math.max(idx0, 1); i <= idx1; i++) {
            if (xs[i] - xs[i - 1] > limit) {
                found.push([
                    Math.round(u.valToPos(xs[i - 1], 'x', true)) + 1,
                    Math.round(u.valToPos(xs[i], 'x', true)) - 1,
                ]);
            }
        }
        if (!found.length) return nullGaps;
        return nullGaps.concat(found).sort((a, b) => a[0] - b[0]);
    }

    /** Redraws after records were added or the series was cleared. */
    update() {
        if (!this.uPlot) return;
        this.measureGapLimit();
        if (this.live) {
            this.plots.forEach((p, q) => p.setData(this.data(q)));
        } else {
            this.syncing = true;
            this.plots.forEach((p, q) => p.setData(this.data(q), false));
            this.syncing = false;
            this.applyWindow();
        }
        this.showReadout(null);
    }

    onScale(u, key) {
        if (key !== 'x' || this.syncing) return;
        const { min, max } = u.scales.x;
        if (!this.live) this.window = { min, max };
        this.syncing = true;
        this.plots.forEach((p) => {
            if (p !== u && (p.scales.x.min !== min || p.scales.x.max !== max)) {
                p.setScale('x', { min, max });
            }
        });
        this.syncing = false;
    }

    extent() {
        const t = this.series.times;
        if (!t.length) return null;
        return { min: t[0], max: t[t.length - 1] };
    }

    applyWindow() {
        if (!this.window || !this.plots.length) return;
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
        this.live = true;
        this.window = null;
        this.plots.forEach((p, q) => p.setData(this.data(q)));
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

    onKey(event) {
        const actions = {
            ArrowLeft: () => this.pan(-0.25),
            ArrowRight: () => this.pan(0.25),
            '+': () => this.zoom(0.5),
            '=': () => this.zoom(0.5),
            '-': () => this.zoom(2),
            Home: () => this.showAll(),
            0: () => this.showAll(),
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
        const when = Number.isNaN(t) ? '' : localStamp(new Date(t * 1000));
        const parts = QUANTITIES.map((q, k) => {
            const v = this.series.values[k][i];
            const special = this.series.nonFinite[k].get(i);
            return `${q.label} ${v === null && special !== undefined ? special : formatValue(v)}`;
        });
        this.readout.textContent = `${idx === null || idx === undefined ? 'Latest' : 'At'} ${when} · ${parts.join(' · ')}`;
    }
}
