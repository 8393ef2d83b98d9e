// The header's one-glance state of the service and the sensor, from "/health": the scan as the
// sensor told it, the latest status flags and the interval the sensor reported.

// Without a reported interval, records younger than this are on time.
const SCANNING_WITHIN_SECONDS = 15;
// The reader stores output every 2 seconds and the page polls every 2 to 3: a record is late
// only after its interval and this much more.
const RECORD_SLACK_SECONDS = 8;

/** How old the latest record may get before it is late: 5 s => 15 s, 60 s => 98 s. */
export function recordDueWithin(intervalSeconds) {
    if (!(intervalSeconds > 0)) return SCANNING_WITHIN_SECONDS;
    return Math.max(SCANNING_WITHIN_SECONDS, Math.ceil(intervalSeconds * 1.5) + RECORD_SLACK_SECONDS);
}

function plural(n, word) {
    return `${n.toLocaleString()} ${word}${n === 1 ? '' : 's'}`;
}

/** 'just now', '42 s', '9 min', '3 h 5 min', '2 d 4 h' for an age in seconds. */
export function describeAge(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 2) return 'just now';
    if (s < 60) return `${s} s ago`;
    const m = Math.floor(s / 60);
    if (m < 60) return `${m} min ago`;
    const h = Math.floor(m / 60);
    if (h < 24) return `${h} h ${m % 60} min ago`;
    return `${Math.floor(h / 24)} d ${h % 24} h ago`;
}

/**
 * {state, tone, label, detail} for a "/health" reply. state is one of 'scanning', 'connected',
 * 'connecting', 'stale', 'lost', 'disconnected'; tone is 'good', 'idle', 'warn', 'bad' or 'off'
 * (the colour). context: {interval} the sensor's interval in seconds, {latest} the latest
 * measurement with its status flags, {records} the record count the page holds (so header and
 * chart agree), {connecting} a connect request is under way.
 */
export function describeHealth(health, { interval = null, latest = null, records = null, connecting = false } = {}) {
    const notes = Array.isArray(health?.notes) ? health.notes : [];
    const facts = [];
    if (health?.port) facts.push(health.port);
    if (health?.baud_rate) facts.push(`${health.baud_rate} baud`);
    const count = typeof records === 'number' ? records : health?.records;
    if (typeof count === 'number') facts.push(plural(count, 'record'));
    const detail = facts.join(' · ');
    if (connecting) return { state: 'connecting', tone: 'idle', label: 'Connecting…', detail };
    if (!health?.link_open) {
        const lost = notes.some((n) => /lost/i.test(n));
        return lost
            ? { state: 'lost', tone: 'bad', label: 'Link to the sensor lost', detail }
            : { state: 'disconnected', tone: 'off', label: 'Not connected', detail: '' };
    }
    if (!health.reader_running) {
        return { state: 'stale', tone: 'warn', label: 'Port open, output not read', detail };
    }
    if (health.sensor_answered === false) {
        return { state: 'stale', tone: 'warn', label: 'Port open, no answer yet', detail };
    }

    // Scanning only when the sensor said so (or was told to): records alone prove nothing.
    const scan = health.scan?.state;
    const age = health.seconds_since_last_record;
    let state = 'connected';
    let label = scan === 'idle' ? 'Connected, idle' : 'Connected, scan state unknown';
    let overdue = false;
    if (scan === 'scanning') {
        state = 'scanning';
        label = 'Scanning';
        overdue = typeof age === 'number' && age > recordDueWithin(interval);
    } else if (notes.some((n) => /no output/i.test(n))) {
        state = 'stale';
        label = 'Connected, sensor quiet';
    }

    // Faults the sensor reports colour the header whatever it is doing.
    let tone = state === 'scanning' ? (overdue ? 'warn' : 'good') : state === 'stale' ? 'warn' : 'idle';
    const problems = [];
    if (latest && typeof latest === 'object' && latest['Sensor Status'] === 1) {
        tone = 'bad';
        problems.push(latest['Sensor Diagnostics'] || 'sensor error');
    }
    if (latest && typeof latest === 'object' && latest['Transducer Status'] === 1) {
        if (tone !== 'bad') tone = 'warn';
        problems.push(latest['Transducer Health'] || 'transducer needs attention');
    } else if (notes.some((n) => /transducer/i.test(n))) {
        if (tone !== 'bad') tone = 'warn';
        problems.push('transducer needs attention');
    }
    const storage = notes.find((n) => /history cannot be written/i.test(n));
    if (storage) {
        if (tone !== 'bad') tone = 'warn';
        problems.push(storage);
    }
    if (health.status === 'warn' && tone === 'good') tone = 'warn';
    if (health.status === 'fail') tone = 'bad';
    if (problems.length) label += ` · ${problems.join(', ')}`;
    return { state, tone, label, detail };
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

    show(health, context) {
        const { state, tone, label, detail } = describeHealth(health, context);
        this.set(state, label, [detail, describeMqtt(health?.mqtt)].filter(Boolean).join(' · '), tone);
        return state;
    }

    unreachable() {
        this.set('unreachable', 'Service unreachable', 'Retrying…', 'bad');
    }

    set(state, label, detail, tone) {
        this.state = state;
        this.pill.className = `health health-${state} tone-${tone}`;
        this.pill.dataset.state = state;
        this.pill.dataset.tone = tone;
        if (this.label.textContent !== label) this.label.textContent = label;
        if (this.detail.textContent !== detail) this.detail.textContent = detail;
    }
}
