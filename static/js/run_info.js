// What a run is about: its name, site, position, depth, operator and a description, all optional.
// Asked for when a new run starts and editable later for any run, in one dialog; shown in the
// Runs table and on the run's report.

import { clearFormErrors, showFieldError, showRefusal, typedNumber } from './form_fields.js';

// max: the most characters of a text; range: [lowest, highest] of a number.
export const RUN_INFO_FIELDS = [
    { key: 'name', label: 'Name', max: 200, placeholder: 'Harbour mouth, spring tide' },
    { key: 'site', label: 'Site', max: 200 },
    { key: 'latitude', label: 'Latitude (°, north positive)', range: [-90, 90], unit: 'decimal degrees', placeholder: '54.3233' },
    { key: 'longitude', label: 'Longitude (°, east positive)', range: [-180, 180], unit: 'decimal degrees', placeholder: '10.1228' },
    { key: 'depth', label: 'Depth (m)', range: [0, Infinity], unit: 'metres' },
    { key: 'operator', label: 'Operator', max: 200 },
    { key: 'description', label: 'Description', max: 2000, lines: true },
];

/** '54.3233° N, 10.1228° E' from a run's info, '' without a position. */
export function positionText(info) {
    const { latitude: lat, longitude: lon } = info ?? {};
    if (typeof lat !== 'number' || typeof lon !== 'number') return '';
    return `${Math.abs(lat)}° ${lat < 0 ? 'S' : 'N'}, ${Math.abs(lon)}° ${lon < 0 ? 'W' : 'E'}`;
}

/** The run's info in one line for a table: 'Site · 54.3° N, 10.1° E · 5 m deep · by A. Diver'. */
export function infoLine(info) {
    if (!info) return '';
    return [
        info.site,
        positionText(info),
        typeof info.depth === 'number' ? `${info.depth} m deep` : '',
        info.operator ? `by ${info.operator}` : '',
    ]
        .filter(Boolean)
        .join(' · ');
}

/** The members of info that are set: what a new run is started with. */
export const setMembers = (info) => Object.fromEntries(Object.entries(info).filter(([, v]) => v !== null));

/** The dialog that asks for a run's info. */
export class RunInfoDialog {
    constructor() {
        this.dialog = document.getElementById('run-info-dialog');
        this.form = document.getElementById('run-info-form');
        this.title = document.getElementById('run-info-title');
        this.question = document.getElementById('run-info-question');
        this.error = document.getElementById('run-info-error');
        this.ok = document.getElementById('run-info-ok');
        this.inputs = {};
        const fields = this.form.querySelector('.run-info-fields');
        for (const f of RUN_INFO_FIELDS) {
            const field = document.createElement('div');
            field.className = `field run-info-${f.key}`;
            const label = document.createElement('label');
            const input = document.createElement(f.lines ? 'textarea' : 'input');
            input.id = `run-info-${f.key}`;
            if (f.lines) input.rows = 3;
            else input.type = 'text';
            if (f.range) input.inputMode = 'decimal';
            if (f.max) input.maxLength = f.max;
            if (f.placeholder) input.placeholder = `e.g. ${f.placeholder}`;
            input.autocomplete = 'off';
            label.htmlFor = input.id;
            label.textContent = f.label;
            field.append(label, input);
            fields.append(field);
            this.inputs[f.key] = input;
        }
        // Enter in a field saves; Cancel is no submit button, so it never is the form's default.
        this.form.addEventListener('submit', (event) => {
            event.preventDefault();
            this.submit();
        });
        document.getElementById('run-info-cancel').addEventListener('click', () => this.dialog.close('cancel'));
    }

    /**
     * Opens the dialog with info filled in; save(info) sends what the form holds (members left
     * empty are null) and answers the run, or throws a refusal shown in the form. Resolves with
     * save's answer, or null when cancelled.
     */
    ask({ title, question = '', okLabel = 'Save', info = {}, save }) {
        this.title.textContent = title;
        this.question.textContent = question;
        this.question.hidden = !question;
        this.ok.textContent = okLabel;
        this.error.hidden = true;
        clearFormErrors(this.form);
        for (const f of RUN_INFO_FIELDS) {
            const value = info?.[f.key];
            this.inputs[f.key].value = value === undefined || value === null ? '' : String(value);
        }
        this.save = save;
        this.answer = null;
        this.dialog.returnValue = '';
        return new Promise((resolve) => {
            this.dialog.addEventListener('close', () => resolve(this.answer), { once: true });
            this.dialog.showModal();
        });
    }

    // The form's info, or null after marking a field that is wrong.
    read() {
        const info = {};
        for (const f of RUN_INFO_FIELDS) {
            const input = this.inputs[f.key];
            if (!f.range) {
                const text = f.lines ? input.value.trim() : input.value.trim().replace(/\s+/g, ' ');
                info[f.key] = text || null;
                continue;
            }
            const value = typedNumber(input.value);
            const [low, high] = f.range;
            if (value === '') {
                info[f.key] = null;
            } else if (!(value >= low && value <= high)) {
                const words = high === Infinity ? `at least ${low}` : `from ${low} to ${high}`;
                showFieldError(input, `A number ${words}, in ${f.unit}.`);
                input.focus();
                return null;
            } else {
                info[f.key] = value;
            }
        }
        return info;
    }

    async submit() {
        this.error.hidden = true;
        clearFormErrors(this.form);
        const info = this.read();
        if (!info) return;
        this.ok.disabled = true;
        try {
            this.answer = await this.save(info);
            this.dialog.close('ok');
        } catch (error) {
            showRefusal(error, this.inputs, this.error);
        } finally {
            this.ok.disabled = false;
        }
    }
}
