// The latest measurement and the sensor's status flags from "/getLatestData".

import { isNoData } from './json_text.js';

// Decimals each tile shows at least, so that 8.00 does not read "8"; a value with more keeps them.
const MIN_DECIMALS = { pH: 2, Temperature: 1, Salinity: 1, Conductivity: 1 };

export function formatReading(value, minDecimals = 0) {
    if (typeof value !== 'number') return '–';
    if (Number.isNaN(value)) return 'NaN';
    if (!Number.isFinite(value)) return value > 0 ? '∞' : '−∞';
    const text = String(value);
    if (/e/i.test(text)) return text;
    const decimals = text.includes('.') ? text.length - text.indexOf('.') - 1 : 0;
    return decimals >= minDecimals ? text : value.toFixed(minDecimals);
}

/**
 * How one status flag reads: {good, text}. flag is 0 or 1; text the table's wording or null
 * for a code outside the table.
 */
export function statusBadge(flag, text, code) {
    const good = flag === 0;
    let wording = typeof text === 'string' && text ? text : null;
    if (wording === null) wording = code !== undefined && code !== null ? `Unknown code ${code}` : 'Unknown';
    if (code !== undefined && code !== null && !good) wording += ` (code ${code})`;
    return { good, text: wording };
}

export class ReadingsView {
    constructor(root) {
        this.empty = root.querySelector('#readings-empty');
        this.tiles = root.querySelector('#readings');
        this.badges = root.querySelector('#status-badges');
        this.measuredAt = root.querySelector('#measured-at');
        this.values = {
            pH: root.querySelector('#value-ph'),
            Temperature: root.querySelector('#value-temperature'),
            Salinity: root.querySelector('#value-salinity'),
            Conductivity: root.querySelector('#value-conductivity'),
        };
        this.sensorBadge = root.querySelector('#badge-sensor');
        this.transducerBadge = root.querySelector('#badge-transducer');
    }

    show(latest) {
        const none = isNoData(latest) || latest === null || typeof latest !== 'object';
        this.empty.hidden = !none;
        this.tiles.hidden = none;
        this.badges.hidden = none;
        if (none) {
            this.measuredAt.textContent = '';
            return;
        }
        for (const [key, element] of Object.entries(this.values)) {
            const text = formatReading(latest[key], MIN_DECIMALS[key]);
            if (element.textContent !== text) element.textContent = text;
        }
        this.measuredAt.textContent = latest.dtMeasured ? `Measured ${latest.dtMeasured}` : '';
        this.setBadge(
            this.sensorBadge,
            statusBadge(latest['Sensor Status'], latest['Sensor Diagnostics']),
        );
        this.setBadge(
            this.transducerBadge,
            statusBadge(
                latest['Transducer Status'],
                latest['Transducer Health'],
                latest['Transducer Health Code'],
            ),
        );
    }

    setBadge(element, { good, text }) {
        element.className = `badge ${good ? 'badge-good' : 'badge-warn'}`;
        element.dataset.good = String(good);
        element.innerHTML = '';
        const icon = document.createElement('span');
        icon.className = 'badge-icon';
        icon.setAttribute('aria-hidden', 'true');
        icon.textContent = good ? '✓' : '!';
        const label = document.createElement('span');
        label.textContent = text;
        const hidden = document.createElement('span');
        hidden.className = 'visually-hidden';
        hidden.textContent = good ? ' (good)' : ' (warning)';
        element.append(icon, label, hidden);
    }
}
