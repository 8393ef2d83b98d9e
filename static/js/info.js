// The sensor's version report and its data files. Both come from what the sensor printed; a
// file download asks the sensor to print the file and takes about 7 seconds. The report is shown
// with when the service received it, by the computer's clock, and its clock compared with that.

import { api, describeError, longRequest } from './api.js';
import { FILE_START, fileEnd, VERSION_FIELDS } from './markers.js';
import { notify } from './notices.js';
import { saveFile } from './save.js';
import { describeDifference, parseTimestamp, sensorClock, wallStamp, zoned } from './time.js';

const DOWNLOAD_SECONDS = 7;
// The service reads the sensor's output a second or two after it came: a report's clock looks
// this much behind the computer's when both are in step.
const READ_LAG_SECONDS = 3;

/** The report's fields without the sensor's prompts ('Enter interval (sec)' is not a field). */
export function versionFields(version) {
    if (!version || typeof version !== 'object') return [];
    return Object.entries(version).filter(([name]) => !/^Enter /.test(name));
}

/** Name and the rest of a listing line: ' DATA07.CSV   256' => {name: 'DATA07.CSV', rest: '256'}. */
export function splitListing(line) {
    const trimmed = line.trim();
    const space = trimmed.search(/\s/);
    if (space < 0) return { name: trimmed, rest: '' };
    return { name: trimmed.slice(0, space), rest: trimmed.slice(space).trim() };
}

/** A listing's size for people: '256' => '256 bytes', '1536' => '1,536 bytes'; other text as is. */
export function describeSize(rest) {
    if (!/^\d+$/.test(rest)) return rest;
    const n = Number(rest);
    return `${n.toLocaleString()} byte${n === 1 ? '' : 's'}`;
}

/**
 * The file's own lines from a "/getDataFile" reply, without the sensor's framing lines
 * ('File 07 DATA07.CSV' before, 'End of file 07' after) and without the carriage returns the
 * reply keeps: {lines, framed}. framed is false when the framing was not found, and then every
 * non-empty line is kept.
 */
export function dataFileLines(reply, name) {
    const lines = reply.map((line) => line.replace(/\r$/, ''));
    const head = lines.findIndex((line) => FILE_START.test(line.trim()) && line.includes(name));
    const number = head >= 0 ? FILE_START.exec(lines[head].trim())[1] : null;
    const tail = number === null
        ? -1
        : lines.findIndex((line, i) => i > head && line.trim() === fileEnd(number));
    if (head < 0 || tail < 0) return { lines: lines.filter((line) => line !== ''), framed: false };
    return { lines: lines.slice(head + 1, tail), framed: true };
}

export class InfoPanel {
    constructor({ onVersion }) {
        this.onVersion = onVersion;
        this.table = document.getElementById('version-table');
        this.versionEmpty = document.getElementById('version-empty');
        this.clockBox = document.getElementById('clock-compare');
        this.files = document.getElementById('files');
        this.filesEmpty = document.getElementById('files-empty');
        this.ask = document.getElementById('files-ask');
        this.progress = document.getElementById('file-progress');
        this.progressText = document.getElementById('file-progress-text');
        this.progressBar = document.getElementById('file-progress-bar');
        this.downloading = false;
        this.loading = null;
        this.lastVersionText = '';
        this.lastFilesText = '';
        this.version = null;
        this.times = null;
        this.again = false;
        this.when = document.getElementById('version-when');

        this.clockCheck = document.getElementById('clock-check');
        this.clockCheck.addEventListener('click', () => this.askForReport());
        document.getElementById('info-refresh').addEventListener('click', () => this.refresh());
        this.ask.addEventListener('click', () => this.askForListing());
    }

    /** Reloads the version and the file list. */
    refresh() {
        if (this.loading) {
            this.again = true;
            return this.loading;
        }
        this.loading = (async () => {
            try {
                do {
                    this.again = false;
                    const [version, files] = await Promise.all([api.version(), api.dataFiles()]);
                    this.showVersion(version);
                    this.showFiles(files);
                } while (this.again);
            } catch (error) {
                if (error?.kind !== 'network') {
                    notify(describeError('Reading the sensor information', error), {
                        kind: 'error',
                        key: 'info',
                    });
                }
            } finally {
                this.loading = null;
            }
        })();
        return this.loading;
    }

