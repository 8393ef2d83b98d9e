// The printable report of one run (report.html?run=N): what the run is about, per quantity the
// figures of its records with their units (of all records, and of those flagged "ok" when some
// are not), a chart of the whole run, its calibration checks, notes and events. It reads the
// run's summary in the history file (getChartView of the run) and its events export, so a closed
// run reports as the current one does and a season's as quickly as a day's, and draws its chart
// as SVG, which prints sharp on any paper.

import { api, describeError, request } from './api.js';
import { checkCells } from './calibration.js';
import { readCsv } from './csv_read.js';
import { publishApi } from './publish_api.js';
import { formatReading } from './readings.js';
import { positionText, RUN_INFO_FIELDS } from './run_info.js';
import { QUANTITIES } from './series.js';
import { setServiceClock, wallStamp, zoned, zonedIso } from './time.js';
import { showUnits, withUnit } from './units.js';

const $ = (id) => document.getElementById(id);
// Points per line of the chart: enough for a page's width at print resolution.
const CHART_BUCKETS = 600;
// Rows of a table that is never split across pages.
const SHORT_TABLE = 12;

async function text(url) {
    const response = await fetch(url, { cache: 'no-store', headers: { 'X-QEL-Request': '1' } });
    if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
    return response.text();
}

// A time breaks between its date and its hour, never inside either: '2027-01-04 15:35:57 UTC'.
function timeParts(text) {
    const m = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d.*)$/.exec(text);
    if (!m) return [text];
    return [m[1], m[2]].map((part, k) => {
        const span = document.createElement('span');
        span.className = 'nowrap';
        span.textContent = part;
        return k ? [' ', span] : span;
    }).flat();
}

/**
 * A table of rows (arrays of texts) under head (texts), with a caption for screen readers, in a
 * box that scrolls sideways on a narrow screen (on paper it fits the page).
 */
function table(head, rows, caption) {
    const t = document.createElement('table');
    const c = t.createCaption();
    c.className = 'visually-hidden';
    c.textContent = caption;
    const tr = t.createTHead().insertRow();
    for (const h of head) {
        const th = document.createElement('th');
        th.scope = 'col';
        th.textContent = h;
        tr.append(th);
    }
    const body = t.createTBody();
    for (const row of rows) {
        const r = body.insertRow();
        for (const cell of row) r.insertCell().append(...timeParts(cell));
    }
    const box = document.createElement('div');
    // A short table is kept on one page.
    box.className = rows.length <= SHORT_TABLE ? 'table-box short' : 'table-box';
    box.tabIndex = 0;
    box.setAttribute('role', 'region');
    box.setAttribute('aria-label', caption);
    box.append(t);
    return box;
}

const finite = (value) => (Number.isFinite(value) ? value : NaN);

function figuresOf(stats) {
    return QUANTITIES.map((q) => {
        const s = stats?.[q.label] ?? {};
        return { count: s.count ?? 0, min: s.min, max: s.max, mean: s.mean, sd: s.sd };
    });
}

/**
 * What the report needs of a run, from its summary in the history file (a season's run reads as
 * quickly as a day's): per quantity the figures of all records and of those flagged "ok", the
 * records counted by flag, the first and last record's times, and per column of the chart each
 * quantity's lowest and highest reading, columns in record order.
 */
export async function runSummary(run) {
    if (!run.records) {
        const none = figuresOf({});
        return { count: 0, all: none, ok: none, flags: new Map(), buckets: [], times: [] };
    }
    const ask = { from: 0, to: run.records - 1, width: CHART_BUCKETS, axis: 'record', run: run.id };
    const [view, unflagged] = await Promise.all([api.view(ask), api.view({ ...ask, unflagged: true })]);
    return { ...bucketsOf(view), all: figuresOf(view.stats), ok: figuresOf(unflagged.stats), flags: new Map(Object.entries(unflagged.flag_counts ?? {})) };
}

/** A view's columns (or raw records) as the chart's buckets, with its count and first and last times. */
export function bucketsOf(view) {
    const buckets = [];
    if (view.raw) {
        view.Time.forEach((_, i) => {
            const at = QUANTITIES.map((q) => finite(view[q.label]?.[i]));
            buckets.push({ first: i, min: at, max: at });
        });
    } else {
        view.columns.count.forEach((count, c) => {
            const column = (edge) => QUANTITIES.map((q) => finite(view.columns[q.label]?.[edge]?.[c]));
            // A column of the record axis starts at the first position that falls in it.
            buckets.push(count ? { first: Math.ceil((c * view.count) / view.width), min: column('min'), max: column('max') } : null);
        });
    }
    const times = view.count ? [zoned(wallStamp(view.first_time)), zoned(wallStamp(view.last_time))] : [];
    return { count: view.count, buckets, times };
}

const shownTime = (iso) => (iso ? zonedIso(iso) : '');

