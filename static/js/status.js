// What the page says of its data as a whole: the record count, the header's state of the
// service and the sensor, the scan as the sensor told it, whether the latest reading is current,
// and the alarms the service holds. Everything here is read from the page state and the
// panels; nothing is asked of the service.

import { alarmTitle } from './alarms.js';
import { recordDueWithin } from './health.js';
import { localNumbers } from './locale.js';
import { describeQuiet, describeScan } from './scan.js';
import { recordCount, typicalStep } from './series.js';
import { parseTimestamp, serviceNow } from './time.js';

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
        $('chart-count').textContent = n ? `${n.toLocaleString()} record${n === 1 ? '' : 's'}` : 'No records';
        $('chart-empty').hidden = n > 0;
        $('chart').hidden = n === 0;
        const note = $('chart-note');
        const { backwards, unordered } = this.series;
        note.hidden = backwards < 0 && !unordered;
        if (!note.hidden) {
            // Before the records the page holds, the service tells only that it went back.
            const where = backwards >= 0 ? ` at record ${(backwards + 1).toLocaleString()}` : '';
            note.textContent =
                `The sensor's clock went back${where}: ` +
                'the chart shows the records in the order they came, spaced evenly, with their times.';
        }
        this.showHealth();
    }

    showHealth() {
        const { state } = this;
        if (state.serviceDown || !state.health) return;
        this.health.show(state.health, {
            interval: this.interval(),
            latest: this.readings.latest,
            records: recordCount(this.series),
            connecting: state.connecting,
        });
        this.connect.showLink(state.sensor?.link ?? null, state.connecting);
        this.showScan();
    }

    // The scan as the sensor told it, and records that stopped coming, said apart.
    showScan() {
        const { sensor, linkOpen } = this.state;
        const scan = $('scan-state');
        const source = $('scan-source');
        const quiet = $('scan-quiet');
        const described = linkOpen && sensor ? describeScan(sensor.scan) : null;
        scan.dataset.state = described?.state ?? 'none';
        scan.dataset.scanning = String(described?.state === 'scanning');
        scan.textContent = described ? described.text : 'Not connected';
        source.textContent = described ? described.source : '';
        source.hidden = !described;
        const words = linkOpen ? describeQuiet(sensor, sensor?.interval ?? this.state.sensorInterval) : '';
        quiet.textContent = words;
        quiet.hidden = !words;
    }

    // Seconds since the latest record, counted on between "/health" replies; without a record
    // since the service started, from the sensor's own time of the reading against the
    // computer's clock.
    latestAge() {
        const { health, healthAt } = this.state;
        if (health && typeof health.seconds_since_last_record === 'number') {
            return health.seconds_since_last_record + (performance.now() - healthAt) / 1000;
        }
        const measured = parseTimestamp(this.readings.latest?.dtMeasured);
        const now = serviceNow();
        return Number.isNaN(measured) || Number.isNaN(now) ? null : now - measured;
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

    // The alarms the service holds active, in their list, the tiles and the title.
    showAlarms() {
        const byQuantity = this.alarms.showActive(this.state.alarms);
        this.readings.showAlarms(byQuantity);
        const title = alarmTitle(this.state.alarms.map((alarm) => localNumbers(alarm.text)));
        if (document.title !== title) document.title = title;
    }
}