    showVersion(version) {
        const entries = versionFields(version);
        const text = JSON.stringify(entries);
        const changed = text !== this.lastVersionText;
        this.lastVersionText = text;
        this.version = version;
        this.versionEmpty.hidden = entries.length > 0;
        this.table.hidden = entries.length === 0;
        if (changed) {
            const body = this.table.tBodies[0];
            body.replaceChildren(
                ...entries.map(([name, value]) => {
                    const row = document.createElement('tr');
                    const th = document.createElement('th');
                    th.scope = 'row';
                    th.textContent = name;
                    const td = document.createElement('td');
                    // The sensor's time has no zone: say whose clock it is.
                    td.textContent = name === VERSION_FIELDS.time ? `${value} (sensor's clock)` : value;
                    row.append(th, td);
                    return row;
                }),
            );
        }
        this.showWhen();
        this.showClock();
        if (changed) this.onVersion(version);
    }

    /** Takes when the shown report came and when the link opened, from "/getSensorState". */
    showReportTimes(sensor) {
        const times = { reportAt: sensor?.report_at ?? null, connectedAt: sensor?.link?.connected_at ?? null };
        if (this.times && this.times.reportAt === times.reportAt && this.times.connectedAt === times.connectedAt) {
            return;
        }
        this.times = times;
        this.showWhen();
        this.showClock();
    }

    /** Shown again, as when the service's zone became known. */
    rerender() {
        this.showWhen();
        this.showClock();
    }

    // When the service received the report shown, and whether that was before the latest
    // connect (then it may be another sensor's, or the same one's before a change).
    showWhen() {
        const { reportAt, connectedAt } = this.times ?? {};
        const shown = !this.table.hidden && reportAt;
        this.when.hidden = !shown;
        if (!shown) return;
        const old = Boolean(connectedAt) && parseTimestamp(reportAt) < parseTimestamp(connectedAt);
        this.when.dataset.old = String(old);
        this.when.textContent =
            `Received ${zoned(reportAt)} by the computer's clock` +
            (old
                ? `, before the latest connect at ${zoned(connectedAt)}: it may not be what the ` +
                  'sensor on the port says now. Refresh asks it again.'
                : '.');
    }

    // The sensor's clock in the report against the computer's when the report came.
    showClock() {
        const version = this.version;
        const hasFields = typeof version?.[VERSION_FIELDS.time] === 'string';
        this.clockBox.hidden = !hasFields;
        if (!hasFields) return;
        const sensor = sensorClock(version);
        const reportAt = this.times?.reportAt ?? null;
        const computerAt = parseTimestamp(reportAt);
        const sensorText = document.getElementById('clock-sensor');
        const computer = document.getElementById('clock-computer');
        const difference = document.getElementById('clock-difference');
        const note = document.getElementById('clock-note');
        sensorText.textContent = sensor === null ? 'not set' : `${wallStamp(sensor)} (no zone of its own)`;
        computer.textContent = reportAt ? zoned(reportAt) : '–';
        if (sensor === null || Number.isNaN(computerAt)) {
            difference.textContent = sensor === null ? "the sensor's clock is not set" : 'not known';
            delete difference.dataset.seconds;
            note.textContent = sensor === null ? "Set the sensor's clock in Settings." : '';
            return;
        }
        const seconds = sensor - computerAt;
        difference.dataset.seconds = String(Math.round(seconds));
        // Within the reading's lag both clocks are in step as far as a report can tell.
        const inStep = seconds <= 0 && seconds >= -READ_LAG_SECONDS;
        difference.textContent = inStep ? 'in step' : `sensor's clock ${describeDifference(seconds)}`;
        note.textContent =
            "Compared with the computer's clock when the service read the report, which can be a " +
            'second or two after the sensor printed it.';
    }

    /** Asks the sensor for a fresh version report: the new interval, its clock now. */
    async askForReport() {
        try {
            await api.askVersion();
        } catch (error) {
            notify(describeError('Asking the sensor for its time', error), { kind: 'error', key: 'info' });
        }
    }

