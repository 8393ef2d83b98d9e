// Alarm limits per quantity, kept by the service so every browser sees the same ones, and the
// alarms they raise: a red tile, the page title, and a desktop alert when the user allows it.

import { api, describeError } from './api.js';
import { notify } from './notices.js';
import { QUANTITIES } from './series.js';

// The page's own title, as index.html gives it.
const TITLE = 'QEL Sensors';

/**
 * Which limit a value breaks: 'low', 'high' or null. limits: {low, high}, either null.
 * (7.4, {low: 7.5, high: 8.5}) => 'low'; NaN and missing values break none.
 */
export function alarmOf(value, limits) {
    if (typeof value !== 'number' || !Number.isFinite(value) || !limits) return null;
    if (typeof limits.low === 'number' && value < limits.low) return 'low';
    if (typeof limits.high === 'number' && value > limits.high) return 'high';
    return null;
}

// A limit field's text as the service takes it: '' for none; null when it is not a number.
function limitText(input) {
    const text = input.value.trim();
    if (text === '') return '';
    return Number.isFinite(Number(text)) ? String(Number(text)) : null;
}

export class AlarmsPanel {
    /** onLimits(limits): after the limits changed, {pH: {low, high}, ...}. */
    constructor({ onLimits }) {
        this.form = document.getElementById('alarms-form');
        this.result = document.getElementById('alarms-result');
        this.allow = document.getElementById('alarms-notify');
        this.onLimits = onLimits;
        this.limits = {};
        this.active = new Map();
        this.inputs = QUANTITIES.map((q) => {
            const row = document.createElement('tr');
            const head = document.createElement('th');
            head.scope = 'row';
            head.textContent = q.label;
            const cells = ['low', 'high'].map((which) => {
                const input = document.createElement('input');
                input.type = 'text';
                input.inputMode = 'decimal';
                input.autocomplete = 'off';
                input.setAttribute('aria-label', `${q.label} ${which} limit`);
                input.addEventListener('input', () => input.removeAttribute('aria-invalid'));
                const td = document.createElement('td');
                td.append(input);
                return { td, input };
            });
            row.append(head, ...cells.map((c) => c.td));
            this.form.querySelector('tbody').append(row);
            return { key: q.key, low: cells[0].input, high: cells[1].input };
        });
        this.form.addEventListener('submit', (event) => {
            event.preventDefault();
            this.save();
        });
        this.allow.hidden = !('Notification' in window) || Notification.permission !== 'default';
        this.allow.addEventListener('click', async () => {
            await Notification.requestPermission();
            this.allow.hidden = Notification.permission !== 'default';
        });
    }

    async refresh() {
        try {
            this.show(await api.alarmLimits());
        } catch {
            // The header reports an unreachable service.
        }
    }

    show(limits) {
        const text = JSON.stringify(limits);
        if (text === this.lastText) return;
        this.lastText = text;
        this.limits = limits;
        for (const row of this.inputs) {
            for (const which of ['low', 'high']) {
                const input = row[which];
                // A field being typed in keeps what the user typed.
                if (document.activeElement === input) continue;
                const value = limits[row.key]?.[which];
                input.value = typeof value === 'number' ? String(value) : '';
            }
        }
        this.onLimits(limits);
    }

    async save() {
        const changes = [];
        for (const row of this.inputs) {
            const low = limitText(row.low);
            const high = limitText(row.high);
            if (low === null || high === null) {
                (low === null ? row.low : row.high).setAttribute('aria-invalid', 'true');
                notify('A limit must be a number, or empty for none.', { kind: 'warning', key: 'alarms', timeoutMs: 6000 });
                return;
            }
            const now = this.limits[row.key] ?? {};
            if (low !== String(now.low ?? '') || high !== String(now.high ?? '')) {
                changes.push({ quantity: row.key, low, high });
            }
        }
        try {
            let limits = this.limits;
            for (const change of changes) limits = await api.setAlarmLimits(change);
            this.lastText = null;
            this.show(limits);
            this.result.className = 'result result-good';
            this.result.textContent = changes.length ? 'Saved!' : 'No change.';
            clearTimeout(this.resultTimer);
            this.resultTimer = setTimeout(() => (this.result.textContent = ''), 5000);
        } catch (error) {
            notify(describeError('Saving the alarm limits', error), { kind: 'error', key: 'alarms' });
        }
    }

    /**
     * Checks the latest reading against the limits; returns the alarms by quantity as texts
     * ('pH above 8.5'), raising a desktop alert for each one that is new.
     */
    check(latest) {
        const texts = new Map();
        const now = new Map();
        for (const q of QUANTITIES) {
            const limits = this.limits[q.key];
            const broken = latest ? alarmOf(latest[q.key], limits) : null;
            if (!broken) continue;
            const text = `${q.label} ${broken === 'low' ? `below ${limits.low}` : `above ${limits.high}`}`;
            now.set(q.key, broken);
            texts.set(q.key, text);
            if (this.active.get(q.key) !== broken && window.Notification?.permission === 'granted') {
                new Notification('QEL Sensors alarm', { body: text, tag: `qel-${q.key}` });
            }
        }
        this.active = now;
        return texts;
    }
}

/** The page title with the alarms first: '⚠ pH above 8.5 · QEL Sensors'. */
export function alarmTitle(alarms) {
    return alarms.length ? `⚠ ${alarms.join(', ')} · ${TITLE}` : TITLE;
}
