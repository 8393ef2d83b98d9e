// What the page says of its data as a whole: the record count, the header's state of the
// service and the sensor, whether the latest reading is current, and the alarms it raises.
// Everything here is read from the page state and the panels; nothing is asked of the service.

import { alarmTitle } from './alarms.js';
import { recordDueWithin } from './health.js';
import { recordCount, typicalStep } from './series.js';
import { parseTimestamp } from './time.js';

const $ = (id) => document.getElementById(id);

export class PageStatus {
    constructor({ state, series, readings, health, connect, alarms }) {
        Object.assign(this, { state, series, readings, health, connect, alarms });
    }

    // The interval the header and the tiles judge record ages by: the sensor's, else the
    // spacing of the records themselves.
    interval() {
        return this.state.sensorInterval ?? typicalStep(this.series);
    }

    showCount() {
        const n = recordCount(this.series);
        $('chart-count').textContent = n ? `${n.toLocaleString('en')} record${n === 1 ? '' : 's'}` : 'No records';
        $('chart-empty').hidden = n > 0;
        $('chart').hidden = n === 0;
        const note = $('chart-note');
        const backwards = this.series.backwards;
        note.hidden = backwards < 0;
        if (backwards >= 0) {
            note.textContent =
                `The sensor's clock went back at record ${(backwards + 1).toLocaleString('en')}: ` +
                'the chart shows the records in the order they came, spaced evenly, with their times.';
        }
        this.showHealth();
    }

    showHealth() {
        const { state } = this;
        if (state.serviceDown || !state.health) return;
        const shown = this.health.show(state.health, {
            interval: this.interval(),
            latest: this.readings.latest,
            records: recordCount(this.series),
        });
        this.connect.showHealth(state.health, shown);
        const scanning = shown === 'scanning';
        const scan = $('scan-state');
        scan.dataset.scanning = String(scanning);
        scan.textContent = scanning ? 'A scan is running' : state.linkOpen ? 'No scan running' : 'Not connected';
    }

    // Seconds since the latest record, counted on between "/health" replies; without a record
    // since the service started, from the sensor's own time of the reading.
    latestAge() {
        const { health, healthAt } = this.state;
        if (health && typeof health.seconds_since_last_record === 'number') {
            return health.seconds_since_last_record + (performance.now() - healthAt) / 1000;
        }
        const measured = parseTimestamp(this.readings.latest?.dtMeasured);
        return Number.isNaN(measured) ? null : Date.now() / 1000 - measured;
    }

    // Whether the latest reading is current, and how old it is.
    showFreshness() {
        const { health, serviceDown } = this.state;
        let reason = null;
        if (serviceDown) reason = 'the service is unreachable';
        else if (!health) reason = null;
        else if (!health.link_open) {
            reason = /lost/i.test((health.notes ?? []).join(' '))
                ? 'the link to the sensor was lost'
                : 'no sensor connected';
        } else {
            const age = this.latestAge();
            if (age === null || age > recordDueWithin(this.interval())) reason = 'no new record';
        }
        this.readings.setStale(reason ? { reason, ageSeconds: this.latestAge() } : null);
        this.showAlarms();
    }

    // Readings outside their limits, and data that stopped coming, in the tiles and the title.
    showAlarms() {
        const { readings } = this;
        const current = readings.latest && !readings.stale ? readings.latest : null;
        const broken = this.alarms.check(current);
        readings.showAlarms(broken);
        const texts = [...broken.values()];
        if (readings.latest && readings.stale && this.state.linkOpen) texts.push('no new data');
        if (document.title !== alarmTitle(texts)) document.title = alarmTitle(texts);
    }
}