    setLinkOpen(open) {
        this.linkOpen = open;
        this.clockCheck.disabled = !open;
        if (!this.downloading) {
            this.ask.disabled = !open;
            for (const b of this.files.querySelectorAll('button')) b.disabled = !open;
        }
    }

    showFiles(files) {
        const lines = Array.isArray(files) ? files.filter((f) => typeof f === 'string') : [];
        this.filesEmpty.hidden = lines.length > 0;
        this.files.hidden = lines.length === 0;
        const text = JSON.stringify(lines);
        if (text === this.lastFilesText) return;
        this.lastFilesText = text;
        this.files.replaceChildren(
            ...lines.map((line) => {
                const { name, rest } = splitListing(line);
                const item = document.createElement('li');
                const label = document.createElement('span');
                label.className = 'file-name';
                label.textContent = name;
                const size = document.createElement('span');
                size.className = 'file-size muted';
                size.textContent = describeSize(rest);
                const button = document.createElement('button');
                button.type = 'button';
                button.className = 'small';
                button.textContent = 'Download';
                button.setAttribute('aria-label', `Download ${name}`);
                button.disabled = this.downloading || this.linkOpen === false;
                button.addEventListener('click', () => this.download(line, name));
                item.append(label, size, button);
                return item;
            }),
        );
    }

    setDownloading(on, text = '') {
        this.downloading = on;
        const off = on || this.linkOpen === false;
        for (const b of this.files.querySelectorAll('button')) b.disabled = off;
        this.ask.disabled = off;
        this.progress.hidden = !on;
        this.progressText.textContent = text;
    }

    // Runs one request that makes the sensor print, with a progress bar over its ~7 seconds.
    async withProgress(text, run) {
        const started = Date.now();
        this.setDownloading(true, text);
        const timer = setInterval(() => {
            const elapsed = (Date.now() - started) / 1000;
            this.progressBar.value = Math.min(98, (elapsed / DOWNLOAD_SECONDS) * 100);
            const left = Math.max(0, Math.ceil(DOWNLOAD_SECONDS - elapsed));
            this.progressText.textContent = left ? `${text} about ${left} s left` : `${text} almost done`;
        }, 250);
        this.progressBar.value = 0;
        try {
            return await longRequest(text, run);
        } finally {
            clearInterval(timer);
            this.setDownloading(false);
        }
    }

    async download(line, name) {
        if (this.downloading) return;
        try {
            const reply = await this.withProgress(`Downloading ${name}…`, () => api.dataFile(line));
            if (!Array.isArray(reply)) {
                notify(`The sensor did not send ${name}. Try again.`, { kind: 'error', key: 'file' });
                return;
            }
            const { lines, framed } = dataFileLines(reply, name);
            saveFile(name, lines.length ? [`${lines.join('\r\n')}\r\n`] : [], 'text/csv');
            const count = `${lines.length} line${lines.length === 1 ? '' : 's'}`;
            // The service returns the latest output that holds the file number, which can be
            // data lines rather than the file when the sensor is scanning.
            if (framed) {
                notify(`${name} saved (${count}).`, { kind: 'success', key: 'file' });
            } else {
                notify(
                    `${name} saved (${count}), but the reply does not hold the file's start and ` +
                        'end and may be other sensor output. Stop the scan and download it again ' +
                        'to be sure.',
                    { kind: 'warning', key: 'file' },
                );
            }
        } catch (error) {
            notify(describeError(`Downloading ${name}`, error), { kind: 'error', key: 'file' });
        }
        this.refresh();
    }

    // The sensor lists its files in answer to the download command; asking for file 0 (none)
    // makes it print the list without sending a file.
    async askForListing() {
        if (this.downloading) return;
        let failure = null;
        try {
            await this.withProgress('Asking the sensor for its files…', () => api.dataFile('0'));
        } catch (error) {
            failure = error;
        }
        await this.refresh();
        if (!this.files.hidden) return;
        // One message whatever went wrong: what happened, then what to try.
        const why = failure ? describeError('Asking for the file list', failure) : 'The sensor did not list any files.';
        notify(`${why} Check that it is connected and not scanning, then ask again.`, {
            kind: 'warning',
            key: 'file',
            timeoutMs: 10000,
        });
    }
}
