// Wires the page: the pollers that keep the readings, the chart, the sensor output and the
// header current, and the panels that send commands. Each poller has at most one request in
// flight, so a service that is busy with a long request never gets a pile of waiting ones.

import { AlarmsPanel, alarmTitle } from './alarms.js';
import { api, describeError, onBusyChange } from './api.js';
import { SeriesChart } from './chart.js';
import { ConnectPanel } from './connect.js';
import { initControls } from './controls.js';
import { csvFileName, seriesCsv } from './csv.js';
import { EventsPanel } from './events.js';
import { HealthView, recordDueWithin } from './health.js';
import { InfoPanel } from './info.js';
import { LISTING_MARKER, VERSION_FIELDS, VERSION_MARKER } from './markers.js';
import { dismiss, initNotices, notify } from './notices.js';
import { OUTPUT_TAIL_CHARS, OutputConsole, utf8Length } from './output.js';
import { Poller } from './poller.js';
import { RangePicker } from './range.js';
import { formatReading, ReadingsView } from './readings.js';
import { RunsPanel } from './runs.js';
import { download, saveFile } from './save.js';
import {
    appendRecords,
    clearSeries,
    createSeries,
    QUANTITIES,
    recordCount,
    sameRecord,
    trend,
    typicalStep,
} from './series.js';
import { SettingsPanel } from './settings.js';
import { parseTimestamp } from './time.js';

const $ = (id) => document.getElementById(id);
// The time ranges a following chart can show, in seconds, for people.
const SPAN_NAMES = { 900: '15 minutes', 3600: 'hour', 86400: '24 hours' };

// Start-up figures for the browser tests: milliseconds since the page began loading.
const timings = {};
window.qelTimings = timings;

initNotices($('notices'));

const series = createSeries();
const chart = new SeriesChart($('chart'), series, $('chart-readout'));
chart.announce = $('chart-announce');
const readings = new ReadingsView(document);
const health = new HealthView($('health'), $('health-detail'));
const output = new OutputConsole($('output'), $('output-text'), $('output-jump'), $('output-note'));
const runs = new RunsPanel({ onNewRun: () => startOver() });
const events = new EventsPanel({ chart, onEvents: (list) => chart.setEvents(list) });

// Bumped whenever the page starts over, so replies to requests sent before are dropped.
let generation = 0;
let outputOffset = 0;
let outputLoaded = false;
let serviceDown = false;
let linkOpen = false;
let lastRecords = null;
// The last "/health" reply and when it came (performance.now()).
let lastHealth = null;
let lastHealthAt = 0;
// The sensor's measurement interval in seconds: from its version report, or what was saved.
let sensorInterval = null;
// After the service was away: check that it still holds the records the page shows.
let checkContinuity = false;
// The page keeps records the service no longer holds until the user chooses what to do.
let heldBack = false;

const settings = new SettingsPanel({
    onSaved: (what) => {
        if (what === 'interval') sensorInterval = Number(settings.interval.value.trim());
        eventsPoller.now();
        // A fresh version report shows the new interval and the clock as the sensor has it.
        info.askForReport();
    },
});
const info = new InfoPanel({
    onVersion: (version) => {
        settings.suggestInterval(version);
        const interval = Number(version?.[VERSION_FIELDS.interval]);
        if (interval > 0) sensorInterval = interval;
    },
});
const connect = new ConnectPanel({
    onConnected: () => {
        eventsPoller.now();
        healthPoller.now();
        latestPoller.now();
        outputPoller.now();
        connect.loadCurrentPort();
    },
});

