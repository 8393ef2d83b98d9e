// A run's downloads in the Runs table: its records as CSV, its events, notes and calibration
// checks as CSV, both in one spreadsheet, and its printable report.

import { api } from './api.js';
import { publishApi } from './publish_api.js';

/** The links of a run's exports and report, each with the file name the service gives it. */
export function runExportLinks(run) {
    const links = [
        [api.runCsvUrl(run.id), `qel-run-${run.id}.csv`, 'CSV', `Download CSV of run ${run.id}`, 'Its records'],
        [publishApi.runEventsCsvUrl(run.id), `qel-run-${run.id}-events.csv`, 'Events CSV', `Download events CSV of run ${run.id}`, 'Its events, notes and calibration checks'],
        [publishApi.runXlsxUrl(run.id), `qel-run-${run.id}.xlsx`, 'Spreadsheet', `Download spreadsheet of run ${run.id}`, 'Records, events, checks and run info in one .xlsx file'],
        [`report.html?run=${run.id}`, null, 'Report', `Printable report of run ${run.id}`, 'Opens in a new tab'],
    ];
    return links.map(([href, name, text, label, title]) => {
        const link = document.createElement('a');
        link.href = href;
        if (name) link.download = name;
        else link.target = '_blank';
        link.textContent = text;
        link.title = title;
        link.setAttribute('aria-label', label);
        link.className = 'button small';
        link.dataset.export = text.toLowerCase().replace(' ', '-');
        return link;
    });
}
