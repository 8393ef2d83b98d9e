// Keeps the page in step with the service: the pollers that read it, each with at most one
// request in flight so a service busy with a long request never gets a pile of waiting ones;
// the one path that asks it afresh; and what the page does when the service goes away, comes
// back, or no longer holds the records the page shows.

import { api, describeError } from './api.js';
import { isNoData } from './json_text.js';
import { LISTING_MARKER, VERSION_MARKER } from './markers.js';
import { dismiss, notify } from './notices.js';
import { OUTPUT_TAIL_CHARS, utf8Length } from './output.js';
import { Poller } from './poller.js';
import {
    appendRecords,
    clearSeries,
    heldCount,
    latestRecord,
    placeSeries,
    QUANTITIES,
    recordCount,
    sameRecord,
    TAIL_RECORDS,
    trend,
    trimSeries,
} from './series.js';
import { parseTimestamp, setServiceClock, wallStamp } from './time.js';

// A record position past any run's end: getChartSeries then answers with the run's count alone.
const PAST_THE_END = 1e15;

/**
 * The latest reading with the readings and time of record, the newest the page holds, when that
 * one is not older: {...latest, pH, ..., dtMeasured}. Unchanged without a record or data.
 */
export function withLatestRecord(latest, record) {
    if (!record || Number.isNaN(record.time) || !latest || typeof latest !== 'object' || isNoData(latest)) {
        return latest;
    }
    const measured = parseTimestamp(latest.dtMeasured);
    if (!Number.isNaN(measured) && record.time < measured) return latest;
    const merged = { ...latest, dtMeasured: wallStamp(record.time) };
    QUANTITIES.forEach((q, k) => (merged[q.key] = record.values[k]));
    return merged;
}

export class ServiceSync {
    /**
     * page: the page state, the series, the panels and views that show what the service holds,
     * setCommandsOpen(open), exportRecords() and timings (start-up figures, filled in here).
     */
    constructor(page) {
        this.page = page;
        // A health question asked after a failed request is under way (see maybeLost).
        this.confirming = false;
        this.pollers = {
            health: this.poller('Checking the service', 3000, () => this.readHealth()),
            sensor: this.poller("Reading the sensor's state", 2000, () => this.readSensorState()),
            alarms: this.poller('Reading the alarms', 2000, () => this.readAlarms()),
            // The latest reading and the records in one round, so that the tiles, the chart, its
            // figures, the header and the runs list all show the same latest record.
            data: this.poller('Reading the latest data', 2000, () => this.readData()),
            output: this.poller('Reading the sensor output', 2000, () => this.readOutput()),
            events: this.poller('Reading the events', 4000, () => page.events.poll()),
        };
    }

    // One of the page's pollers: a service out of reach is lost to the whole page; a missing
    // sign-in is the sign-in form's (api.js tells it); any other failure is reported under the
    // poller's name until one of its rounds succeeds.
    poller(what, intervalMs, task) {
        return new Poller(task, intervalMs, {
            onError: (error) => {
                if (error?.kind === 'network') this.maybeLost();
                else if (error?.status !== 401) {
                    notify(describeError(what, error), { kind: 'error', key: `poll-${what}` });
                }
            },
            onSuccess: () => dismiss(`poll-${what}`),
        });
    }

    /** Starts every poller, then asks for what no poller reads. */
    start() {
        for (const poller of Object.values(this.pollers)) poller.start();
        this.refreshPanels();
    }

    /** Stops every poller, for as long as the page waits for a sign-in. */
    stop() {
        for (const poller of Object.values(this.pollers)) poller.stop();
    }

    /** A poller round now from every poller. */
    pollAll() {
        for (const poller of Object.values(this.pollers)) poller.now();
    }

    /** Reads at once what a command or a connect changes. */
    afterChange() {
        const { events, health, sensor, alarms, data, output } = this.pollers;
        for (const poller of [events, health, sensor, alarms, data, output]) poller.now();
    }

