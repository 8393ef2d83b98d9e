// Interval and clock for the sensor, saved one at a time: saving the interval must not touch the
// clock, because the sensor takes only HH:MM and every clock set restarts its minute.
// Date and time follow this computer's clock until the user changes one of them; the interval
// starts from the sensor's own when its version report has one.

import { api, describeError, longRequest } from './api.js';
import { VERSION_FIELDS } from './markers.js';
import { notify } from './notices.js';
import { localDateInput, localTimeInput } from './time.js';

const RESULT_SHOWN_MS = 5000;
// The service writes "time", the date and then HH:MM with half a second between them, so the
// minute line reaches the sensor about this long after the request starts.
const CLOCK_LINE_DELAY_MS = 1000;
// Less lead than this before a minute's start, and the clock is set at the next one.
const CLOCK_MIN_LEAD_MS = 300;

const INTERVAL = /^\d{1,5}$/;

/**
 * When to send a clock set that follows this computer's clock, so the sensor's minute starts
 * when the computer's does: {sendAt, minute} in epoch milliseconds, minute being the minute
 * whose HH:MM is sent. nowMs = 14:07:09.400 => send at 14:07:59.000 for 14:08.
 */
export function clockSetPlan(nowMs, lineDelayMs = CLOCK_LINE_DELAY_MS) {
    let minute = Math.ceil((nowMs + 1) / 60000) * 60000;
    if (minute - lineDelayMs - nowMs < CLOCK_MIN_LEAD_MS) minute += 60000;
    return { sendAt: minute - lineDelayMs, minute };
}

export class SettingsPanel {
    /** onSaved(what): after a save the sensor took, what being 'interval' or 'clock'. */
    constructor({ onSaved = () => {} } = {}) {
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
            this.clockHint.textContent =
                "Date and time follow this computer's clock; the sensor takes whole minutes, so " +
                "the clock is set at the next minute's start. ";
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

    tick() {
        if (!this.followClock) return;
        const now = new Date();
        const date = localDateInput(now);
        const time = localTimeInput(now);
        if (this.date.value !== date) this.date.value = date;
        if (this.time.value !== time) this.time.value = time;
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
        this.working(this.clockResult, this.clockButton, 'Waiting…');
        try {
            let date = this.date.value;
            let time = this.time.value.slice(0, 5);
            if (this.followClock) {
                const plan = clockSetPlan(Date.now());
                const minute = new Date(plan.minute);
                date = localDateInput(minute);
                time = localTimeInput(minute);
                await this.waitUntil(plan.sendAt, (left) => {
                    this.clockResult.lastChild.textContent = `Setting ${time}:00 in ${left} s…`;
                });
                this.clockResult.lastChild.textContent = 'Setting…';
            }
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

    // Waits until an epoch millisecond, reporting the whole seconds left once a second.
    async waitUntil(at, report) {
        for (;;) {
            const left = at - Date.now();
            if (left <= 0) return;
            report(Math.ceil(left / 1000));
            // Wake when the count of whole seconds left drops by one.
            await new Promise((resolve) => setTimeout(resolve, left % 1000 || 1000));
        }
    }
}