function figuresRows(figures) {
    return QUANTITIES.map((q, k) => {
        const f = figures[k];
        const dec = q.decimals;
        if (!f.count) return [withUnit(q.label, q.key), '0', '–', '–', '–', '–'];
        const sd = f.count > 1 && Number.isFinite(f.sd) ? f.sd : 0;
        return [
            withUnit(q.label, q.key),
            f.count.toLocaleString('en'),
            formatReading(f.min, dec),
            formatReading(f.max, dec),
            f.mean.toFixed(dec + 1),
            sd.toFixed(dec + 1),
        ];
    });
}

const FIGURES_HEAD = ['Quantity', 'Readings', 'Min', 'Max', 'Mean', 'Std. dev.'];

// The chart: one panel per quantity over the run's records in order, each bucket's lowest and
// highest reading as a band, events as ticks with their kind's letter.
function chartSvg(summary, events) {
    const ns = 'http://www.w3.org/2000/svg';
    const W = 680;
    const H = 96;
    const LEFT = 58;
    const RIGHT = 8;
    const GAP = 22;
    const total = QUANTITIES.length * (H + GAP) + 18;
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', `0 0 ${W} ${total}`);
    svg.setAttribute('role', 'img');
    const n = Math.max(1, summary.count - 1);
    const xOf = (i) => LEFT + ((W - LEFT - RIGHT) * i) / n;
    const el = (name, attrs, content) => {
        const e = document.createElementNS(ns, name);
        for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
        if (content !== undefined) e.textContent = content;
        svg.append(e);
        return e;
    };
    const words = [];
    QUANTITIES.forEach((q, k) => {
        const top = k * (H + GAP) + 14;
        const f = summary.all[k];
        el('text', { x: LEFT, y: top - 3, class: 'chart-title' }, withUnit(q.label, q.key));
        el('rect', { x: LEFT, y: top, width: W - LEFT - RIGHT, height: H, class: 'chart-frame' });
        if (!f.count) return;
        const pad = f.max > f.min ? (f.max - f.min) * 0.08 : Math.max(Math.abs(f.max) * 0.01, 0.1);
        const lo = f.min - pad;
        const hi = f.max + pad;
        const yOf = (v) => top + H - ((v - lo) / (hi - lo)) * H;
        el('text', { x: LEFT - 4, y: yOf(f.max) + 4, class: 'chart-value' }, formatReading(f.max, q.decimals));
        el('text', { x: LEFT - 4, y: yOf(f.min) + 4, class: 'chart-value' }, formatReading(f.min, q.decimals));
        const upper = [];
        const lower = [];
        let line = [];
        const lines = [];
        for (const b of summary.buckets) {
            if (!b || !Number.isFinite(b.min[k])) {
                if (line.length) lines.push(line);
                line = [];
                continue;
            }
            const x = xOf(b.first).toFixed(1);
            upper.push(`${x},${yOf(b.max[k]).toFixed(1)}`);
            lower.unshift(`${x},${yOf(b.min[k]).toFixed(1)}`);
            line.push(`${x},${yOf((b.min[k] + b.max[k]) / 2).toFixed(1)}`);
        }
        if (line.length) lines.push(line);
        if (upper.length > 1) el('polygon', { points: [...upper, ...lower].join(' '), class: `chart-band q${k}` });
        for (const l of lines) {
            if (l.length === 1) {
                const [x, y] = l[0].split(',');
                el('circle', { cx: x, cy: y, r: 1.6, class: `chart-dot q${k}` });
            } else {
                el('polyline', { points: l.join(' '), class: `chart-line q${k}` });
            }
        }
        for (const e of events) {
            const x = xOf(Math.min(summary.count - 1, Math.max(0, e.record)));
            el('line', { x1: x, x2: x, y1: top, y2: top + H, class: `chart-event kind-${e.kind}` });
        }
        words.push(`${q.label} from ${formatReading(f.min, q.decimals)} to ${formatReading(f.max, q.decimals)}`);
    });
    const bottom = QUANTITIES.length * (H + GAP) - GAP + 14 + 14;
    const times = summary.times;
    if (times.length) {
        el('text', { x: LEFT, y: bottom, class: 'chart-time' }, times[0]);
        el('text', { x: W - RIGHT, y: bottom, class: 'chart-time end' }, times.at(-1));
    }
    svg.setAttribute('aria-label', `The run's ${summary.count} records in order: ${words.join('; ')}. Vertical lines mark events.`);
    return svg;
}

function infoList(run) {
    const info = run.info ?? {};
    const items = [
        ['Run', String(run.id)],
        ...RUN_INFO_FIELDS.filter((f) => !['latitude', 'longitude'].includes(f.key)).map((f) => [
            f.label,
            info[f.key] === undefined || info[f.key] === null ? '' : String(info[f.key]),
        ]),
        ['Position', positionText(info)],
        ['From', shownTime(run.started)],
        ['To', run.current ? 'still running' : shownTime(run.ended)],
        ['Records', run.records.toLocaleString('en')],
        ['Sensor', [run.serial_number && `serial number ${run.serial_number}`, run.firmware && `firmware ${run.firmware}`].filter(Boolean).join(', ')],
        ['Units', QUANTITIES.map((q) => withUnit(q.label, q.key)).join(', ')],
    ].filter(([, v]) => v);
    // The position follows the site.
    const site = items.findIndex(([k]) => k === 'Site');
    const at = items.findIndex(([k]) => k === 'Position');
    if (at > 0 && site > 0) items.splice(site + 1, 0, ...items.splice(at, 1));
    return items.map(([term, value]) => {
        const div = document.createElement('div');
        const dt = document.createElement('dt');
        dt.textContent = term;
        const dd = document.createElement('dd');
        dd.textContent = value;
        div.append(dt, dd);
        return div;
    });
}

