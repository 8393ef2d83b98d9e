// Wires the page: the pollers that keep the readings, the chart, the sensor output and the
// header current, and the panels that send commands. Each poller has at most one request in
// flight, so a service that is busy with a long request never gets a pile of waiting ones.

import { api, describeError, onBusyChange } from './api.js';
import { SeriesChart } from './chart.js';
import { ConnectPanel } from './connect.js';
import { initControls } from './controls.js';
import { csvFileName, seriesCsv } from './csv.js';
import { HealthView } from './health.js';
import { InfoPanel } from './info.js';
import { isNoData } from './json_text.js';
import { dismiss, initNotices, notify } from './notices.js';
import { OutputConsole, utf8Length } from './output.js';
import { Poller } from './poller.js';
import { ReadingsView } from './readings.js';
import { RunsPanel } from './runs.js';
import { saveFile } from './save.js';
import { appendRecords, clearSeries, createSeries, recordCount } from './series.js';
import { SettingsPanel } from './settings.js';

const $ = (id) => document.getElementById(id);

initNotices($('notices'));

const series = createSeries();
const chart = new SeriesChart($('chart'), series, $('chart-readout'));
const readings = new ReadingsView(document);
const health = new HealthView($('health'), $('health-detail'));
const output = new OutputConsole($('output'), $('output-text'), $('output-jump'), $('output-note'));
const settings = new SettingsPanel();
const runs = new RunsPanel({ onNewRun: () => startOver() });

// Bumped whenever the page starts over, so replies to requests sent before are dropped.
let generation = 0;
let outputOffset = 0;
let outputLoaded = false;
let serviceDown = false;
let linkOpen = false;
let lastRecords = null;

const info = new InfoPanel({ onVersion: (version) => settings.suggestInterval(version) });
const connect = new ConnectPanel({
    onConnected: () => {
        healthPoller.now();
        latestPoller.now();
        outputPoller.now();
        connect.loadCurrentPort();
    },
});

function showCount() {
    const n = recordCount(series);
    $('chart-count').textContent = n ? `${n.toLocaleString('en')} record${n === 1 ? '' : 's'}` : 'No records';
    $('chart-empty').hidden = n > 0;
    $('chart').hidden = n === 0;
    const note = $('chart-note');
    note.hidden = series.backwards < 0;
    if (series.backwards >= 0) {
        note.textContent = `The sensor's clock went back at record ${series.backwards + 1}: the lines after it may run back in time.`;
    }
}

// The service started afresh (or came back after being away): load everything again.
function startOver() {
    generation += 1;
    clearSeries(series);
    showCount();
    chart.update();
    output.clear();
    outputOffset = 0;
    outputLoaded = false;
    chartPoller.now();
    outputPoller.now();
    latestPoller.now();
    info.refresh();
    connect.loadPorts();
    connect.loadCurrentPort();
    runs.refresh();
}

function serviceLost() {
    if (serviceDown) return;
    serviceDown = true;
    health.unreachable();
    notify('Lost contact with the service. Retrying…', { kind: 'error', key: 'network' });
}

function serviceBack() {
    if (!serviceDown) return;
    serviceDown = false;
    dismiss('network');
    notify('The service is back.', { kind: 'success', key: 'network-back' });
    startOver();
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
        serviceBack();
        const state = health.show(reply);
        connect.showHealth(reply, state);
        if (typeof reply.records === 'number' && reply.records < recordCount(series)) startOver();
        // The current run's record count in the list follows the header's.
        if (reply.records !== lastRecords) {
            lastRecords = reply.records;
            runs.refresh();
        }
        if (reply.link_open && !linkOpen) info.refresh();
        linkOpen = Boolean(reply.link_open);
    },
    3000,
    { onError: pollErrors('Checking the service'), onSuccess: () => dismiss('poll-Checking the service') },
);

const latestPoller = new Poller(
    async () => readings.show(await api.latest()),
    2000,
    { onError: pollErrors('Reading the latest data'), onSuccess: () => dismiss('poll-Reading the latest data') },
);

const chartPoller = new Poller(
    async () => {
        const started = generation;
        const since = recordCount(series);
        const reply = await api.chart(since);
        if (started !== generation) return;
        if (isNoData(reply)) {
            if (since > 0) startOver();
            return;
        }
        if (appendRecords(series, reply)) {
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
        const text = await api.output(outputOffset);
        if (started !== generation || typeof text !== 'string') return;
        if (text) {
            outputOffset += utf8Length(text);
            output.append(text);
            // A version report or a file list that arrives now is fresh: show it.
            if (outputLoaded && text.includes('****************')) info.refresh(new Date());
            else if (outputLoaded && text.includes('Empty Files Are Not Listed')) info.refresh();
        }
        outputLoaded = true;
    },
    2000,
    { onError: pollErrors('Reading the sensor output'), onSuccess: () => dismiss('poll-Reading the sensor output') },
);

onBusyChange((labels) => {
    const busy = $('busy');
    busy.hidden = labels.length === 0;
    busy.querySelector('.busy-text').textContent = labels.length
        ? `${labels[0]} Other requests wait until it is done.`
        : '';
});

initControls({
    afterCommand: () => {
        healthPoller.now();
        latestPoller.now();
        outputPoller.now();
    },
});

$('chart-zoom-in').addEventListener('click', () => chart.zoom(0.5));
$('chart-zoom-out').addEventListener('click', () => chart.zoom(2));
$('chart-back').addEventListener('click', () => chart.pan(-0.25));
$('chart-forward').addEventListener('click', () => chart.pan(0.25));
$('chart-all').addEventListener('click', () => chart.showAll());
$('chart-export').addEventListener('click', () => {
    if (!recordCount(series)) {
        notify('There is no data to export yet.', { kind: 'info', key: 'export', timeoutMs: 4000 });
        return;
    }
    saveFile(csvFileName(new Date()), seriesCsv(series), 'text/csv');
});

document.addEventListener('visibilitychange', () => {
    if (!document.hidden) [healthPoller, latestPoller, chartPoller, outputPoller].forEach((p) => p.now());
});

await chart.init();
chart.update();
showCount();
for (const poller of [healthPoller, latestPoller, chartPoller, outputPoller]) poller.start();
connect.loadPorts();
connect.loadCurrentPort();
info.refresh();
runs.refresh();
