// The service's HTTP API. The service answers one request at a time, and a connect, a settings
// save or a file download holds up every other request for seconds, so requests here never time
// out on their own: a slow reply means the service is busy, not gone.

import { parseJsonText } from './json_text.js';

const PREFIX = '/v1.0';
// Routes that version 1.1 added: the series in plain JSON, runs, the output's tail, settings one
// at a time.
const PREFIX_NEW = '/v1.1';

export class ApiError extends Error {
    /**
     * kind: 'network' (the service cannot be reached), 'http' (an error status) or 'reply' (a
     * reply that cannot be read). retryAfter: the seconds a 429 asks to wait, or null. field:
     * the input a refusal is about, as the service names it, or null.
     */
    constructor(kind, message, { status = 0, path = '', retryAfter = null, field = null } = {}) {
        super(message);
        this.name = 'ApiError';
        this.kind = kind;
        this.status = status;
        this.path = path;
        this.retryAfter = retryAfter;
        this.field = field;
    }
}

// Told when a request is refused for want of a sign-in (a session that ended, a client that
// never signed in): the page then shows its sign-in form instead of polling.
const signInListeners = new Set();

export function onSignInNeeded(listener) {
    signInListeners.add(listener);
}

function retryAfterSeconds(response) {
    const seconds = Number(response.headers.get('Retry-After'));
    return Number.isFinite(seconds) && seconds >= 0 ? Math.ceil(seconds) : null;
}

// A refusal's words and the input it is about: {message, field}.
async function errorBody(response) {
    try {
        const body = await response.json();
        if (body && typeof body.error === 'string' && body.error) {
            return { message: body.error, field: typeof body.field === 'string' ? body.field : null };
        }
    } catch {
        // Not JSON: fall back to the status text.
    }
    return { message: response.statusText || 'request failed', field: null };
}

// Sends one request; the response once its status says it succeeded. Every request of the page
// goes through here and carries X-QEL-Request, which a page of another origin cannot send
// without a preflight the service refuses: it is how the service knows a change comes from this
// page when the browser sends no Sec-Fetch-Site or Origin (plain HTTP to a lab address).
// signIn: false for the sign-in itself, whose 401 is a wrong password, not a lost session.
async function send(path, { method = 'GET', body, signal, signIn = true } = {}) {
    let response;
    try {
        const headers = { 'X-QEL-Request': '1' };
        if (body !== undefined) headers['Content-Type'] = 'application/json';
        response = await fetch(path, {
            method,
            signal,
            cache: 'no-store',
            headers,
            body: body === undefined ? undefined : JSON.stringify(body),
        });
    } catch (error) {
        if (error?.name === 'AbortError') throw error;
        throw new ApiError('network', 'The service cannot be reached', { path });
    }
    if (!response.ok) {
        const { message, field } = await errorBody(response);
        const error = new ApiError('http', message, {
            field,
            status: response.status,
            path,
            retryAfter: retryAfterSeconds(response),
        });
        if (response.status === 401 && signIn) signInListeners.forEach((l) => l(error));
        throw error;
    }
    return response;
}

/** Sends one request and returns the decoded JSON reply. */
export async function request(path, options = {}) {
    const response = await send(path, options);
    try {
        return await response.json();
    } catch {
        throw new ApiError('reply', 'The service sent a reply that cannot be read', {
            status: response.status,
            path,
        });
    }
}

// The series and view replies: JSON that may hold the bare words NaN and Infinity, decoded
// once; valid(value) tells a reply of the route from anything else.
async function requestSeries(path, valid = (value) => Array.isArray(value.Time)) {
    const response = await send(path);
    let text;
    try {
        text = await response.text();
    } catch {
        throw new ApiError('network', 'The service cannot be reached', { path });
    }
    let value;
    try {
        value = parseJsonText(text);
    } catch {
        value = null;
    }
    if (!value || typeof value.records !== 'number' || !valid(value)) {
        throw new ApiError('reply', 'The service sent data that cannot be read', { path });
    }
    return value;
}

