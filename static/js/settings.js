// Interval and clock for the sensor, saved one at a time: saving the interval must not touch the
// clock, because the sensor takes only HH:MM and every clock set restarts its minute.
// The clock follows the computer's (the one the service runs on, in its zone): the service
// itself sets the sensor's clock at the next minute's start, so the seconds agree too. Date and
// time typed in by the user are sent as they are. The interval starts from the sensor's own
// when its version report has one.

import { api, describeError, longRequest } from './api.js';
import { VERSION_FIELDS } from './markers.js';
import { notify } from './notices.js';
import { parseTimestamp, serviceNow, serviceZone, wallStamp, zoned } from './time.js';

const RESULT_SHOWN_MS = 5000;
// A clock event this long before the minute asked for is an earlier one's.
const OUTCOME_SLACK_SECONDS = 5;

const INTERVAL = /^\d{1,5}$/;

export class SettingsPanel {
    /**
     * onSaved(what): after a save the sensor took, what being 'interval' or 'clock'.
     * clockEvents(): the run's events of kind 'clock', oldest first, to tell a setting's outcome;
     * pollEvents(): reads the events again.
     */
    constructor({ onSaved = () => {}, clockEvents = () => [], pollEvents = () => {} } = {}) {
        this.form = document.getElementById('settings-form');
        this.clockForm = document.getElementById('clock-form');
        this.interval = document.getElementById('interval-input');
        this.date = document.getElementById('date-input');
        this.time = document.getElementById('time-input');
        this.button = document.getElementById('settings-save');
        this.clockButton = document.getElementById('clock-save');
        this.result = document.getElementById('settings-result');
        this.clockResult = document.getElementById('clock-result');
        this.clockHint = document.getElementById('clock-hint-text');
        this.clockNow = document.getElementById('clock-now');
        this.onSaved = onSaved;
        this.clockEvents = clockEvents;
        this.pollEvents = pollEvents;
        // The minute the service sets the sensor's clock at ('2026-12-15 04:02:00'), until its
        // outcome is known.
        this.clockAt = null;
        this.followClock = true;
        this.intervalTouched = false;
        this.timers = new Map();

        const stopFollowing = () => {
            this.followClock = false;
            this.clockNow.hidden = false;
            this.clockHint.textContent = 'Date and time as you set them; they are sent at once. ';
            this.clear(this.clockResult);
        };
        this.date.addEventListener('input', stopFollowing);
        this.time.addEventListener('input', stopFollowing);
        this.interval.addEventListener('input', () => {
            this.intervalTouched = true;
            this.clear(this.result);
            // Red only while the value is wrong.
            if (INTERVAL.test(this.interval.value.trim())) this.interval.removeAttribute('aria-invalid');
        });
        this.clockNow.addEventListener('click', () => {
            this.followClock = true;
            this.clockNow.hidden = true;
            this.tick();
        });
        this.form.addEventListener('submit', (event) => {
            event.preventDefault();
            this.saveInterval();
        });
        this.clockForm.addEventListener('submit', (event) => {
            event.preventDefault();
            this.saveClock();
        });
        this.tick();
        setInterval(() => this.tick(), 1000);
    }

    // Date and time show the computer's clock while they follow it.
    tick() {
        if (!this.followClock) return;
        const zone = serviceZone();
        const hint =
            `Date and time follow the computer's clock${zone ? ` (${zone})` : ''}, the one the ` +
            "service runs on; the service sets the sensor's clock at the next minute's start, " +
            'so the seconds agree too. ';
        if (this.clockHint.textContent !== hint) this.clockHint.textContent = hint;
        const now = serviceNow();
        if (Number.isNaN(now)) return;
        const stamp = wallStamp(Math.floor(now));
        const date = stamp.slice(0, 10);
        const time = stamp.slice(11, 16);
        if (this.date.value !== date) this.date.value = date;
        if (this.time.value !== time) this.time.value = time;
    }

