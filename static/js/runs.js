// The runs kept in the service's history file: the list with what each run is about, its
// downloads and report, an edit of its info, a delete for each closed run, and "New run…", which
// asks what the new run is about, closes the current one and starts the series afresh.

import { allows, withArticle } from './access.js';
import { api, describeError } from './api.js';
import { confirmAction } from './controls.js';
import { notify } from './notices.js';
import { publishApi } from './publish_api.js';
import { infoLine, setMembers } from './run_info.js';
import { runExportLinks } from './run_exports.js';
import { serviceZone, zonedIso } from './time.js';

// The Records column: after Run, About, From and To.
const RECORDS_CELL = 4;

// In the service's zone, not the browser's.
function when(iso) {
    return iso ? zonedIso(iso) : '';
}

export class RunsPanel {
    /** runInfo: the dialog asking what a run is about; onRuns(runs): each time the list is read. */
    constructor({ onNewRun, runInfo, onRuns }) {
        this.runInfo = runInfo;
        this.onRuns = onRuns;
        // Deleting needs an admin; an operator edits. null: allowed; else why not.
        this.deleteRefused = null;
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
        this.onRuns(runs);
        // A row whose run changed only its record count stays, so its buttons hold still under
        // a pointer at every poll.
        const rows = new Map();
        const list = runs
            .slice()
            .reverse()
            .map((run) => {
                // Times are shown in the service's zone, which may become known later.
                const key = JSON.stringify({ ...run, records: null, zone: serviceZone() });
                const kept = this.rows?.get(run.id);
                const tr = kept?.key === key ? kept.tr : this.row(run);
                tr.children[RECORDS_CELL].textContent = this.recordsText(run);
                rows.set(run.id, { key, tr });
                return tr;
            });
        this.rows = rows;
        const children = [...this.body.children];
        if (list.length !== children.length || list.some((tr, k) => tr !== children[k])) {
            this.body.replaceChildren(...list);
        }
    }

    // The current run counts what the page holds, as the header and the chart do.
    recordsText(run) {
        const records = run.current && typeof this.records === 'number' ? this.records : run.records;
        return records.toLocaleString();
    }

    row(run) {
        const tr = document.createElement('tr');
        const cells = [
            run.current ? `${run.id} (current)` : String(run.id),
            when(run.started),
            run.current ? 'running' : when(run.ended),
            this.recordsText(run),
            [run.serial_number, run.firmware && `firmware ${run.firmware}`].filter(Boolean).join(', '),
        ];
        for (const text of cells) {
            const td = document.createElement('td');
            td.textContent = text;
            tr.append(td);
        }
        tr.children[0].after(this.aboutCell(run));
        if (run.current) tr.children[RECORDS_CELL].dataset.currentRecords = '';
        const actions = document.createElement('td');
        actions.className = 'run-actions';
        actions.append(...runExportLinks(run));
        const edit = document.createElement('button');
        edit.type = 'button';
        edit.className = 'small';
        edit.textContent = 'Edit…';
        edit.setAttribute('aria-label', `Edit what run ${run.id} is about`);
        edit.addEventListener('click', () => this.editRun(run));
        actions.append(edit);
        if (!run.current) {
            const remove = document.createElement('button');
            remove.type = 'button';
            remove.className = 'small danger';
            remove.textContent = 'Delete…';
            remove.setAttribute('aria-label', `Delete run ${run.id}`);
            remove.addEventListener('click', () => this.deleteRun(run));
            remove.disabled = this.deleteRefused !== null;
            if (this.deleteRefused) remove.title = this.deleteRefused;
            actions.append(remove);
        }
        tr.append(actions);
        // Each cell named, where a phone shows each run as a block of its own.
        const heads = [...this.table.tHead.rows[0].cells].map((th) => th.textContent);
        [...tr.children].slice(0, -1).forEach((td, k) => (td.dataset.label = heads[k]));
        return tr;
    }

    tell(text, kind) {
        notify(text, { kind, key: 'runs' });
        this.result.textContent = text;
        this.result.className = kind === 'success' ? 'result result-good' : 'result result-bad';
        clearTimeout(this.resultTimer);
        if (kind === 'success') this.resultTimer = setTimeout(() => (this.result.textContent = ''), 8000);
    }

    /** The role the page acts as: the Delete buttons are an admin's. */
    setRole(account, role) {
        this.deleteRefused = allows(role, 'admin')
            ? null
            : `Deleting a run needs an admin. ${account} is ${withArticle(role)}.`;
        this.rows = null;
        this.refresh();
    }

    async startNewRun() {
        const count = this.current ? this.recordsText(this.current) : 'its';
        const question =
            `The current run and its ${count} records are closed and kept: you can download ` +
            'them below. The chart and the latest reading then start empty; the sensor output ' +
            'stays.';
        const run = await this.runInfo.ask({
            title: 'Start a new run',
            question: `${question} What is the new run about? Every field may stay empty.`,
            okLabel: 'Start new run',
            save: (info) => publishApi.newRun(setMembers(info)),
        });
        if (!run) return;
        this.tell(`Run ${run.id} started.`, 'success');
        this.onNewRun();
        await this.refresh();
    }

    // The run's name over the rest of its info; its description on hovering.
    aboutCell(run) {
        const td = document.createElement('td');
        td.className = 'run-about';
        const info = run.info ?? {};
        if (info.name) {
            const name = document.createElement('strong');
            name.textContent = info.name;
            td.append(name);
        }
        const line = infoLine(info);
        if (line) {
            const rest = document.createElement('span');
            rest.textContent = line;
            td.append(rest);
        }
        if (info.description) td.title = info.description;
        return td;
    }

    async editRun(run) {
        const saved = await this.runInfo.ask({
            title: `About run ${run.id}`,
            info: run.info,
            save: (info) => publishApi.setRunInfo(run.id, info),
        });
        if (!saved) return;
        this.tell(`Run ${run.id} saved.`, 'success');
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