// Replies that are a JSON text sent as a JSON string: decode twice.
async function requestJsonText(path) {
    const outer = await request(path);
    if (typeof outer !== 'string') {
        throw new ApiError('reply', 'The service sent an unexpected reply', { path });
    }
    try {
        return parseJsonText(outer);
    } catch {
        throw new ApiError('reply', 'The service sent data that cannot be read', { path });
    }
}

const get = (route) => request(PREFIX + route);
const post = { method: 'POST', body: {} };

export const api = {
    health: () => request('/health'),
    comPorts: () => get('/getComPorts'),
    comPort: () => get('/getComPort'),
    connect: (port) => request(`${PREFIX}/connectSerial`, { method: 'POST', body: { port } }),
    latest: () => requestJsonText(`${PREFIX}/getLatestData`),
    // One decode and times as numbers: at a million records this is most of the page's start.
    chart: (since) => requestSeries(`${PREFIX_NEW}/getChartSeries?since=${since}`),
    // A window of the run for a width in pixels, however long the run: its records, or per
    // pixel column each quantity's first, last, lowest and highest reading. axis: 'time' (from
    // and to in sensor-clock seconds) or 'record' (record positions). unflagged: the figures
    // ("stats") count the records flagged "ok" alone.
    // run: a run's id (default the current run's), for a run that is over.
    view: ({ from, to, width, axis = 'time', unflagged = false, run = null }) =>
        requestSeries(
            `${PREFIX_NEW}/getChartView?from=${from}&to=${to}&width=${width}&axis=${axis}` +
                (unflagged ? '&unflagged=1' : '') +
                (run === null ? '' : `&run=${run}`),
            (value) => (value.raw ? Array.isArray(value.Time) : typeof value.columns === 'object'),
        ),
    output: (since) => get(`/getSensorOutput?since=${since}`),
    command: (route) => get(route),
    saveSettings: (settings) =>
        request(`${PREFIX}/saveSettings`, { method: 'POST', body: settings }),
    version: () => get('/getSensorVersion'),
    dataFiles: () => get('/getDataFiles'),
    dataFile: (line) => get(`/getDataFile?f=${encodeURIComponent(line)}`),
    outputTail: (chars) => request(`${PREFIX_NEW}/getSensorOutputTail?chars=${chars}`),
    setInterval: (seconds) =>
        request(`${PREFIX_NEW}/setInterval?interval=${encodeURIComponent(seconds)}`, post),
    // Without date and time the service sets the sensor's clock from its own at the next
    // minute's start: {at: '2026-12-15 04:02:00'}.
    setClockNow: () => request(`${PREFIX_NEW}/setClock`, post),
    setClock: (date, time) =>
        request(
            `${PREFIX_NEW}/setClock?date=${encodeURIComponent(date)}&time=${encodeURIComponent(time)}`,
            post,
        ),
    alarmLimits: () => request(`${PREFIX_NEW}/getAlarmLimits`),
    setAlarmLimits: ({ quantity, low, high }) =>
        request(
            `${PREFIX_NEW}/setAlarmLimits?quantity=${encodeURIComponent(quantity)}` +
                `&low=${encodeURIComponent(low)}&high=${encodeURIComponent(high)}`,
            post,
        ),
    sensorState: () => request(`${PREFIX_NEW}/getSensorState`),
    alarms: () => request(`${PREFIX_NEW}/getAlarms`),
    acknowledgeAlarm: ({ quantity, kind }) =>
        request(
            `${PREFIX_NEW}/acknowledgeAlarm?quantity=${encodeURIComponent(quantity)}` +
                `&kind=${encodeURIComponent(kind)}`,
            post,
        ),
    disconnect: () => request(`${PREFIX_NEW}/disconnect`, post),
    askVersion: () => request(`${PREFIX_NEW}/askVersion`),
    serviceVersion: () => request(`${PREFIX_NEW}/getServiceVersion`),
    events: (since) => request(`${PREFIX_NEW}/getEvents?since=${since}`),
    // time: the sensor-clock seconds the note is about; the service lists it at that record's time.
    addNote: (text, { record, time }) =>
        request(
            `${PREFIX_NEW}/addNote?text=${encodeURIComponent(text)}&record=${encodeURIComponent(record)}` +
                (time === undefined ? '' : `&time=${encodeURIComponent(time)}`),
            post,
        ),
    runs: () => request(`${PREFIX_NEW}/getRuns`),
    runCsvUrl: (id, { from, to } = {}) =>
        `${PREFIX_NEW}/getRunCsv?id=${id}` + (from === undefined ? '' : `&from=${from}&to=${to}`),
    deleteRun: (id) => request(`${PREFIX_NEW}/deleteRun?id=${id}`, post),
    // Who this page acts as: {account, role, local, remote_access, secure, sign_in}.
    access: () => request(`${PREFIX_NEW}/getAccess`),
    login: (name, password) =>
        request(`${PREFIX_NEW}/login`, { method: 'POST', body: { name, password }, signIn: false }),
    logout: () => request(`${PREFIX_NEW}/logout`, post),
    accounts: () => request(`${PREFIX_NEW}/getAccounts`),
    addAccount: ({ name, password, role }) =>
        request(`${PREFIX_NEW}/addAccount`, { method: 'POST', body: { name, password, role } }),
    setPassword: (name, password) =>
        request(`${PREFIX_NEW}/setPassword`, { method: 'POST', body: { name, password } }),
    removeAccount: (name) =>
        request(`${PREFIX_NEW}/removeAccount?name=${encodeURIComponent(name)}`, post),
    tokens: () => request(`${PREFIX_NEW}/getTokens`),
    addToken: ({ name, role }) =>
        request(
            `${PREFIX_NEW}/addToken?name=${encodeURIComponent(name)}&role=${encodeURIComponent(role)}`,
            post,
        ),
    removeToken: (id) => request(`${PREFIX_NEW}/removeToken?id=${encodeURIComponent(id)}`, post),
};

