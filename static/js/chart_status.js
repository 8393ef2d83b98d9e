// What the chart shows, in words beside it: whether it follows new data, which time range
// button is pressed, and the figures of the records in view.

import { localNumber } from './locale.js';
import { formatReading } from './readings.js';
import { QUANTITIES } from './series.js';
import { unitSpan } from './units.js';

const $ = (id) => document.getElementById(id);
// The time ranges a following chart can show, in seconds, for people.
const SPAN_NAMES = { 900: '15 minutes', 3600: 'hour', 86400: '24 hours' };

function showFollow(chart) {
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
}

// filtered: the figures of the records flagged "ok" alone (quality.js), or null for all records.
function showStats(chart, filtered) {
    const all = chart.visibleStats();
    const stats = filtered?.stats ?? all;
    const table = $('chart-stats');
    table.hidden = !all.some(Boolean);
    if (table.hidden) return;
    const count = Math.max(...all.filter(Boolean).map((s) => s.count)).toLocaleString();
    $('chart-stats-range').textContent = !filtered
        ? count
        : filtered.unavailable
          ? `${count}; this service cannot leave flagged records out`
          : filtered.count === null
            ? `${count}, flagged records left out (counting…)`
            : `${filtered.count.toLocaleString()} of ${count}, flagged records left out`;
    const cell = (value, q) =>
        value === null || value === undefined ? '–' : localNumber(formatReading(value, QUANTITIES[q].decimals));
    const round = (value, q) => (value === undefined ? '–' : localNumber(value.toFixed(QUANTITIES[q].decimals + 1)));
    const rows = QUANTITIES.map((quantity, q) => {
        const s = stats[q];
        const row = document.createElement('tr');
        const head = document.createElement('th');
        head.scope = 'row';
        head.append(quantity.label, unitSpan(quantity.key, 'name'));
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

export function showChartStatus(chart, filtered = null) {
    showFollow(chart);
    showStats(chart, filtered);
}