    // What the page shows from the service that no poller reads again by itself.
    refreshPanels() {
        const { connect, info, runs } = this.page;
        connect.loadPorts();
        connect.loadCurrentPort();
        info.refresh();
        runs.refresh();
    }

    // Asks the service afresh for all the page shows: the sensor output from its tail again,
    // the records and the latest reading at once, and the panels.
    refresh() {
        const { state, output } = this.page;
        output.clear();
        state.outputOffset = 0;
        state.outputLoaded = false;
        this.pollers.output.now();
        this.pollers.data.now();
        this.refreshPanels();
    }

    /** The page starts afresh from what the service holds. */
    startOver() {
        const { state, series, events, status, chart } = this.page;
        state.generation += 1;
        state.heldBack = false;
        state.checkContinuity = false;
        dismiss('held-back');
        clearSeries(series);
        // A new run has a list of its own.
        events.reset();
        this.pollers.events.now();
        status.showCount();
        chart.update();
        this.refresh();
    }

    // The service no longer holds what the page shows (a restart without the history file, or
    // a new run from elsewhere): keep it until the user chooses. again: after an export, when
    // the choice is still open.
    holdBack({ again = false } = {}) {
        const { state, series } = this.page;
        if (state.heldBack && !again) return;
        state.heldBack = true;
        const n = recordCount(series).toLocaleString();
        notify(
            `The service no longer holds the ${n} records shown here (it restarted without them, or ` +
                'a new run began). They stay on this page until you choose.',
            {
                kind: 'warning',
                key: 'held-back',
                actions: [
                    {
                        label: 'Export them as CSV',
                        run: () => {
                            this.page.exportRecords();
                            this.holdBack({ again: true });
                        },
                    },
                    { label: "Show the service's data", run: () => this.startOver() },
                ],
            },
        );
    }

    // A request that failed on the way is not yet a lost service: the browser drops what is in
    // flight when this computer's network changes (a cable, a VPN, an interface coming up). The
    // service is lost when a question of its health right after fails too.
    maybeLost() {
        const { state } = this.page;
        if (state.serviceDown || this.confirming) return;
        this.confirming = true;
        api.health()
            .then(
                () => {},
                (error) => {
                    if (error?.kind === 'network') this.serviceLost();
                },
            )
            .finally(() => {
                this.confirming = false;
            });
    }

    serviceLost() {
        const { state, health, status } = this.page;
        if (state.serviceDown) return;
        state.serviceDown = true;
        health.unreachable();
        status.showFreshness();
        notify('Lost contact with the service. Retrying…', { kind: 'error', key: 'network' });
    }

    serviceBack() {
        const { state } = this.page;
        if (!state.serviceDown) return;
        state.serviceDown = false;
        dismiss('network');
        notify('The service is back.', { kind: 'success', key: 'network-back' });
        // The history file brings the records back with the service: carry on from them when
        // they are the ones shown here.
        state.checkContinuity = true;
        this.refresh();
    }

    async readHealth() {
        const { state, series, runs, info, settings, alarms, status } = this.page;
        const reply = await api.health();
        state.health = reply;
        state.healthAt = performance.now();
        this.serviceBack();
        if (typeof reply.records === 'number') {
            if (reply.records < recordCount(series)) state.checkContinuity = true;
            if (reply.records !== recordCount(series)) this.pollers.data.now();
        }
        // The current run's record count in the list follows the header's.
        if (reply.records !== state.lastRecords) {
            state.lastRecords = reply.records;
            runs.refresh();
        }
        if (reply.link_open && !state.linkOpen) info.refresh();
        state.linkOpen = Boolean(reply.link_open);
        this.page.setCommandsOpen(state.linkOpen);
        settings.setLinkOpen(state.linkOpen);
        alarms.refresh();
        info.setLinkOpen(state.linkOpen);
        status.showHealth();
        status.showFreshness();
    }

