// Alarm limits per quantity, kept by the service so every browser sees the same ones, and the
// alarms the service judges on every record: listed with an Acknowledge button, on the tiles,
// in the page title, and as a desktop alert when the user allows it. The page judges none
// itself: an alarm shows while the service says it is active.

import { api, describeError } from './api.js';
import { decimalSeparator, localNumber, localNumbers, parseDecimal } from './locale.js';
import { notify } from './notices.js';
import { QUANTITIES } from './series.js';
import { zoned } from './time.js';
import { unitSpan } from './units.js';

// The page's own title, as index.html gives it.
const TITLE = 'QEL Sensors';

// A reason of the service's as a sentence: 'low must be below high' => 'Low must be below high.'
const sentence = (text) => `${text.charAt(0).toUpperCase()}${text.slice(1)}${/[.!?]$/.test(text) ? '' : '.'}`;

const alarmKey = (alarm) => `${alarm.quantity}|${alarm.kind}`;

// A limit field's text as the service takes it: '' for none; null when it is not a number.
function limitText(input) {
    const text = input.value.trim();
    if (text === '') return '';
    const value = parseDecimal(text);
    return Number.isFinite(value) ? String(value) : null;
}

export class AlarmsPanel {
    /**
     * onLimits(limits): after the limits changed, {pH: {low, high}, ...}. onAlarms(alarms): after
     * an acknowledgement, the active alarms as the service answered them.
     */
    constructor({ onLimits, onAlarms }) {
        this.form = document.getElementById('alarms-form');
        this.activeBox = document.getElementById('alarms-active');
        this.activeList = document.getElementById('alarm-list');
        this.onAlarms = onAlarms;
        this.seen = new Set();
        this.result = document.getElementById('alarms-result');
        this.allow = document.getElementById('alarms-notify');
        this.onLimits = onLimits;
        this.limits = {};
        this.lastAlarmsText = '';
        this.inputs = QUANTITIES.map((q) => {
            const row = document.createElement('tr');
            const head = document.createElement('th');
            head.scope = 'row';
            head.append(q.label, unitSpan(q.key, 'name'));
            // A refusal of this quantity's limits, in words, right under its fields.
            const errorRow = document.createElement('tr');
            errorRow.className = 'limit-error';
            errorRow.hidden = true;
            const errorCell = document.createElement('td');
            errorCell.colSpan = 3;
            errorCell.id = `limit-error-${q.key}`;
            errorRow.append(errorCell);
            const cells = ['low', 'high'].map((which) => {
                const input = document.createElement('input');
                input.type = 'text';
                input.inputMode = 'decimal';
                input.autocomplete = 'off';
                input.setAttribute('aria-label', `${q.label} ${which} limit`);
                input.setAttribute('aria-describedby', errorCell.id);
                input.addEventListener('input', () => input.removeAttribute('aria-invalid'));
                const td = document.createElement('td');
                td.append(input);
                return { td, input };
            });
            row.append(head, ...cells.map((c) => c.td));
            this.form.querySelector('tbody').append(row, errorRow);
            return { key: q.key, label: q.label, low: cells[0].input, high: cells[1].input, errorRow, errorCell };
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
                input.value = typeof value === 'number' ? localNumber(String(value)) : '';
            }
        }
        this.onLimits(limits);
    }

    // Says what is wrong with a quantity's limits beside them; fields: the inputs it is about.
    showError(row, text, fields = []) {
        row.errorCell.textContent = text;
        row.errorRow.hidden = !text;
        for (const which of ['low', 'high']) {
            if (fields.includes(which)) row[which].setAttribute('aria-invalid', 'true');
            else row[which].removeAttribute('aria-invalid');
        }
    }

    clearErrors() {
        for (const row of this.inputs) this.showError(row, '');
    }

