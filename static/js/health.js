// The header's one-glance state of the service and the sensor, from "/health".

// Records younger than this mean a scan is running (the reader stores them every 2 seconds).
const SCANNING_WITHIN_SECONDS = 15;

/**
 * {state, label, detail} for a "/health" reply. state is one of 'scanning', 'connected',
 * 'stale', 'lost', 'disconnected'.
 */
export function describeHealth(health) {
    const notes = Array.isArray(health?.notes) ? health.notes : [];
    const facts = [];
    if (health?.port) facts.push(health.port);
    if (health?.baud_rate) facts.push(`${health.baud_rate} baud`);
    if (typeof health?.records === 'number') {
        facts.push(`${health.records.toLocaleString('en')} record${health.records === 1 ? '' : 's'}`);
    }
    const detail = facts.join(' · ');
    if (!health?.link_open) {
        const lost = notes.some((n) => /lost/i.test(n));
        return lost
            ? { state: 'lost', label: 'Link to the sensor lost', detail }
            : { state: 'disconnected', label: 'Not connected', detail: '' };
    }
    if (!health.reader_running) {
        return { state: 'stale', label: 'Connected, output not read', detail };
    }
    if (health.sensor_answered === false) {
        return { state: 'stale', label: 'Port open, no answer from the sensor', detail };
    }
    if (notes.some((n) => /no output/i.test(n))) {
        return { state: 'stale', label: 'Connected, sensor quiet', detail };
    }
    const age = health.seconds_since_last_record;
    if (typeof age === 'number' && age <= SCANNING_WITHIN_SECONDS) {
        return { state: 'scanning', label: 'Scanning', detail };
    }
    return { state: 'connected', label: 'Connected, idle', detail };
}

/** The MQTT telemetry's state from "/health": off (null), connected, or waiting for the broker. */
export function describeMqtt(mqtt) {
    if (mqtt === undefined) return '';
    if (mqtt === null) return 'MQTT off';
    return mqtt.state === 'connected' ? 'MQTT connected' : 'MQTT not connected';
}

export class HealthView {
    constructor(pill, detail) {
        this.pill = pill;
        this.label = pill.querySelector('.health-label');
        this.detail = detail;
        this.state = 'unknown';
    }

    show(health) {
        const { state, label, detail } = describeHealth(health);
        this.set(state, label, [detail, describeMqtt(health?.mqtt)].filter(Boolean).join(' · '));
        return state;
    }

    unreachable() {
        this.set('unreachable', 'Service unreachable', 'Retrying…');
    }

    set(state, label, detail) {
        this.state = state;
        this.pill.className = `health health-${state}`;
        this.pill.dataset.state = state;
        if (this.label.textContent !== label) this.label.textContent = label;
        this.detail.textContent = detail;
    }
}