// What the chart shows: whether it follows new data, and the figures of the records in view.
function showChartState() {
    const follow = $('chart-follow');
    follow.dataset.live = String(chart.live);
    const span = chart.live && chart.liveWindow() ? chart.followSpan : null;
    follow.textContent = !chart.live
        ? 'Paused: new data is not shown. Show all or a time range follows it again.'
        : span
          ? `Following new data: the last ${SPAN_NAMES[span]}`
          : 'Following new data';
    for (const button of document.querySelectorAll('[data-span], #chart-all')) {
        const mine = button.dataset.span ? Number(button.dataset.span) : null;
        button.setAttribute('aria-pressed', String(chart.live && (chart.followSpan ?? null) === mine));
    }
    const stats = chart.visibleStats();
    const table = $('chart-stats');
    table.hidden = !stats.some(Boolean);
    if (table.hidden) return;
    const counts = stats.filter(Boolean).map((s) => s.count);
    $('chart-stats-range').textContent = `${Math.max(...counts).toLocaleString('en')}`;
    const cell = (value, q) => (value === null || value === undefined ? '–' : formatReading(value, QUANTITIES[q].decimals));
    const round = (value, q) => (value === undefined ? '–' : value.toFixed(QUANTITIES[q].decimals + 1));
    const rows = QUANTITIES.map((quantity, q) => {
        const s = stats[q];
        const row = document.createElement('tr');
        const head = document.createElement('th');
        head.scope = 'row';
        head.textContent = quantity.label;
        row.append(head);
        for (const text of [cell(s?.latest, q), cell(s?.min, q), cell(s?.max, q), round(s?.mean, q), round(s?.sd, q)]) {
            const td = document.createElement('td');
            td.textContent = text;
            row.append(td);
        }
        return row;
    });
    table.tBodies[0].replaceChildren(...rows);
}
chart.onChange = showChartState;

const alarms = new AlarmsPanel({
    onLimits: (limits) => {
        chart.setLimits(limits);
        showAlarms();
    },
});

// Readings outside their limits, and data that stopped coming, in the tiles and the title.
function showAlarms() {
    const current = readings.latest && !readings.stale ? readings.latest : null;
    const broken = alarms.check(current);
    readings.showAlarms(broken);
    const texts = [...broken.values()];
    if (readings.latest && readings.stale && linkOpen) texts.push('no new data');
    if (document.title !== alarmTitle(texts)) document.title = alarmTitle(texts);
}

// The interval the header and the tiles judge record ages by: the sensor's, else the spacing
// of the records themselves.
function interval() {
    return sensorInterval ?? typicalStep(series);
}

function showCount() {
    const n = recordCount(series);
    $('chart-count').textContent = n ? `${n.toLocaleString('en')} record${n === 1 ? '' : 's'}` : 'No records';
    $('chart-empty').hidden = n > 0;
    $('chart').hidden = n === 0;
    const note = $('chart-note');
    note.hidden = series.backwards < 0;
    if (series.backwards >= 0) {
        note.textContent =
            `The sensor's clock went back at record ${(series.backwards + 1).toLocaleString('en')}: ` +
            'the chart shows the records in the order they came, spaced evenly, with their times.';
    }
    showHealth();
}

function showHealth() {
    if (serviceDown || !lastHealth) return;
    const state = health.show(lastHealth, {
        interval: interval(),
        latest: readings.latest,
        records: recordCount(series),
    });
    connect.showHealth(lastHealth, state);
    const scanning = state === 'scanning';
    const scan = $('scan-state');
    scan.dataset.scanning = String(scanning);
    scan.textContent = scanning ? 'A scan is running' : linkOpen ? 'No scan running' : 'Not connected';
}

// Whether the latest reading is current, and how old it is.
function showFreshness() {
    const ageOf = () => {
        if (lastHealth && typeof lastHealth.seconds_since_last_record === 'number') {
            return lastHealth.seconds_since_last_record + (performance.now() - lastHealthAt) / 1000;
        }
        // No record since the service started: the sensor's own time of the reading.
        const measured = parseTimestamp(readings.latest?.dtMeasured);
        return Number.isNaN(measured) ? null : Date.now() / 1000 - measured;
    };
    let reason = null;
    if (serviceDown) reason = 'the service is unreachable';
    else if (!lastHealth) reason = null;
    else if (!lastHealth.link_open) {
        reason = /lost/i.test((lastHealth.notes ?? []).join(' '))
            ? 'the link to the sensor was lost'
            : 'no sensor connected';
    } else {
        const age = ageOf();
        if (age === null || age > recordDueWithin(interval())) reason = 'no new record';
    }
    readings.setStale(reason ? { reason, ageSeconds: ageOf() } : null);
    showAlarms();
}

