// What happened to the sensor (connects, commands, clock and interval changes, health changes)
// and the user's notes, kept by the service with the run: listed here and marked on the chart.

import { api, describeError } from './api.js';
import { indexRange } from './chart.js';
import { recordCount } from './series.js';
import { rangeInputSeconds } from './range.js';
import { wallStamp, zoned } from './time.js';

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

/** A kind of event by its name: 'scan' => 'Scan'. */
export function eventKindName(kind) {
    return EVENT_KINDS[kind] ?? kind;
}

/** An event in one line, as hovering its line on the chart shows it: 'Note at 23:12:30 CET: Buffer 7 check'. */
export function describeEvent(event) {
    return `${eventKindName(event.kind)} at ${zoned(event.time)}: ${event.text}`;
}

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
                kind.textContent = eventKindName(event.kind);
                const text = document.createElement('span');
                text.textContent = event.text;
                item.append(time, ' ', kind, ' ', text);
                return item;
            }),
        );
        this.empty.hidden = this.events.length > 0;
        const older = this.events.length - shown.length;
        this.more.hidden = older === 0;
        this.more.textContent = older ? `and ${older.toLocaleString()} older` : '';
        this.onEvents(this.events);
    }

    // Where a note goes: {record} (the end of the series, now) when "At" is empty, else the last
    // record at or before the time asked for with that time, {record, time}; or {error} and the
    // reason. Before the records the page holds, a view of the service tells it.
    async notePlace() {
        const series = this.chart.series;
        const n = recordCount(series);
        if (!this.at.value) return { record: n };
        const t = rangeInputSeconds(this.at.value);
        if (this.chart.byIndex) return { error: "The sensor's clock went back in this run: leave “At” empty to note now." };
        if (Number.isNaN(t)) return { error: 'Enter a date and time in “At”, or leave it empty.' };
        const latest = series.times.at(-1);
        if (!n || latest === undefined) return { error: 'There are no records yet: leave “At” empty to note now.' };
        if (t > latest) {
            return { error: `“At” is in the future: the latest record is at ${wallStamp(latest)} (sensor's clock).` };
        }
        let record;
        if (series.base === 0 || t >= series.times[0]) record = series.base + indexRange(series.times, -Infinity, t)[1];
        else {
            const view = await api.view({ from: 0, to: t, width: 1 });
            record = view.count ? view.first + view.count - 1 : -1;
        }
        if (record < 0) return { error: '“At” is before the first record of this run.' };
        return { record, time: t };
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
        let place;
        try {
            place = await this.notePlace();
        } catch (failure) {
            this.result.textContent = describeError('Adding the note', failure);
            return;
        }
        if (place.error) {
            this.result.textContent = place.error;
            this.at.setAttribute('aria-invalid', 'true');
            this.at.focus();
            return;
        }
        try {
            await api.addNote(text, place);
            this.input.value = '';
            this.at.value = '';
            // Listed before it is reported; a failed read is the poller's to repeat.
            await this.poll().catch(() => {});
            this.result.textContent = 'Note added.';
            this.result.className = 'result result-good';
        } catch (failure) {
            // The service's reason about a field goes beside that field.
            if (failure?.field === 'time') this.at.setAttribute('aria-invalid', 'true');
            this.result.textContent = describeError('Adding the note', failure);
        }
    }
}
