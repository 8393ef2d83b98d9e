// The sensor's version report and its data files. Both come from what the sensor printed; a
// file download asks the sensor to print the file and takes about 7 seconds.

import { api, describeError, longRequest } from './api.js';
import { notify } from './notices.js';
import { saveFile } from './save.js';
import { describeDifference, localStamp, sensorClock } from './time.js';

const DOWNLOAD_SECONDS = 7;

/** Name and the rest of a listing line: ' DATA07.CSV   256' => {name: 'DATA07.CSV', rest: '256'}. */
export function splitListing(line) {
    const trimmed = line.trim();
    const space = trimmed.search(/\s/);
    if (space < 0) return { name: trimmed, rest: '' };
    return { name: trimmed.slice(0, space), rest: trimmed.slice(space).trim() };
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
        this.versionSeenAt = null;
        this.versionArrivalKnown = false;
        this.pendingArrival = null;
        this.again = false;

        document.getElementById('info-refresh').addEventListener('click', () => this.refresh());
        this.ask.addEventListener('click', () => this.askForListing());
    }

    /**
     * Reloads the version and the file list. arrivedAt: when this page saw a new version report
     * arrive in the sensor output, the moment to compare the sensor's clock with.
     */
    refresh(arrivedAt = null) {
        if (arrivedAt) this.pendingArrival = arrivedAt;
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
        const entries = version && typeof version === 'object' ? Object.entries(version) : [];
        const text = JSON.stringify(entries);
        const changed = text !== this.lastVersionText;
        this.lastVersionText = text;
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
                    td.textContent = value;
                    row.append(th, td);
                    return row;
                }),
            );
            // A new report is compared with the moment it arrived when this page saw it arrive,
            // otherwise with now.
            this.versionSeenAt = this.pendingArrival ?? new Date();
            this.versionArrivalKnown = Boolean(this.pendingArrival);
            this.pendingArrival = null;
        }
        this.showClock(version);
        if (changed) this.onVersion(version);
    }

    showClock(version) {
        const clock = sensorClock(version);
        this.clockBox.hidden = !clock;
        if (!clock) return;
        // Both clocks to the whole second, as shown.
        const seen = this.versionSeenAt ?? new Date();
        const computer = new Date(Math.floor(seen.getTime() / 1000) * 1000);
        document.getElementById('clock-sensor').textContent = localStamp(clock);
        document.getElementById('clock-computer').textContent = localStamp(computer);
        const seconds = (clock.getTime() - computer.getTime()) / 1000;
        const difference = document.getElementById('clock-difference');
        difference.textContent = describeDifference(seconds);
        difference.dataset.seconds = String(Math.round(seconds));
        document.getElementById('clock-note').textContent = this.versionArrivalKnown
            ? 'Compared when this page saw the report arrive, which can lag it by a few seconds.'
            : 'Compared when this page read the report; an older report shows a larger difference.';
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
                size.textContent = rest;
                const button = document.createElement('button');
                button.type = 'button';
                button.className = 'small';
                button.textContent = 'Download';
                button.setAttribute('aria-label', `Download ${name}`);
                button.disabled = this.downloading;
                button.addEventListener('click', () => this.download(line, name));
                item.append(label, size, button);
                return item;
            }),
        );
    }

    setDownloading(on, text = '') {
        this.downloading = on;
        for (const b of this.files.querySelectorAll('button')) b.disabled = on;
        this.ask.disabled = on;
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
            // The service splits the file at line feeds and keeps each carriage return.
            const content = reply.join('\n');
            saveFile(name, [content], 'text/csv');
            // The service returns the latest output that holds the file number, which can be
            // data lines rather than the file when the sensor is scanning.
            if (content.includes(name)) {
                notify(`${name} saved (${reply.length} lines).`, { kind: 'success', key: 'file' });
            } else {
                notify(
                    `${name} saved, but the reply does not name the file and may be other sensor ` +
                        'output. Stop the scan and download it again to be sure.',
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
        try {
            await this.withProgress('Asking the sensor for its files…', () => api.dataFile('0'));
        } catch (error) {
            notify(describeError('Asking for the file list', error), { kind: 'error', key: 'file' });
        }
        await this.refresh();
        if (this.files.hidden) {
            notify('The sensor did not list any files.', { kind: 'warning', key: 'file', timeoutMs: 8000 });
        }
    }
}