    /**
     * Follows a clock setting the service has scheduled ("/getSensorState"'s exact_clock_at),
     * from this page or another, until its outcome is in the run's events.
     */
    showClock(sensor) {
        const at = sensor?.exact_clock_at ?? null;
        if (at) {
            if (at !== this.clockAt) {
                this.clockAt = at;
                this.show(this.clockResult, `The sensor's clock will be set at ${zoned(at, { short: true, seconds: true })}.`, false);
            }
            return;
        }
        if (!this.clockAt) return;
        const asked = parseTimestamp(this.clockAt);
        const outcome = this.clockEvents().findLast((e) => parseTimestamp(e.time) >= asked - OUTCOME_SLACK_SECONDS);
        if (!outcome) {
            // Set meanwhile: its event comes with the next read of the events.
            this.pollEvents();
            return;
        }
        const minute = this.clockAt;
        this.clockAt = null;
        const set = /^Clock set/.test(outcome.text);
        this.show(
            this.clockResult,
            set ? `The sensor's clock was set at ${zoned(minute, { short: true, seconds: true })}.` : outcome.text,
            set,
        );
    }

    /** Takes the sensor's interval from its version report unless the user typed one. */
    suggestInterval(version) {
        const value = version?.[VERSION_FIELDS.interval];
        if (!this.intervalTouched && typeof value === 'string' && /^\d+$/.test(value.trim())) {
            this.interval.value = String(Number(value.trim()));
        }
    }

    /** Disables both saves while there is no link, saying why. */
    setLinkOpen(open) {
        this.linkOpen = open;
        for (const button of [this.button, this.clockButton]) {
            if (!button.dataset.working) button.disabled = !open;
            button.title = open ? '' : 'Connect to the sensor first';
        }
    }

    clear(output) {
        clearTimeout(this.timers.get(output));
        output.className = 'result';
        output.textContent = '';
    }

    show(output, text, good = true) {
        clearTimeout(this.timers.get(output));
        output.className = good ? 'result result-good' : 'result';
        output.textContent = text;
        // "Saved!" is news for a moment, not a state.
        if (good) this.timers.set(output, setTimeout(() => this.clear(output), RESULT_SHOWN_MS));
    }

    working(output, button, text) {
        clearTimeout(this.timers.get(output));
        button.disabled = true;
        button.dataset.working = 'true';
        output.className = 'result';
        output.innerHTML = '<span class="spinner" aria-hidden="true"></span> ';
        output.append(text);
    }

    done(button) {
        delete button.dataset.working;
        button.disabled = this.linkOpen === false;
    }

    async saveInterval() {
        const interval = this.interval.value.trim();
        if (!INTERVAL.test(interval)) {
            this.interval.setAttribute('aria-invalid', 'true');
            notify('The interval must be a whole number of seconds.', { kind: 'warning', key: 'settings', timeoutMs: 6000 });
            this.interval.focus();
            return;
        }
        this.working(this.result, this.button, 'Saving…');
        try {
            const reply = await longRequest('Saving the interval…', () => api.setInterval(interval));
            this.show(this.result, typeof reply === 'string' ? reply : 'Saved.');
            this.intervalTouched = false;
            this.onSaved('interval');
        } catch (error) {
            this.clear(this.result);
            notify(describeError('Saving the interval', error), { kind: 'error', key: 'settings' });
        } finally {
            this.done(this.button);
        }
    }

    async saveClock() {
        if (!this.followClock && (!this.date.value || !this.time.value)) {
            notify('Fill in the date and the time.', { kind: 'warning', key: 'settings', timeoutMs: 6000 });
            return;
        }
        this.working(this.clockResult, this.clockButton, 'Asking the service…');
        try {
            if (this.followClock) {
                const reply = await api.setClockNow();
                this.clockAt = null;
                this.showClock({ exact_clock_at: reply?.at ?? null });
                return;
            }
            const date = this.date.value;
            const time = this.time.value.slice(0, 5);
            const reply = await longRequest('Setting the sensor clock…', () => api.setClock(date, time));
            this.show(this.clockResult, typeof reply === 'string' ? reply : 'Saved.');
            this.onSaved('clock');
        } catch (error) {
            this.clear(this.clockResult);
            notify(describeError("Setting the sensor's clock", error), { kind: 'error', key: 'settings' });
        } finally {
            this.done(this.clockButton);
        }
    }
}
