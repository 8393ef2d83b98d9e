// Wires the page: its panels and views on one page state, kept in step with the service by
// the service sync (sync.js), and the chart's buttons.

import { AccessView, accessOrLocal, needsSignIn, SignInForm } from './access.js';
import { AlarmsPanel } from './alarms.js';
import { api, describeError, onBusyChange, onSignInNeeded } from './api.js';
import { CalibrationPanel } from './calibration.js';
import { SeriesChart } from './chart.js';
import { showChartStatus } from './chart_status.js';
import { ConnectPanel } from './connect.js';
import { initControls } from './controls.js';
import { describeEvent, eventKindName, EventsPanel } from './events.js';
import { HealthView } from './health.js';
import { InfoPanel } from './info.js';
import { VERSION_FIELDS } from './markers.js';
import { initNotices, notify } from './notices.js';
import { OutputConsole } from './output.js';
import { createPageState } from './page_state.js';
import { RangePicker } from './range.js';
import { ReadingsView } from './readings.js';
import { RemoteAccessPanel } from './remote_access.js';
import { RunsPanel } from './runs.js';
import { createSeries } from './series.js';
import { exportSeries } from './series_export.js';
import { SettingsPanel } from './settings.js';
import { QualityFilter } from './quality.js';
import { RunInfoDialog } from './run_info.js';
import { PageStatus } from './status.js';
import { ServiceSync } from './sync.js';
import { onZoneChange } from './time.js';
import { addUnitsToTiles, showUnits, UnitsPanel } from './units.js';

const $ = (id) => document.getElementById(id);

// Start-up figures for the browser tests: milliseconds since the page began loading.
const timings = {};
window.qelTimings = timings;

initNotices($('notices'));

const state = createPageState();
const series = createSeries();
const chart = new SeriesChart($('chart'), series, $('chart-readout'));
// The chart as the browser tests read it: its drawing and the panels' data.
window.qelChart = chart;
chart.announce = $('chart-announce');
const quality = new QualityFilter({
    chart,
    checkbox: $('stats-unflagged'),
    onFigures: () => showChartStatus(chart, quality.figures()),
});
chart.onChange = () => {
    quality.chartChanged();
    showChartStatus(chart, quality.figures());
};
addUnitsToTiles(document);
const readings = new ReadingsView(document);
const health = new HealthView($('health'), $('health-detail'));
const output = new OutputConsole($('output'), $('output-text'), $('output-jump'), $('output-note'));
const runs = new RunsPanel({
    onNewRun: () => {
        sync.startOver();
        calibration.refresh();
    },
    runInfo: new RunInfoDialog(),
    // The current run's units, as every browser on the service sees them.
    onRuns: (list) => showUnits(list.find((run) => run.current)?.units),
});
const events = new EventsPanel({ chart, onEvents: (list) => chart.setEvents(list) });
chart.eventKindName = eventKindName;
chart.describeEvent = describeEvent;
// Units, run info and calibration checks each add an event of the run.
const units = new UnitsPanel({ onSaved: () => sync.pollers.events.now() });
const calibration = new CalibrationPanel({ onRecorded: () => sync.pollers.events.now() });
const settings = new SettingsPanel({
    clockEvents: () => events.ofKind('clock'),
    pollEvents: () => sync.pollers.events.now(),
    onSaved: (what) => {
        if (what === 'interval') state.sensorInterval = Number(settings.interval.value.trim());
        sync.pollers.events.now();
        // A fresh version report shows the new interval and the clock as the sensor has it.
        info.askForReport();
    },
});
const info = new InfoPanel({
    onVersion: (version) => {
        settings.suggestInterval(version);
        const interval = Number(version?.[VERSION_FIELDS.interval]);
        if (interval > 0) state.sensorInterval = interval;
    },
});
const connect = new ConnectPanel({
    link: () => state.sensor?.link ?? null,
    onConnecting: (on) => {
        state.connecting = on;
        status.showHealth();
    },
    onConnected: () => {
        sync.afterChange();
        connect.loadCurrentPort();
    },
});
const alarms = new AlarmsPanel({
    onLimits: (limits) => chart.setLimits(limits),
    onAlarms: (list) => {
        state.alarms = list;
        status.showAlarms();
    },
});
const status = new PageStatus({ state, series, readings, health, connect, alarms });
const setCommandsOpen = initControls({ afterCommand: () => sync.afterChange() });

