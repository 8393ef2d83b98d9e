// What happened to the sensor (connects, commands, clock and interval changes, health changes)
// and the user's notes, kept by the service with the run: listed here and marked on the chart.

import { api, describeError } from './api.js';
import { indexRange } from './chart.js';
import { recordCount } from './series.js';
import { rangeInputSeconds } from './range.js';
import { zoned } from './time.js';

export const EVENT_KINDS = {
    connect: 'Connect',
    link: 'Link',
    service: 'Service',
    alarm: 'Alarm',
    scan: 'Scan',
    stop: 'Scan stopped',
    shutdown: 'Shut down',
    abrade: 'Abrade',
    reboot: 'Reboot',
    clock: 'Clock set',
    interval: 'Interval',
    health: 'Health',
    run: 'Run',
    note: 'Note',
    units: 'Units',
    calibration: 'Calibration check',
};

// The list shows this many, newest first; the chart marks them all.
const LISTED = 200;
export const NOTE_MAX = 500;

/** A note's text as the service takes it, or why not: {text} or {error}. */
export function noteText(value) {
    const text = value.trim();
    if (!text) return { error: 'Write the note first.' };
    if ([...text].length > NOTE_MAX) return { error: `A note holds at most ${NOTE_MAX} characters.` };
    // eslint-disable-next-line no-control-regex
    if (/[\u0000-\u001f\u007f]/.test(text)) return { error: 'A note is one line of text.' };
    return { text };
}

export class EventsPanel {
    /** chart: the SeriesChart; onEvents(events): after the list changed. */
    constructor({ chart, onEvents }) {
        this.chart = chart;
        this.onEvents = onEvents;
        this.list = document.getElementById('events-list');
        this.empty = document.getElementById('events-empty');
        this.more = document.getElementById('events-more');
        this.form = document.getElementById('note-form');
        this.input = document.getElementById('note-text');
        this.at = document.getElementById('note-at');
        this.result = document.getElementById('note-result');
        this.events = [];
        this.next = 0;
        this.generation = 0;
        this.form.addEventListener('submit', (event) => {
            event.preventDefault();
            this.addNote();
        });
        this.input.addEventListener('input', () => this.input.removeAttribute('aria-invalid'));
        this.at.addEventListener('input', () => this.at.removeAttribute('aria-invalid'));
    }

    /** The run's events of one kind, oldest first. */
    ofKind(kind) {
        return this.events.filter((event) => event.kind === kind);
    }

    /** Forgets the list: a new run starts its own. */
    reset() {
        this.generation += 1;
        this.events = [];
        this.next = 0;
        this.render();
    }

    /**
     * Takes what the service added since the last call. One at a time: two at once would both
     * add what came after the same index.
     */
    poll() {
        this.polling = (this.polling ?? Promise.resolve()).catch(() => {}).then(() => this.fetchNew());
        return this.polling;
    }

    async fetchNew() {
        const generation = this.generation;
        const reply = await api.events(this.next);
        if (generation !== this.generation) return;
        if (typeof reply?.next !== 'number' || !Array.isArray(reply.events)) return;
        // Fewer than the page holds: another run began, or the service lost them.
        if (reply.next < this.next) {
            this.reset();
            return this.fetchNew();
        }
        if (!reply.events.length && reply.next === this.next) return;
        this.events.push(...reply.events);
        this.next = reply.next;
        this.render();
    }

    render() {
        const shown = this.events.slice(-LISTED).reverse();
        this.list.replaceChildren(
            ...shown.map((event) => {
                const item = document.createElement('li');
                item.dataset.kind = event.kind;
                const time = document.createElement('time');
                // The computer's clock, in the service's zone.
                time.textContent = zoned(event.time);
                time.dateTime = event.time.replace(' ', 'T');
                const kind = document.createElement('strong');
                kind.textContent = EVENT_KINDS[event.kind] ?? event.kind;
                const text = document.createElement('span');
                text.textContent = event.text;
                item.append(time, ' ', kind, ' ', text);
                return item;
            }),
        );
        this.empty.hidden = this.events.length > 0;
        const older = this.events.length - shown.length;
        this.more.hidden = older === 0;
        this.more.textContent = older ? `and ${older.toLocaleString('en')} older` : '';
        this.onEvents(this.events);
    }

    // The record a note goes before: the first record at or after the time asked for, or the
    // end of the series (now) when none was given. null when the time cannot be read. Before the
    // records the page holds, a view of the service tells it.
    async noteRecord() {
        const series = this.chart.series;
        const n = recordCount(series);
        if (!this.at.value) return n;
        const t = rangeInputSeconds(this.at.value);
        if (Number.isNaN(t) || this.chart.byIndex) return null;
        if (series.base === 0 || t >= series.times[0]) return series.base + indexRange(series.times, t, Infinity)[0];
        const view = await api.view({ from: t, to: Math.max(t, series.times.at(-1)), width: 1 });
        return view.count ? view.first : n;
    }

    async addNote() {
        const { text, error } = noteText(this.input.value);
        this.result.className = 'result';
        if (error) {
            this.result.textContent = error;
            this.input.setAttribute('aria-invalid', 'true');
            this.input.focus();
            return;
        }
        let record;
        try {
            record = await this.noteRecord();
        } catch (failure) {
            this.result.textContent = describeError('Adding the note', failure);
            return;
        }
        if (record === null) {
            this.result.textContent = this.chart.byIndex
                ? "The sensor's clock went back in this run: leave “At” empty to note now."
                : 'Enter a date and time in “At”, or leave it empty.';
            this.at.setAttribute('aria-invalid', 'true');
            this.at.focus();
            return;
        }
        try {
            await api.addNote(text, record);
            this.input.value = '';
            this.at.value = '';
            // Listed before it is reported; a failed read is the poller's to repeat.
            await this.poll().catch(() => {});
            this.result.textContent = 'Note added.';
            this.result.className = 'result result-good';
        } catch (failure) {
            this.result.textContent = describeError('Adding the note', failure);
        }
    }
}
