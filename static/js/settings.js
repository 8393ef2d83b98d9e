// Interval and clock for the sensor. Date and time follow this computer's clock until the user
// changes one of them; the interval starts from the sensor's own when its version report has one.

import { api, describeError, longRequest } from './api.js';
import { notify } from './notices.js';
import { localDateInput, localTimeInput } from './time.js';

export class SettingsPanel {
    constructor() {
        this.form = document.getElementById('settings-form');
        this.interval = document.getElementById('interval-input');
        this.date = document.getElementById('date-input');
        this.time = document.getElementById('time-input');
        this.button = document.getElementById('settings-save');
        this.result = document.getElementById('settings-result');
        this.clockHint = document.getElementById('clock-hint');
        this.clockNow = document.getElementById('clock-now');
        this.followClock = true;
        this.intervalTouched = false;

        const stopFollowing = () => {
            this.followClock = false;
            this.clockNow.hidden = false;
            this.clockHint.firstChild.textContent = 'Date and time as you set them. ';
        };
        this.date.addEventListener('input', stopFollowing);
        this.time.addEventListener('input', stopFollowing);
        this.interval.addEventListener('input', () => {
            this.intervalTouched = true;
            this.interval.removeAttribute('aria-invalid');
        });
        this.clockNow.addEventListener('click', () => {
            this.followClock = true;
            this.clockNow.hidden = true;
            this.clockHint.firstChild.textContent = "Date and time follow this computer's clock. ";
            this.tick();
        });
        this.form.addEventListener('submit', (event) => {
            event.preventDefault();
            this.save();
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
        const value = version?.['Interval (sec)'];
        if (!this.intervalTouched && typeof value === 'string' && /^\d+$/.test(value.trim())) {
            this.interval.value = String(Number(value.trim()));
        }
    }

    async save() {
        const interval = this.interval.value.trim();
        if (!/^\d{1,5}$/.test(interval)) {
            this.interval.setAttribute('aria-invalid', 'true');
            notify('The interval must be a whole number of seconds.', { kind: 'warning', key: 'settings', timeoutMs: 6000 });
            this.interval.focus();
            return;
        }
        if (!this.date.value || !this.time.value) {
            notify('Fill in the date and the time.', { kind: 'warning', key: 'settings', timeoutMs: 6000 });
            return;
        }
        this.button.disabled = true;
        this.result.className = 'result';
        this.result.innerHTML = '<span class="spinner" aria-hidden="true"></span> Saving…';
        try {
            const reply = await longRequest('Saving the settings…', () =>
                api.saveSettings({ date: this.date.value, time: this.time.value.slice(0, 5), interval }),
            );
            this.result.className = 'result result-good';
            this.result.textContent = typeof reply === 'string' ? reply : 'Saved.';
        } catch (error) {
            this.result.className = 'result';
            this.result.textContent = '';
            notify(describeError('Saving the settings', error), { kind: 'error', key: 'settings' });
        } finally {
            this.button.disabled = false;
        }
    }
}
