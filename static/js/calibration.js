// Calibration checks of the current run: a check against a standard (a pH buffer of 7.00, say)
// recorded with the reading, the temperature, the tolerance, who and why, passed or failed; the
// run's list of checks; how often each quantity is to be checked, and whether a check is due. The
// service keeps them in the history file and marks each check on the chart as an event.

import { clearFormErrors, showFieldError, showRefusal, typedNumber } from './form_fields.js';
import { localNumber } from './locale.js';
import { Poller } from './poller.js';
import { publishApi, quantityKey } from './publish_api.js';
import { formatReading } from './readings.js';
import { QUANTITIES } from './series.js';
import { unitOf, unitSpan } from './units.js';
import { zoned } from './time.js';

const quantityOf = (name) => QUANTITIES.find((q) => quantityKey(q.key) === name);
const labelOf = (name) => quantityOf(name)?.label ?? name;

/**
 * A reading of a quantity with its unit, in the locale's decimals as the rest of the page: ('ph',
 * 7.031) => '7.031'; ('temperature', 20) => '20.0 °C'.
 */
export function valueText(name, value) {
    if (typeof value !== 'number') return '–';
    const q = quantityOf(name);
    const unit = q ? unitOf(q.key) : '';
    return `${localNumber(formatReading(value, q?.decimals ?? 0))}${unit ? ` ${unit}` : ''}`;
}

/** 'pH: every 30 days, last passed 2027-01-04 10:00 UTC, next due 2027-02-03 10:00 UTC'. */
export function dueText(name, due) {
    const parts = [`every ${due.days} day${due.days === 1 ? '' : 's'}`];
    parts.push(due.last_passed ? `last passed ${zoned(due.last_passed)}` : 'no passing check yet');
    if (due.overdue) parts.push('check due now');
    else if (due.due) parts.push(`next due ${zoned(due.due)}`);
    return `${labelOf(name)}: ${parts.join(', ')}`;
}

/** The cells of a check for a table: time, quantity, standard, reading, temperature, tolerance, result, operator, note. */
export function checkCells(check) {
    return [
        zoned(check.time),
        labelOf(check.quantity),
        valueText(check.quantity, check.standard),
        valueText(check.quantity, check.reading),
        valueText('temperature', check.temperature),
        `± ${localNumber(formatReading(check.tolerance))}`,
        check.passed ? 'Passed' : 'Failed',
        check.operator ?? '',
        check.note ?? '',
    ];
}

export class CalibrationPanel {
    /** onRecorded(): after a check was recorded (the service lists it as an event). */
    constructor({ onRecorded }) {
        const $ = (id) => document.getElementById(id);
        this.onRecorded = onRecorded;
        this.form = $('calibration-form');
        this.result = $('cal-result');
        this.dueList = $('calibration-due');
        this.empty = $('calibration-empty');
        this.scroll = $('calibration-scroll');
        this.body = $('calibration-table').tBodies[0];
        this.dueForm = $('calibration-due-form');
        this.dueResult = $('cal-due-result');
        this.inputs = {
            quantity: $('cal-quantity'),
            standard: $('cal-standard'),
            tolerance: $('cal-tolerance'),
            reading: $('cal-reading'),
            temperature: $('cal-temperature'),
            operator: $('cal-operator'),
            note: $('cal-note'),
        };
        for (const q of QUANTITIES) this.inputs.quantity.append(new Option(q.label, quantityKey(q.key)));
        $('cal-temperature').labels[0].append(unitSpan('Temperature', 'name'));
        this.dueInputs = {};
        for (const q of QUANTITIES) {
            const field = document.createElement('div');
            field.className = 'field';
            const input = document.createElement('input');
            input.id = `cal-due-${quantityKey(q.key)}`;
            input.type = 'text';
            input.inputMode = 'numeric';
            input.autocomplete = 'off';
            input.setAttribute('aria-describedby', 'cal-due-hint');
            const label = document.createElement('label');
            label.htmlFor = input.id;
            label.textContent = q.label;
            input.setAttribute('aria-label', `${q.label}: days between checks`);
            field.append(label, input);
            this.dueForm.querySelector('.cal-due-fields').append(field);
            this.dueInputs[quantityKey(q.key)] = input;
        }
        this.form.addEventListener('submit', (event) => {
            event.preventDefault();
            this.record();
        });
        this.dueForm.addEventListener('submit', (event) => {
            event.preventDefault();
            this.saveDue();
        });
        // Due times pass by themselves: the list is read again now and then.
        this.poller = new Poller(() => this.refresh(), 15000);
    }

