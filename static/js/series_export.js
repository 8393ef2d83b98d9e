// "Export CSV": the run's records, or those of the window a paused chart shows, from the service's
// history file when it has them all, else from the records the page holds (the newest ones).

import { api } from './api.js';
import { csvFileName, seriesCsv } from './csv.js';
import { notify } from './notices.js';
import { download, saveFile } from './save.js';
import { heldCount, recordCount } from './series.js';
import { serviceNow } from './time.js';

// The service's clock names the file; the browser's until the service told it.
const exportTime = () => {
    const now = serviceNow();
    return Number.isNaN(now) ? Date.now() / 1000 : now;
};

export function exportSeries({ state, series, chart, runs }) {
    if (!heldCount(series)) {
        notify('There is no data to export yet.', { kind: 'info', key: 'export', timeoutMs: 4000 });
        return;
    }
    // A paused chart exports what it shows; a following one everything. Run positions.
    const [from, to] = chart.live || !chart.plots.length ? [0, recordCount(series) - 1] : (chart.drawnPositions() ?? [0, -1]);
    if (to < from) {
        notify('No records in view to export.', { kind: 'info', key: 'export', timeoutMs: 4000 });
        return;
    }
    // The service's own file has each record's health codes and texts and names the sensor;
    // the page's records serve when there is no history file, when it cannot be written (it may
    // lack the latest records) or when the service no longer holds what the page shows.
    // A window's file the service names ("qel-run-3-window-…"), as its first line says.
    const run = runs.current;
    if (run && !state.heldBack && state.health?.storage?.writing === true) {
        if (chart.live) download(api.runCsvUrl(run.id), `qel-run-${run.id}.csv`);
        else download(api.runCsvUrl(run.id, { from, to }), '');
        return;
    }
    const held = { from: Math.max(0, from - series.base), to: to - series.base };
    if (held.to < held.from) {
        notify('The records in view are not on this page: the service holds them.', { kind: 'info', key: 'export', timeoutMs: 4000 });
        return;
    }
    saveFile(csvFileName(exportTime()), seriesCsv(series, undefined, held), 'text/csv');
}
