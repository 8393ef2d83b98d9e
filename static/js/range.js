// The chart's own time range: two date-times of the sensor's clock, shown exactly as asked, the
// chart paused.

import { wallStamp } from './time.js';

/**
 * Wall seconds of a date-time input's value: '2024-03-05T14:07:09' or '2024-03-05T14:07'. NaN
 * when empty or not that shape.
 */
export function rangeInputSeconds(value) {
    if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d+)?)?$/.test(value)) return NaN;
    // A trailing Z reads the wall time as it is, in no zone of the browser's.
    return new Date(`${value}Z`).getTime() / 1000;
}

const inputValue = (seconds) => wallStamp(seconds).replace(' ', 'T');

export class RangePicker {
    constructor({ chart, form, opener, from, to, message }) {
        Object.assign(this, { chart, form, opener, from, to, message });
        opener.addEventListener('click', () => this.toggle());
        form.addEventListener('submit', (event) => {
            event.preventDefault();
            this.show();
        });
    }

    toggle() {
        const open = this.form.hidden;
        this.form.hidden = !open;
        this.opener.setAttribute('aria-expanded', String(open));
        if (!open) return;
        this.message.textContent = '';
        const byRecords = this.chart.byIndex;
        for (const field of [this.from, this.to]) field.disabled = byRecords;
        this.form.querySelector('button[type="submit"]').disabled = byRecords;
        if (byRecords) {
            this.message.textContent =
                "The sensor's clock went back, so the chart counts records: pick a range by zooming instead.";
            return;
        }
        // Starts from what the chart shows now.
        const w = this.chart.currentWindow();
        if (w) {
            this.from.value = inputValue(Math.floor(w.min));
            this.to.value = inputValue(Math.ceil(w.max));
        }
        this.from.focus();
    }

    async show() {
        const min = rangeInputSeconds(this.from.value);
        const max = rangeInputSeconds(this.to.value);
        const bad = Number.isNaN(min) ? this.from : Number.isNaN(max) ? this.to : null;
        this.from.setAttribute('aria-invalid', String(bad === this.from));
        this.to.setAttribute('aria-invalid', String(bad === this.to || (!bad && max <= min)));
        if (bad) {
            this.message.textContent = `Enter a date and time in "${bad === this.from ? 'From' : 'To'}".`;
            bad.focus();
            return;
        }
        if (max <= min) {
            this.message.textContent = '"To" must come after "From".';
            this.to.focus();
            return;
        }
        if (!this.chart.showRange(min, max)) {
            this.message.textContent = 'There are no records to show yet.';
            return;
        }
        this.message.textContent = 'Drawing the range…';
        const drawing = await this.chart.whenDrawn();
        // A newer window was asked for meanwhile.
        if (this.chart.window?.min !== min || this.chart.window?.max !== max) return;
        const count = drawing?.count ?? 0;
        this.message.textContent = count
            ? `Showing ${count.toLocaleString()} record${count === 1 ? '' : 's'}; the chart is paused.`
            : 'No records in this range; the chart is paused.';
    }
}