function showSection(id, content) {
    const box = $(id);
    box.replaceChildren(...[content].flat());
    box.closest('section').hidden = false;
}

async function build(id) {
    const [runs, state] = await Promise.all([api.runs(), api.sensorState().catch(() => null)]);
    if (state) setServiceClock(state.clock);
    const run = runs.find((r) => r.id === id);
    if (!run) throw new Error(`there is no run ${id} in the history file`);
    showUnits(run.units);
    const [summary, events, calibrations] = await Promise.all([
        runSummary(run),
        text(publishApi.runEventsCsvUrl(id)).then(readCsv),
        request(`/v1.1/getCalibrations?run=${id}`).catch(() => ({ checks: [] })),
    ]);
    const column = (name) => events.header.indexOf(name);
    const [timeAt, recordAt, kindAt, textAt, accountAt] = ['time', 'record', 'kind', 'text', 'account'].map(column);
    const eventList = events.rows
        .filter((r) => r.length > 1)
        .map((r) => ({ time: r[timeAt], record: Number(r[recordAt]), kind: r[kindAt], text: r[textAt], account: accountAt >= 0 ? r[accountAt] : '' }));

    const title = run.info?.name ? `Run ${id}: ${run.info.name}` : `Run ${id}`;
    $('report-title').textContent = title;
    document.title = `${title} · QEL Sensors report`;
    $('report-made').textContent = `Made ${zoned(state?.clock?.time ?? '') || new Date().toISOString().slice(0, 19).replace('T', ' ')} from the service's history file.`;
    showSection('report-info', infoList(run));

    const figures = [table(FIGURES_HEAD, figuresRows(summary.all), 'Figures of all records')];
    const flagged = summary.count - (summary.flags.get('ok') ?? 0);
    if (flagged > 0 && summary.flags.get('ok')) {
        const heading = document.createElement('h3');
        heading.textContent = 'Records flagged “ok” only';
        figures.push(heading, table(FIGURES_HEAD, figuresRows(summary.ok), 'Figures of the records flagged ok'));
    }
    showSection('report-stats', figures);
    const counts = [...summary.flags].filter(([f, c]) => f !== 'ok' && c > 0).map(([f, c]) => `${f} ${c.toLocaleString('en')}`);
    $('report-flags').textContent = counts.length
        ? `Quality flags: ${(summary.flags.get('ok') ?? 0).toLocaleString('en')} of ${summary.count.toLocaleString('en')} records ok; flagged ${counts.join(', ')} (a record may carry several flags).`
        : `Quality flags: all ${summary.count.toLocaleString('en')} records ok.`;

    if (summary.count) showSection('report-chart', chartSvg(summary, eventList));

    const checks = calibrations.checks ?? [];
    showSection(
        'report-checks',
        checks.length
            ? table(['Time', 'Quantity', 'Standard', 'Reading', 'Temperature', 'Tolerance', 'Result', 'Operator', 'Note'], checks.map(checkCells), 'Calibration checks')
            : paragraph('No calibration checks in this run.'),
    );
    const when = (e) => shownTime(e.time);
    const notes = eventList.filter((e) => e.kind === 'note');
    showSection(
        'report-notes',
        notes.length
            ? table(['Time', 'Record', 'Note', 'By'], notes.map((e) => [when(e), String(e.record + 1), e.text, e.account]), 'Notes')
            : paragraph('No notes in this run.'),
    );
    const others = eventList.filter((e) => e.kind !== 'note' && e.kind !== 'calibration');
    showSection(
        'report-events',
        others.length
            ? table(['Time', 'Record', 'Kind', 'Event'], others.map((e) => [when(e), String(e.record + 1), e.kind, e.text]), 'Events')
            : paragraph('No other events in this run.'),
    );
}

function paragraph(words) {
    const p = document.createElement('p');
    p.textContent = words;
    return p;
}

async function main() {
    $('report-print').addEventListener('click', () => window.print());
    const id = Number(new URLSearchParams(location.search).get('run'));
    const status = $('report-status');
    try {
        if (!Number.isInteger(id) || id < 1) throw new Error('the address names no run (report.html?run=N)');
        await build(id);
        status.textContent = '';
        status.hidden = true;
    } catch (error) {
        status.textContent = error?.name === 'ApiError' ? describeError('Reading the run', error) : `Reading the run failed: ${error.message}.`;
        status.className = 'report-error';
    }
    $('report').removeAttribute('aria-busy');
    document.body.dataset.ready = 'true';
}

main();