    async readSensorState() {
        const { state, info, settings, status } = this.page;
        const reply = await api.sensorState();
        state.sensor = reply;
        setServiceClock(reply.clock);
        this.serviceBack();
        // A fresh version report, or the first one: the panel shows it with its time.
        if (reply.report_at !== state.reportAt) {
            state.reportAt = reply.report_at;
            info.refresh();
        }
        info.showReportTimes(reply);
        settings.showClock(reply);
        status.showHealth();
    }

    async readAlarms() {
        const { state, status } = this.page;
        const reply = await api.alarms();
        state.alarms = Array.isArray(reply?.alarms) ? reply.alarms : [];
        status.showAlarms();
    }

    // The latest reading, then the records up to it and perhaps one more: the tiles show the
    // newest record the chart holds, with the status flags of the latest reading.
    async readData() {
        const { state, series, readings, runs, status } = this.page;
        const latest = await api.latest();
        await this.readChart();
        if (state.heldBack) return;
        readings.show(withLatestRecord(latest, latestRecord(series)));
        runs.showCount(recordCount(series));
        status.showHealth();
        status.showFreshness();
    }

    // Where the page starts holding a run's records: the newest TAIL_RECORDS of it. Of the
    // records before those, one view tells whether the clock went back and the first one's time.
    async locate() {
        const { state, series } = this.page;
        const started = state.generation;
        const { records } = await api.chart(PAST_THE_END);
        const base = Math.max(0, records - TAIL_RECORDS);
        let facts = {};
        if (base > 0) {
            const run = await api.view({ from: 0, to: records - 1, width: 1, axis: 'record' });
            facts = { ordered: run.ordered, firstTime: run.raw ? run.Time[0] : run.columns.first_time[0] };
        }
        if (started !== state.generation) return false;
        placeSeries(series, base, facts);
        return true;
    }

    async readChart() {
        const { state, series, readings, status, chart, timings } = this.page;
        if (state.heldBack) return;
        if (!series.located && !(await this.locate())) return;
        const started = state.generation;
        const have = recordCount(series);
        const check = state.checkContinuity && heldCount(series) > 0;
        // One record of overlap tells whether the service still holds what the page shows.
        const since = check ? have - 1 : have;
        const reply = await api.chart(since);
        if (started !== state.generation) return;
        if (check) {
            state.checkContinuity = false;
            if (!sameRecord(series, heldCount(series) - 1, reply, 0)) {
                this.holdBack();
                return;
            }
            for (const key of ['Time', ...QUANTITIES.map((q) => q.key)]) reply[key] = reply[key].slice(1);
        }
        // Fewer records than the page shows: the service no longer holds them.
        if (reply.records < have) {
            this.holdBack();
            return;
        }
        if (appendRecords(series, reply)) {
            trimSeries(series);
            if (timings.firstData === undefined) timings.firstData = performance.now();
            readings.showTrends(QUANTITIES.map((q, k) => trend(series, k)));
            status.showCount();
            chart.update();
        }
    }

    async readOutput() {
        const { state, output, info } = this.page;
        const started = state.generation;
        if (!state.outputLoaded) {
            // Only the end the console shows: the whole output can be many megabytes.
            const tail = await api.outputTail(OUTPUT_TAIL_CHARS);
            if (started !== state.generation || state.outputLoaded) return;
            output.clear();
            output.append(tail.text, { olderHidden: tail.start > 0 });
            state.outputOffset = tail.end;
            state.outputLoaded = true;
            return;
        }
        const text = await api.output(state.outputOffset);
        if (started !== state.generation || typeof text !== 'string') return;
        if (text) {
            state.outputOffset += utf8Length(text);
            output.append(text);
            // A version report or a file list that arrives now is fresh: show it.
            if (text.includes(VERSION_MARKER) || text.includes(LISTING_MARKER)) info.refresh();
        }
    }
}