const page = {
    state, series, chart, readings, health, output, runs, events, settings, info, connect, alarms, status,
    timings,
    setCommandsOpen,
    exportRecords: () => exportSeries(page),
};
const sync = new ServiceSync(page);

// Who the page acts as. A computer the service does not know gets the sign-in form instead of
// the readings: at once when getAccess says so, or as soon as any request is refused for want
// of a sign-in (a session that ended, a restarted service). Signing in or out loads the page
// afresh, so nothing shown belongs to the one before.
const accessView = new AccessView({ onSignOut: () => signOut() });
const remoteAccess = new RemoteAccessPanel();
const signInForm = new SignInForm({
    signIn: (name, password) => api.login(name, password),
    onSignedIn: () => window.location.reload(),
});

function showSignIn() {
    if (signInForm.shown) return;
    sync.stop();
    $('app').hidden = true;
    $('topbar-status').hidden = true;
    // The panels' own refusals are no news: the form says what to do.
    $('notices').hidden = true;
    signInForm.show();
}
onSignInNeeded(showSignIn);

async function signOut() {
    try {
        await api.logout();
    } catch (error) {
        notify(describeError('Signing out', error), { kind: 'error', key: 'sign-out' });
        return;
    }
    window.location.reload();
}

api.access()
    .then((access) => {
        if (needsSignIn(access)) {
            showSignIn();
            return;
        }
        accessView.show(access);
        remoteAccess.show(access);
        const { account, role } = accessOrLocal(access);
        runs.setRole(account, role);
    })
    // An older service or a failed read: the page offers everything, the service still judges.
    .catch(() => accessView.show(null));

onBusyChange((labels) => {
    const busy = $('busy');
    busy.hidden = labels.length === 0;
    busy.querySelector('.busy-text').textContent = labels.length
        ? `${labels[0]} Other requests wait until it is done.`
        : '';
});

$('chart-zoom-in').addEventListener('click', () => chart.zoom(0.5));
$('chart-zoom-out').addEventListener('click', () => chart.zoom(2));
$('chart-back').addEventListener('click', () => chart.pan(-0.25));
$('chart-forward').addEventListener('click', () => chart.pan(0.25));
$('chart-all').addEventListener('click', () => chart.showAll());
for (const button of document.querySelectorAll('[data-span]')) {
    button.addEventListener('click', () => chart.follow(Number(button.dataset.span)));
}
$('chart-export').addEventListener('click', page.exportRecords);
new RangePicker({
    chart,
    form: $('chart-range'),
    opener: $('chart-range-open'),
    from: $('chart-range-from'),
    to: $('chart-range-to'),
    message: $('chart-range-message'),
});

document.addEventListener('visibilitychange', () => {
    if (!document.hidden) sync.pollAll();
});

// The service's own version in the footer; the build's git description on hovering it.
api.serviceVersion()
    .then(({ version, build }) => {
        $('service-version').textContent = version;
        $('service-version').title = build;
    })
    .catch(() => {});

// Times already shown name the service's zone once it is known.
onZoneChange(() => {
    events.render();
    info.rerender();
    alarms.rerender();
    runs.refresh();
    settings.tick();
    status.showScan();
});

// Ages on the page count on between polls.
setInterval(() => status.showFreshness(), 1000);

// The data is asked for at once; the chart library loads meanwhile.
sync.start();
alarms.refresh();
units.refresh();
calibration.start();
status.showCount();
chart.onDrawn = () => {
    if (timings.firstChart === undefined) timings.firstChart = performance.now();
};
await chart.init();
chart.update();