    async save() {
        this.clearErrors();
        const changes = [];
        let first = null;
        const example = localNumber('8.05');
        for (const row of this.inputs) {
            const low = limitText(row.low);
            const high = limitText(row.high);
            const bad = ['low', 'high'].filter((which, k) => [low, high][k] === null);
            if (bad.length) {
                this.showError(
                    row,
                    `${row.label}: a limit is a number, such as ${example}${decimalSeparator() === '.' ? '' : ' or 8.05'}, ` +
                        'or empty for none.',
                    bad,
                );
            } else if (low !== '' && high !== '' && Number(low) > Number(high)) {
                this.showError(row, `${row.label}: the low limit must not be above the high limit.`, ['low', 'high']);
            } else {
                const now = this.limits[row.key] ?? {};
                if (low !== String(now.low ?? '') || high !== String(now.high ?? '')) {
                    changes.push({ quantity: row.key, low, high, row });
                }
                continue;
            }
            first ??= row[bad[0] ?? 'low'];
        }
        if (first) {
            first.focus();
            return;
        }
        let limits = this.limits;
        for (const { row, ...change } of changes) {
            try {
                limits = await api.setAlarmLimits(change);
            } catch (error) {
                if (error?.kind === 'http' && error.status >= 400 && error.status < 500) {
                    // The service names the field it refuses when it can; else both are meant.
                    const fields = ['low', 'high'].includes(error.field) ? [error.field] : ['low', 'high'];
                    this.showError(row, `${row.label}: ${sentence(error.message)}`, fields);
                    row[fields[0]].focus();
                } else {
                    notify(describeError('Saving the alarm limits', error), { kind: 'error', key: 'alarms' });
                }
                // What was saved before the refusal holds; the fields keep what was typed.
                this.limits = limits;
                this.lastText = JSON.stringify(limits);
                this.onLimits(limits);
                return;
            }
        }
        this.lastText = null;
        this.show(limits);
        this.result.className = 'result result-good';
        this.result.textContent = changes.length ? 'Saved!' : 'No change.';
        clearTimeout(this.resultTimer);
        this.resultTimer = setTimeout(() => (this.result.textContent = ''), 5000);
    }

    /**
     * Shows the alarms the service holds active, with a desktop alert for each one that is new.
     * Returns them by quantity as texts for the tiles: {pH: 'pH above 8.2: 8.23'}.
     */
    showActive(alarms) {
        const list = Array.isArray(alarms) ? alarms : [];
        const now = new Set(list.map(alarmKey));
        for (const alarm of list) {
            const key = `${alarmKey(alarm)}|${alarm.since}`;
            if (!this.seen.has(key) && !alarm.acknowledged && window.Notification?.permission === 'granted') {
                new Notification('QEL Sensors alarm', { body: localNumbers(alarm.text), tag: `qel-${alarmKey(alarm)}` });
            }
        }
        this.seen = new Set(list.map((alarm) => `${alarmKey(alarm)}|${alarm.since}`));
        const text = JSON.stringify(list);
        if (text !== this.lastAlarmsText) {
            this.lastAlarmsText = text;
            this.renderActive(list);
        }
        const byQuantity = new Map();
        for (const alarm of list) {
            if ((alarm.kind === 'low' || alarm.kind === 'high') && now.has(alarmKey(alarm))) {
                byQuantity.set(alarm.quantity, alarm.text);
            }
        }
        return byQuantity;
    }

    /** Lists the alarms again, as when the service's zone became known. */
    rerender() {
        this.lastAlarmsText = '';
    }

    renderActive(list) {
        this.activeBox.hidden = list.length === 0;
        this.activeList.replaceChildren(
            ...list.map((alarm) => {
                const item = document.createElement('li');
                item.dataset.quantity = alarm.quantity;
                item.dataset.kind = alarm.kind;
                item.dataset.acknowledged = String(Boolean(alarm.acknowledged));
                const words = document.createElement('strong');
                words.textContent = localNumbers(alarm.text);
                const since = document.createElement('span');
                since.className = 'muted';
                since.textContent = ` since ${zoned(alarm.since)}`;
                item.append(words, since, ' ');
                if (alarm.acknowledged) {
                    const done = document.createElement('span');
                    done.className = 'alarm-acknowledged';
                    done.textContent = 'Acknowledged';
                    item.append(done);
                } else {
                    const button = document.createElement('button');
                    button.type = 'button';
                    button.className = 'small';
                    button.textContent = 'Acknowledge';
                    button.setAttribute('aria-label', `Acknowledge: ${localNumbers(alarm.text)}`);
                    button.addEventListener('click', () => this.acknowledge(alarm, button));
                    item.append(button);
                }
                return item;
            }),
        );
    }

    async acknowledge(alarm, button) {
        button.disabled = true;
        try {
            const reply = await api.acknowledgeAlarm(alarm);
            this.onAlarms(reply?.alarms ?? []);
        } catch (error) {
            button.disabled = false;
            const gone = error?.status === 404;
            notify(gone ? `“${localNumbers(alarm.text)}” is no longer active.` : describeError('Acknowledging the alarm', error), {
                kind: gone ? 'info' : 'error',
                key: 'alarm-ack',
                timeoutMs: gone ? 5000 : undefined,
            });
        }
    }
}

/** The page title with the alarms first: '⚠ pH above 8.5 · QEL Sensors'. */
export function alarmTitle(alarms) {
    return alarms.length ? `⚠ ${alarms.join(', ')} · ${TITLE}` : TITLE;
}
