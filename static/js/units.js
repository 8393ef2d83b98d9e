// The units the lab gives each quantity (the sensor's lines do not say them): kept by the service
// with each run, shown wherever a reading is, and set in the Units form. Places that show a unit
// hold a span made by unitSpan(); a change of units fills every one of them in again.

import { clearFormErrors, showRefusal } from './form_fields.js';
import { publishApi, quantityKey } from './publish_api.js';
import { QUANTITIES } from './series.js';

// As the service starts with them; pH has none.
const DEFAULTS = { ph: '', temperature: '°C', salinity: 'PSU', conductivity: 'mS/cm' };
let units = { ...DEFAULTS };

/** The unit of a quantity by the page's name ('Temperature' => '°C'), '' for none. */
export const unitOf = (key) => units[quantityKey(key)] ?? '';

/** 'Temperature (°C)'; 'pH' without a unit. */
export const withUnit = (label, key) => (unitOf(key) ? `${label} (${unitOf(key)})` : label);

// How a span shows its unit: after a value ('12.3 °C') or after a name ('Temperature (°C)').
const unitText = (key, form) => {
    const unit = unitOf(key);
    if (!unit) return '';
    return form === 'name' ? ` (${unit})` : ` ${unit}`;
};

/** A span showing the unit of key after a value, or after a quantity's name with form 'name'. */
export function unitSpan(key, form = 'value') {
    const span = document.createElement('span');
    span.className = 'unit';
    span.dataset.unit = key;
    span.dataset.unitForm = form;
    span.textContent = unitText(key, form);
    return span;
}

/** A quantity's name with its unit, as one piece of text: 'Temperature (°C)'. */
export function nameWithUnit(label, key) {
    const span = document.createElement('span');
    span.className = 'quantity-name';
    span.append(label, unitSpan(key, 'name'));
    return span;
}

/** Puts the unit after the name in the label of each reading's tile (a .tile of data-quantity 'pH', ...). */
export function addUnitsToTiles(root) {
    for (const tile of root.querySelectorAll('.tile[data-quantity]')) {
        const label = tile.querySelector('.tile-label');
        const name = [...label.childNodes].find((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim());
        name.replaceWith(nameWithUnit(name.textContent.trim(), tile.dataset.quantity));
    }
}

/** Takes the units the service gave ({ph, temperature, ...}) and shows them everywhere. */
export function showUnits(next) {
    if (!next || typeof next !== 'object') return;
    const merged = { ...DEFAULTS, ...next };
    if (JSON.stringify(merged) === JSON.stringify(units)) return;
    units = merged;
    for (const span of document.querySelectorAll('[data-unit]')) {
        span.textContent = unitText(span.dataset.unit, span.dataset.unitForm);
    }
    listeners.forEach((listener) => listener(units));
}

const listeners = new Set();
export const onUnitsChange = (listener) => listeners.add(listener);

/** The Units form: one field per quantity, saved as a change to the current run's units. */
export class UnitsPanel {
    /** onSaved(): after the service took a change (it lists it as an event). */
    constructor({ onSaved }) {
        this.onSaved = onSaved;
        this.form = document.getElementById('units-form');
        this.result = document.getElementById('units-result');
        this.inputs = {};
        const fields = this.form.querySelector('.units-fields');
        for (const q of QUANTITIES) {
            const field = document.createElement('div');
            field.className = 'field';
            const label = document.createElement('label');
            const input = document.createElement('input');
            input.id = `unit-${quantityKey(q.key)}`;
            input.type = 'text';
            input.maxLength = 16;
            input.autocomplete = 'off';
            input.spellcheck = false;
            label.htmlFor = input.id;
            label.textContent = q.label;
            field.append(label, input);
            fields.append(field);
            this.inputs[quantityKey(q.key)] = input;
        }
        this.fill();
        onUnitsChange(() => this.fill());
        this.form.addEventListener('submit', (event) => {
            event.preventDefault();
            this.save();
        });
    }

    // A field being typed in keeps what the user typed.
    fill() {
        for (const [key, input] of Object.entries(this.inputs)) {
            if (document.activeElement !== input) input.value = units[key];
        }
    }

    async refresh() {
        try {
            showUnits(await publishApi.units());
        } catch {
            // An older service has no units: the defaults stand. The header reports a lost one.
        }
    }

    async save() {
        const changes = {};
        for (const [key, input] of Object.entries(this.inputs)) {
            if (input.value.trim() !== units[key]) changes[key] = input.value.trim();
        }
        this.result.className = 'result';
        clearFormErrors(this.form);
        if (!Object.keys(changes).length) {
            this.result.textContent = 'No change.';
            return;
        }
        try {
            showUnits(await publishApi.setUnits(changes));
            this.result.className = 'result result-good';
            this.result.textContent = 'Saved!';
            this.onSaved();
        } catch (error) {
            showRefusal(error, this.inputs, this.result);
        }
    }
}
