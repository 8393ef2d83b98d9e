// "Leave flagged records out of the statistics": off by default; when on, the figures under the
// chart are the service's over the records in view whose quality flag is "ok" (no health code,
// a valid calibration check, no alarm, not first after a gap), and their caption says so.

import { api } from './api.js';
import { QUANTITIES } from './series.js';
import { viewFigures } from './view.js';

export class QualityFilter {
    /** onFigures(): the figures to show changed. */
    constructor({ chart, checkbox, onFigures }) {
        this.chart = chart;
        this.checkbox = checkbox;
        this.onFigures = onFigures;
        this.on = false;
        // The figures of the records positions key ('first-last') when read, and what is asked.
        this.key = null;
        this.stats = null;
        this.wanted = null;
        this.busy = false;
        checkbox.checked = false;
        checkbox.addEventListener('change', () => {
            this.on = checkbox.checked;
            this.key = null;
            this.stats = null;
            this.chartChanged();
            this.onFigures();
        });
    }

    /**
     * What the statistics show while the filter is on: {stats: per quantity figures or null,
     * count: records flagged ok in view (null while being read), unavailable: the service
     * cannot tell}; null while it is off.
     */
    figures() {
        if (!this.on) return null;
        const positions = this.chart.drawnPositions();
        const current = positions && this.key === positions.join('-');
        if (!current) return { stats: QUANTITIES.map(() => null), count: null };
        const latest = this.chart.visibleStats().map((s) => s?.latest ?? null);
        const stats = QUANTITIES.map((q, k) => viewFigures(this.stats?.[q.key], latest[k]));
        const count = Math.max(0, ...QUANTITIES.map((q) => this.stats?.[q.key]?.count ?? 0));
        return { stats, count, unavailable: this.unavailable };
    }

    /** The chart shows another window, or more records: read its figures when the filter is on. */
    chartChanged() {
        if (!this.on) return;
        const positions = this.chart.drawnPositions();
        if (!positions || positions.join('-') === this.key) return;
        this.wanted = positions;
        this.read();
    }

    // One request at a time; a window asked for meanwhile is read after it.
    async read() {
        if (this.busy) return;
        this.busy = true;
        try {
            while (this.wanted && this.on) {
                const [from, to] = this.wanted;
                this.wanted = null;
                try {
                    const reply = await api.view({ from, to, width: 1, axis: 'record', unflagged: true });
                    this.key = `${from}-${to}`;
                    // A service without flags answers figures of every record: none are shown.
                    this.unavailable = reply.unflagged !== true;
                    this.stats = this.unavailable ? {} : (reply.stats ?? {});
                } catch {
                    // The next change of the chart asks again; a lost service the header reports.
                    continue;
                }
                this.onFigures();
            }
        } finally {
            this.busy = false;
        }
    }
}