    start() {
        this.poller.start();
    }

    async refresh() {
        let reply;
        try {
            reply = await publishApi.calibrations();
        } catch (error) {
            // An older service has no checks; a lost one the header reports.
            if (error?.status === 404 || error?.kind === 'network') return;
            throw error;
        }
        this.show(reply);
    }

    show({ checks = [], due = {} }) {
        this.checks = checks;
        this.empty.hidden = checks.length > 0;
        this.scroll.hidden = checks.length === 0;
        this.body.replaceChildren(
            ...checks.map((check) => {
                const tr = document.createElement('tr');
                tr.dataset.passed = String(check.passed);
                for (const text of checkCells(check)) {
                    const td = document.createElement('td');
                    td.textContent = text;
                    tr.append(td);
                }
                tr.children[6].className = check.passed ? 'check-passed' : 'check-failed';
                return tr;
            }),
        );
        this.dueList.replaceChildren(
            ...Object.entries(due).map(([name, d]) => {
                const item = document.createElement('li');
                item.dataset.quantity = name;
                item.dataset.overdue = String(Boolean(d.overdue));
                item.textContent = dueText(name, d);
                return item;
            }),
        );
        for (const [name, input] of Object.entries(this.dueInputs)) {
            if (document.activeElement !== input) input.value = due[name] ? String(due[name].days) : '';
        }
        this.due = due;
    }

    // The check the form holds, or null after marking a field that is wrong.
    read() {
        const { quantity, standard, tolerance, reading, temperature, operator, note } = this.inputs;
        const check = { quantity: quantity.value };
        for (const [name, input, needed] of [
            ['standard', standard, true],
            ['tolerance', tolerance, true],
            ['reading', reading, false],
            ['temperature', temperature, false],
        ]) {
            const value = typedNumber(input.value);
            if (value === '' && !needed) continue;
            if (value === '' || Number.isNaN(value) || (name === 'tolerance' && value < 0)) {
                showFieldError(input, value === '' ? 'Needed: a number.' : name === 'tolerance' ? 'A number of at least 0.' : 'A number, such as 7.00.');
                input.focus();
                return null;
            }
            check[name] = value;
        }
        for (const [name, input] of [['operator', operator], ['note', note]]) {
            if (input.value.trim()) check[name] = input.value.trim();
        }
        return check;
    }

    async record() {
        clearFormErrors(this.form);
        this.result.className = 'result';
        this.result.textContent = '';
        const check = this.read();
        if (!check) return;
        try {
            const saved = await publishApi.addCalibration(check);
            this.result.className = `result ${saved.passed ? 'result-good' : 'result-bad'}`;
            this.result.textContent = saved.passed
                ? `Passed: ${valueText(saved.quantity, saved.reading)} against ${valueText(saved.quantity, saved.standard)}.`
                : `Failed: ${valueText(saved.quantity, saved.reading)} is more than ${localNumber(formatReading(saved.tolerance))} from ${valueText(saved.quantity, saved.standard)}.`;
            this.inputs.reading.value = '';
            this.inputs.temperature.value = '';
            this.inputs.note.value = '';
            this.onRecorded();
            await this.refresh();
        } catch (error) {
            showRefusal(error, this.inputs, this.result);
        }
    }

    async saveDue() {
        clearFormErrors(this.dueForm);
        this.dueResult.className = 'result';
        const due = {};
        for (const [name, input] of Object.entries(this.dueInputs)) {
            const text = input.value.trim();
            if (text === '') {
                due[name] = null;
            } else if (/^\d{1,4}$/.test(text) && Number(text) >= 1 && Number(text) <= 3650) {
                due[name] = Number(text);
            } else {
                showFieldError(input, 'Whole days, 1 to 3650, or empty.');
                input.focus();
                return;
            }
        }
        try {
            await publishApi.setCalibrationDue(due);
            this.dueResult.className = 'result result-good';
            this.dueResult.textContent = 'Saved!';
            await this.refresh();
        } catch (error) {
            showRefusal(error, this.dueInputs, this.dueResult);
        }
    }
}