// The page starts afresh from what the service holds.
function startOver() {
    generation += 1;
    heldBack = false;
    checkContinuity = false;
    dismiss('held-back');
    clearSeries(series);
    events.reset();
    showCount();
    chart.update();
    reloadOutput();
    chartPoller.now();
    eventsPoller.now();
    latestPoller.now();
    info.refresh();
    connect.loadPorts();
    connect.loadCurrentPort();
    runs.refresh();
}

function reloadOutput() {
    output.clear();
    outputOffset = 0;
    outputLoaded = false;
    outputPoller.now();
}

// The service no longer holds what the page shows (a restart without the history file, or a
// new run from elsewhere): keep it until the user chooses.
function holdBack() {
    if (heldBack) return;
    heldBack = true;
    const n = recordCount(series).toLocaleString('en');
    notify(
        `The service no longer holds the ${n} records shown here (it restarted without them, or ` +
            'a new run began). They stay on this page until you choose.',
        {
            kind: 'warning',
            key: 'held-back',
            actions: [
                { label: 'Export them as CSV', run: () => { exportSeries(); holdBack.again(); } },
                { label: "Show the service's data", run: () => startOver() },
            ],
        },
    );
}
// After an export the choice is still open.
holdBack.again = () => {
    heldBack = false;
    holdBack();
};

function serviceLost() {
    if (serviceDown) return;
    serviceDown = true;
    health.unreachable();
    showFreshness();
    notify('Lost contact with the service. Retrying…', { kind: 'error', key: 'network' });
}

function serviceBack() {
    if (!serviceDown) return;
    serviceDown = false;
    dismiss('network');
    notify('The service is back.', { kind: 'success', key: 'network-back' });
    // The history file brings the records back with the service: carry on from them when they
    // are the ones shown here.
    checkContinuity = true;
    chartPoller.now();
    latestPoller.now();
    reloadOutput();
    info.refresh();
    connect.loadPorts();
    connect.loadCurrentPort();
    runs.refresh();
}

function pollErrors(what) {
    return (error) => {
        if (error?.kind === 'network') serviceLost();
        else notify(describeError(what, error), { kind: 'error', key: `poll-${what}` });
    };
}

const healthPoller = new Poller(
    async () => {
        const reply = await api.health();
        lastHealth = reply;
        lastHealthAt = performance.now();
        serviceBack();
        if (typeof reply.records === 'number') {
            if (reply.records < recordCount(series)) checkContinuity = true;
            if (reply.records !== recordCount(series)) chartPoller.now();
        }
        // The current run's record count in the list follows the header's.
        if (reply.records !== lastRecords) {
            lastRecords = reply.records;
            runs.refresh();
        }
        if (reply.link_open && !linkOpen) info.refresh();
        linkOpen = Boolean(reply.link_open);
        setCommandsOpen(linkOpen);
        settings.setLinkOpen(linkOpen);
        alarms.refresh();
        info.setLinkOpen(linkOpen);
        showHealth();
        showFreshness();
    },
    3000,
    { onError: pollErrors('Checking the service'), onSuccess: () => dismiss('poll-Checking the service') },
);

const latestPoller = new Poller(
    async () => {
        const latest = await api.latest();
        if (heldBack) return;
        readings.show(latest);
        showHealth();
        showFreshness();
    },
    2000,
    { onError: pollErrors('Reading the latest data'), onSuccess: () => dismiss('poll-Reading the latest data') },
);

const chartPoller = new Poller(
    async () => {
        if (heldBack) return;
        const started = generation;
        const have = recordCount(series);
        const check = checkContinuity && have > 0;
        // One record of overlap tells whether the service still holds what the page shows.
        const since = check ? have - 1 : have;
        const reply = await api.chart(since);
        if (started !== generation) return;
        if (check) {
            checkContinuity = false;
            if (!sameRecord(series, have - 1, reply, 0)) {
                holdBack();
                return;
            }
            for (const key of ['Time', ...QUANTITIES.map((q) => q.key)]) reply[key] = reply[key].slice(1);
        }
        // Fewer records than the page shows: the service no longer holds them.
        if (reply.records < have) {
            holdBack();
            return;
        }
        if (appendRecords(series, reply)) {
            if (timings.firstData === undefined) timings.firstData = performance.now();
            readings.showTrends(QUANTITIES.map((q, k) => trend(series, k)));
            showCount();
            chart.update();
        }
    },
    2000,
    { onError: pollErrors('Reading the chart data'), onSuccess: () => dismiss('poll-Reading the chart data') },
);