// Long requests run from this page, so the header can say why everything waits.
const busy = new Set();
const busyListeners = new Set();

export function onBusyChange(listener) {
    busyListeners.add(listener);
}

/** Runs a request that holds up the service, marking the page busy meanwhile. */
export async function longRequest(label, run) {
    const token = { label };
    busy.add(token);
    busyListeners.forEach((l) => l([...busy].map((b) => b.label)));
    try {
        return await run();
    } finally {
        busy.delete(token);
        busyListeners.forEach((l) => l([...busy].map((b) => b.label)));
    }
}

/** 'Wait 42 seconds, then try again.' for a 429's Retry-After; a shorter text without one. */
export function waitText(seconds) {
    if (seconds === null || seconds === undefined) return 'Wait a little, then try again.';
    return `Wait ${seconds} second${seconds === 1 ? '' : 's'}, then try again.`;
}

/**
 * A short text for an error, for a message line: 'Start scan failed: no serial link (500)'.
 * Refusals (4xx) are said in words alone: the service's text names the reason.
 */
export function describeError(what, error) {
    if (error instanceof ApiError) {
        if (error.kind === 'network') return `${what} failed: the service cannot be reached.`;
        if (error.status === 429) return `${what} failed: ${error.message}. ${waitText(error.retryAfter)}`;
        if (error.status === 401 || error.status === 403) return `${what} failed: ${error.message}.`;
        // A refusal says why in words; the code tells a scientist nothing more.
        if (error.kind === 'http' && error.status >= 400 && error.status < 500) return `${what} failed: ${error.message}.`;
        if (error.kind === 'http') return `${what} failed: ${error.message} (${error.status}).`;
        return `${what} failed: ${error.message}.`;
    }
    return `${what} failed: ${error?.message ?? error}.`;
}
