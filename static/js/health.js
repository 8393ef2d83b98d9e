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
export function describeHealth(health, context = {}) {
    const described = healthState(health, context);
    return { ...described, why: described.why ?? STATE_WHY[described.state] ?? '' };
}

// What each state of the header means, in one line.
const STATE_WHY = {
    scanning: 'The sensor measures and sends a record every interval; the service keeps each one.',
    connected: 'The service talks to the sensor; press Start to measure.',
    connecting: "The service opens the port and waits for the sensor's first answer.",
    stale: 'The port is open but the sensor sends nothing: check that it is switched on and scanning.',
    lost: 'The port went away (cable unplugged or sensor off): records stopped; connect again.',
    disconnected: 'No serial port is open: pick the sensor\'s port and press Connect.',
};

/**
 * The header's small facts, each with what it means: [{text, why}]. records: the record count
 * the page holds.
 */
export function healthFacts(health, records = null) {
    const facts = [];
    if (health?.port) facts.push({ text: health.port, why: 'The serial port the sensor is connected on.' });
    if (health?.baud_rate) {
        facts.push({
            text: `${health.baud_rate} baud`,
            why: "The serial line's speed in signals per second; it must match the sensor's own setting.",
        });
    }
    const count = typeof records === 'number' ? records : health?.records;
    if (typeof count === 'number') facts.push({ text: plural(count, 'record'), why: 'Records in the current run.' });
    return facts;
}

function healthState(health, { interval = null, latest = null, records = null, connecting = false } = {}) {
    const notes = Array.isArray(health?.notes) ? health.notes : [];
    const detail = healthFacts(health, records)
        .map((fact) => fact.text)
        .join(' · ');
    if (connecting) return { state: 'connecting', tone: 'idle', label: 'Connecting…', detail };
    if (!health?.link_open) {
        const lost = notes.some((n) => /lost/i.test(n));
        return lost
            ? { state: 'lost', tone: 'bad', label: 'Link to the sensor lost', detail }
            : { state: 'disconnected', tone: 'off', label: 'Not connected', detail: '' };
    }
    if (!health.reader_running) {
        return {
            state: 'stale',
            tone: 'warn',
            label: "Port open, the sensor's output not read",
            why: 'The service opened the port but does not read what the sensor sends: disconnect and connect again.',
            detail,
        };
    }
    if (health.sensor_answered === false) {
        return {
            state: 'stale',
            tone: 'warn',
            label: 'Port open, no answer yet',
            why: 'The port is open but the sensor has not answered: check that it is switched on and that this is its port.',
            detail,
        };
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
    const why =
        scan === 'scanning' || state === 'stale'
            ? undefined
            : scan === 'idle'
              ? 'The sensor is connected and not measuring: press Start to measure.'
              : 'The sensor is connected; it has not said yet whether it measures.';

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
    return { state, tone, label, detail, why };
}

/**
 * The MQTT telemetry's state from "/health" with what it means: off (null), connected, or
 * waiting for the broker; null when the service does not say.
 */
export function mqttFact(mqtt) {
    if (mqtt === undefined) return null;
    if (mqtt === null) {
        return {
            text: 'Telemetry (MQTT) off',
            why: 'The service sends the readings to no MQTT broker (mqtt_host in qel.properties turns it on).',
        };
    }
    return mqtt.state === 'connected'
        ? { text: 'Telemetry (MQTT) on', why: 'The service sends every reading to the MQTT broker as it comes.' }
        : {
              text: 'Telemetry (MQTT) not connected',
              why: 'The service cannot reach its MQTT broker and tries again; readings are kept meanwhile.',
          };
}

/** The MQTT telemetry's state in words: 'Telemetry (MQTT) off', or '' when the service does not say. */
export function describeMqtt(mqtt) {
    return mqttFact(mqtt)?.text ?? '';
}

export class HealthView {
    constructor(pill, detail) {
        this.pill = pill;
        this.label = pill.querySelector('.health-label');
        // The state in one line, for the pill's description.
        this.why = document.getElementById(pill.getAttribute('aria-describedby'));
        this.detail = detail;
        this.state = 'unknown';
    }

    show(health, context) {
        const { state, tone, label, detail, why } = describeHealth(health, context);
        const facts = detail ? healthFacts(health, context?.records) : [];
        const mqtt = mqttFact(health?.mqtt);
        this.set(state, label, mqtt ? [...facts, mqtt] : facts, tone, why);
        return state;
    }

    unreachable() {
        this.set('unreachable', 'Service unreachable', [{ text: 'Retrying…', why: '' }], 'bad',
            'The page cannot reach the service on this computer: it keeps trying.');
    }

    // facts: [{text, why}], shown one after the other, each explained on hovering it.
    set(state, label, facts, tone, why) {
        this.state = state;
        this.pill.className = `health health-${state} tone-${tone}`;
        this.pill.dataset.state = state;
        this.pill.dataset.tone = tone;
        this.pill.title = why;
        if (this.why.textContent !== why) this.why.textContent = why;
        if (this.label.textContent !== label) this.label.textContent = label;
        const text = facts.map((fact) => fact.text).join(' · ');
        if (this.detail.textContent === text) return;
        this.detail.replaceChildren(
            ...facts.flatMap((fact, k) => {
                const span = document.createElement('span');
                span.textContent = fact.text;
                if (fact.why) span.title = fact.why;
                return k ? [' · ', span] : [span];
            }),
        );
    }
}