const outputPoller = new Poller(
    async () => {
        const started = generation;
        if (!outputLoaded) {
            // Only the end the console shows: the whole output can be many megabytes.
            const tail = await api.outputTail(OUTPUT_TAIL_CHARS);
            if (started !== generation || outputLoaded) return;
            output.clear();
            output.append(tail.text, { olderHidden: tail.start > 0 });
            outputOffset = tail.end;
            outputLoaded = true;
            return;
        }
        const text = await api.output(outputOffset);
        if (started !== generation || typeof text !== 'string') return;
        if (text) {
            outputOffset += utf8Length(text);
            output.append(text);
            // A version report or a file list that arrives now is fresh: show it.
            if (text.includes(VERSION_MARKER)) info.refresh(new Date());
            else if (text.includes(LISTING_MARKER)) info.refresh();
        }
    },
    2000,
    { onError: pollErrors('Reading the sensor output'), onSuccess: () => dismiss('poll-Reading the sensor output') },
);

const eventsPoller = new Poller(() => events.poll(), 4000, {
    onError: pollErrors('Reading the events'),
    onSuccess: () => dismiss('poll-Reading the events'),
});

onBusyChange((labels) => {
    const busy = $('busy');
    busy.hidden = labels.length === 0;
    busy.querySelector('.busy-text').textContent = labels.length
        ? `${labels[0]} Other requests wait until it is done.`
        : '';
});

const setCommandsOpen = initControls({
    afterCommand: () => {
        eventsPoller.now();
        healthPoller.now();
        latestPoller.now();
        outputPoller.now();
    },
});

function exportSeries() {
    if (!recordCount(series)) {
        notify('There is no data to export yet.', { kind: 'info', key: 'export', timeoutMs: 4000 });
        return;
    }
    // A paused chart exports what it shows; a following one everything.
    const [from, to] = chart.live || !chart.plots.length ? [0, recordCount(series) - 1] : chart.visibleRange(chart.plots[0]);
    if (to < from) {
        notify('No records in view to export.', { kind: 'info', key: 'export', timeoutMs: 4000 });
        return;
    }
    // The service's own file has each record's health codes and texts and names the sensor;
    // the page's records serve when there is no history file, when it cannot be written (it may
    // lack the latest records) or when the service no longer holds what the page shows.
    const run = runs.current;
    if (run && !heldBack && lastHealth?.storage?.writing === true) {
        download(api.runCsvUrl(run.id, { from, to }), csvFileName(new Date()));
        return;
    }
    saveFile(csvFileName(new Date()), seriesCsv(series, undefined, { from, to }), 'text/csv');
}

$('chart-zoom-in').addEventListener('click', () => chart.zoom(0.5));
$('chart-zoom-out').addEventListener('click', () => chart.zoom(2));
$('chart-back').addEventListener('click', () => chart.pan(-0.25));
$('chart-forward').addEventListener('click', () => chart.pan(0.25));
$('chart-all').addEventListener('click', () => chart.showAll());
for (const button of document.querySelectorAll('[data-span]')) {
    button.addEventListener('click', () => chart.follow(Number(button.dataset.span)));
}
$('chart-export').addEventListener('click', exportSeries);
new RangePicker({
    chart,
    form: $('chart-range'),
    opener: $('chart-range-open'),
    from: $('chart-range-from'),
    to: $('chart-range-to'),
    message: $('chart-range-message'),
});

const pollers = [healthPoller, latestPoller, chartPoller, outputPoller, eventsPoller];
document.addEventListener('visibilitychange', () => {
    if (!document.hidden) pollers.forEach((p) => p.now());
});

// Ages on the page count on between polls.
setInterval(showFreshness, 1000);

// The data is asked for at once; the chart library loads meanwhile.
for (const poller of pollers) poller.start();
connect.loadPorts();
connect.loadCurrentPort();
info.refresh();
runs.refresh();
alarms.refresh();
showCount();
chart.onDrawn = () => {
    if (timings.firstChart === undefined) timings.firstChart = performance.now();
};
await chart.init();
chart.update();
