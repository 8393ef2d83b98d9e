// The runs kept in the service's history file: the list, a download and a delete for each closed
// run, and "New run…", which closes the current one and starts the series afresh.

import { api, describeError } from './api.js';
import { confirmAction } from './controls.js';
import { notify } from './notices.js';
import { zonedIso } from './time.js';

// In the service's zone, not the browser's.
function when(iso) {
    return iso ? zonedIso(iso) : '';
}

export class RunsPanel {
    constructor({ onNewRun }) {
        this.table = document.getElementById('runs-table');
        this.body = this.table.querySelector('tbody');
        this.off = document.getElementById('runs-off');
        this.newRun = document.getElementById('runs-new');
        // What the last start or delete did, beside the list as well as at the page's top.
        this.result = document.getElementById('runs-result');
        this.onNewRun = onNewRun;
        this.newRun.addEventListener('click', () => this.startNewRun());
    }

    async refresh() {
        try {
            this.show(await api.runs());
        } catch (error) {
            if (error?.status === 409) {
                this.table.hidden = true;
                this.newRun.disabled = true;
                this.off.hidden = false;
            } else if (error?.kind !== 'network') {
                notify(describeError('Listing the runs', error), { kind: 'error', key: 'runs' });
            }
        }
    }

    /**
     * The current run's record count as the page holds it, so the list agrees with the chart
     * and the header whenever the list was read.
     */
    showCount(records) {
        this.records = records;
        const cell = this.body.querySelector('td[data-current-records]');
        if (cell) cell.textContent = records.toLocaleString();
    }

    show(runs) {
        this.off.hidden = true;
        this.table.hidden = false;
        this.newRun.disabled = false;
        this.current = runs.find((run) => run.current);
        this.body.replaceChildren(
            ...runs
                .slice()
                .reverse()
                .map((run) => this.row(run)),
        );
    }

    row(run) {
        const tr = document.createElement('tr');
        const cells = [
            run.current ? `${run.id} (current)` : String(run.id),
            when(run.started),
            run.current ? 'running' : when(run.ended),
            run.records.toLocaleString(),
            [run.serial_number, run.firmware && `firmware ${run.firmware}`].filter(Boolean).join(', '),
        ];
        if (run.current && typeof this.records === 'number') cells[3] = this.records.toLocaleString();
        const heads = [...this.table.tHead.rows[0].cells].map((th) => th.textContent);
        cells.forEach((text, k) => {
            const td = document.createElement('td');
            td.textContent = text;
            // Named where a phone shows each run as a block of its own.
            td.dataset.label = heads[k];
            if (run.current && k === 3) td.dataset.currentRecords = '';
            tr.append(td);
        });
        const actions = document.createElement('td');
        const download = document.createElement('a');
        download.href = api.runCsvUrl(run.id);
        download.download = `qel-run-${run.id}.csv`;
        download.textContent = 'Download CSV';
        download.className = 'button small';
        actions.append(download);
        if (!run.current) {
            const remove = document.createElement('button');
            remove.type = 'button';
            remove.className = 'small danger';
            remove.textContent = 'Delete…';
            remove.setAttribute('aria-label', `Delete run ${run.id}`);
            remove.addEventListener('click', () => this.deleteRun(run));
            actions.append(remove);
        }
        tr.append(actions);
        return tr;
    }

    tell(text, kind) {
        notify(text, { kind, key: 'runs' });
        this.result.textContent = text;
        this.result.className = kind === 'success' ? 'result result-good' : 'result result-bad';
        clearTimeout(this.resultTimer);
        if (kind === 'success') this.resultTimer = setTimeout(() => (this.result.textContent = ''), 8000);
    }

    async startNewRun() {
        const count = this.current ? this.current.records.toLocaleString() : 'its';
        const question =
            `Start a new run? The current run and its ${count} records are closed and kept: you ` +
            'can download them below. The chart and the latest reading then start empty; the ' +
            'sensor output stays.';
        if (!(await confirmAction(question, 'Start new run'))) return;
        try {
            const run = await api.newRun();
            this.tell(`Run ${run.id} started.`, 'success');
            this.onNewRun();
        } catch (error) {
            this.tell(describeError('Starting a new run', error), 'error');
        }
        await this.refresh();
    }

    async deleteRun(run) {
        const question =
            `Delete run ${run.id} and its ${run.records.toLocaleString()} records from the ` +
            'history file? This cannot be undone.';
        if (!(await confirmAction(question, 'Delete run'))) return;
        try {
            await api.deleteRun(run.id);
            this.tell(`Run ${run.id} deleted.`, 'success');
        } catch (error) {
            this.tell(describeError(`Deleting run ${run.id}`, error), 'error');
        }
        await this.refresh();
    }
}
