// The latest measurement and the sensor's status flags from "/getLatestData". A reading that is
// no longer current (no link, no service, or older than the sensor's interval allows) is greyed
// and says how old it is, so it never passes for a live value.

import { describeAge } from './health.js';
import { isNoData } from './json_text.js';
import { localNumber, localNumbers } from './locale.js';
import { QUANTITIES } from './series.js';

/** A value with at least minDecimals decimals: (8, 2) => '8.00', (35.125, 1) => '35.125'. */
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
    const hasCode = code !== undefined && code !== null;
    if (typeof text !== 'string' || !text) {
        return { good, text: hasCode ? `Unknown code ${code}` : 'Unknown' };
    }
    return { good, text: hasCode && !good ? `${text} (code ${code})` : text };
}

export class ReadingsView {
    constructor(root) {
        this.card = root.querySelector('.readings');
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
        this.latest = null;
        this.stale = null;
    }

    show(latest) {
        const none = isNoData(latest) || latest === null || typeof latest !== 'object';
        this.latest = none ? null : latest;
        this.empty.hidden = !none;
        this.tiles.hidden = none;
        this.badges.hidden = none;
        if (none) {
            this.measuredAt.textContent = '';
            return;
        }
        for (const q of QUANTITIES) {
            const element = this.values[q.key];
            const value = latest[q.key];
            const invalid = typeof value === 'number' && Number.isNaN(value);
            const text = invalid ? 'invalid' : localNumber(formatReading(value, q.decimals));
            if (element.textContent !== text) element.textContent = text;
            element.classList.toggle('tile-invalid', invalid);
        }
        this.setBadge(this.sensorBadge, statusBadge(latest['Sensor Status'], latest['Sensor Diagnostics']), 'bad');
        this.setBadge(
            this.transducerBadge,
            statusBadge(
                latest['Transducer Status'],
                latest['Transducer Health'],
                latest['Transducer Health Code'],
            ),
            'warn',
        );
        this.showAge();
    }

    /** Marks the tiles whose reading breaks a limit: alarms maps a quantity to its text. */
    showAlarms(alarms) {
        for (const q of QUANTITIES) {
            const tile = this.values[q.key].closest('.tile');
            const text = alarms.get(q.key) ?? '';
            tile.dataset.alarm = String(Boolean(text));
            let note = tile.querySelector('.tile-alarm');
            if (!note) {
                note = document.createElement('span');
                note.className = 'tile-alarm';
                tile.append(note);
            }
            note.textContent = localNumbers(text);
        }
    }

    /** One trend per quantity (1, -1, 0 or null), shown as an arrow on its tile. */
    showTrends(trends) {
        QUANTITIES.forEach((q, k) => {
            const tile = this.values[q.key].closest('.tile');
            let mark = tile.querySelector('.tile-trend');
            if (!mark) {
                mark = document.createElement('span');
                mark.className = 'tile-trend';
                tile.querySelector('.tile-label').append(mark);
            }
            const t = trends[k];
            const [arrow, words] = t === null ? ['', ''] : t > 0 ? ['↑', 'rising'] : t < 0 ? ['↓', 'falling'] : ['→', 'steady'];
            mark.textContent = arrow;
            mark.title = words;
            mark.dataset.trend = words;
            if (words) mark.setAttribute('aria-label', words);
            else mark.removeAttribute('aria-label');
            mark.setAttribute('role', words ? 'img' : 'presentation');
        });
    }

    /**
     * Whether the reading is current: stale {reason, ageSeconds} or null. ageSeconds may be
     * null when the age is unknown (the service is unreachable).
     */
    setStale(stale) {
        this.stale = stale;
        this.showAge();
    }

    showAge() {
        const stale = this.latest ? this.stale : null;
        this.card.classList.toggle('stale', Boolean(stale));
        this.card.dataset.stale = String(Boolean(stale));
        if (!this.latest) return;
        // Records carry the sensor's time, which has no zone of its own.
        let text = this.latest.dtMeasured ? `Measured ${this.latest.dtMeasured} (sensor's clock)` : '';
        if (stale) {
            const age = typeof stale.ageSeconds === 'number' ? `, ${describeAge(stale.ageSeconds)}` : '';
            text += ` (not current${age}: ${stale.reason})`;
        }
        if (this.measuredAt.textContent !== text) this.measuredAt.textContent = text;
    }

    // tone: the colour of a flag that is not good, 'bad' for errors, 'warn' for warnings.
    setBadge(element, { good, text }, tone) {
        const kind = good ? 'good' : tone;
        element.className = `badge badge-${kind}`;
        element.dataset.good = String(good);
        element.replaceChildren();
        const icon = document.createElement('span');
        icon.className = 'badge-icon';
        icon.setAttribute('aria-hidden', 'true');
        icon.textContent = good ? '✓' : '!';
        const label = document.createElement('span');
        label.textContent = text;
        element.append(icon, label);
        // The colour and the icon say how bad a fault is; a screen reader hears it once, first.
        if (!good) {
            const severity = document.createElement('span');
            severity.className = 'visually-hidden';
            severity.textContent = kind === 'bad' ? 'Error: ' : 'Warning: ';
            label.before(severity);
        }
    }
}
