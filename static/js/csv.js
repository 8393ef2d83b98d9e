// CSV export of the measurement series, with ISO-8601 timestamps that carry the service's offset
// (the sensor's clock is set from the service's computer, so its times are in that zone).

import { formatReading } from './readings.js';
import { QUANTITIES } from './series.js';
import { isoWall, serviceOffset, wallStamp } from './time.js';
import { withUnit } from './units.js';

// A finite value with the quantity's decimals (8 => '8.00'); NaN and infinities by name.
function cell(series, q, i) {
    const v = series.values[q][i];
    if (v !== null) return formatReading(v, QUANTITIES[q].decimals);
    const special = series.nonFinite[q].get(i);
    return special === undefined ? '' : String(special);
}

/**
 * The CSV text of records from .. to (all by default), after a comment line of title when given, as a list of pieces (a Blob takes them without joining a huge string):
 * 'time,pH,Temperature (°C),Salinity (PSU),Conductivity (mS/cm)\r\n2024-03-05T14:07:09+01:00,8.05,12.3,35.1,52.7\r\n'.
 */
export function seriesCsv(
    series,
    rowsPerPiece = 20000,
    { from = 0, to = series.times.length - 1, offset = serviceOffset() || '+00:00', title = null } = {},
) {
    const pieces = [`${title ? `# ${title}\r\n` : ''}time,${QUANTITIES.map((q) => withUnit(q.label, q.key)).join(',')}\r\n`];
    const n = to + 1;
    for (let start = from; start < n; start += rowsPerPiece) {
        const end = Math.min(n, start + rowsPerPiece);
        const rows = [];
        for (let i = start; i < end; i++) {
            const t = series.times[i];
            const cells = [Number.isNaN(t) ? '' : isoWall(t, offset)];
            for (let q = 0; q < QUANTITIES.length; q++) cells.push(cell(series, q, i));
            rows.push(cells.join(','));
        }
        pieces.push(rows.join('\r\n') + '\r\n');
    }
    return pieces;
}

/** A file name for an export made at wall seconds: 'qel-series-2024-03-05T14-07-09.csv'. */
export function csvFileName(seconds) {
    return `qel-series-${wallStamp(Math.floor(seconds)).replace(' ', 'T').replaceAll(':', '-')}.csv`;
}

/**
 * What a window's export says first: 'QEL Sensors run 3, a window of it: records 121 to 151 of
 * 200, not the whole run'. from and to are run positions, counted from 0.
 */
export function windowTitle(run, from, to, records) {
    const which = run === undefined || run === null ? 'QEL Sensors records' : `QEL Sensors run ${run}`;
    const n = (i) => (i + 1).toLocaleString('en');
    return `${which}, a window of it: records ${n(from)} to ${n(to)} of ${records.toLocaleString('en')}, not the whole run`;
}

/**
 * A window's file name: 'qel-run-3-window-120-150.csv' (run positions, as the service names
 * it), or 'qel-series-window-120-150-2024-03-05T14-07-09.csv' without a run.
 */
export function windowFileName(run, from, to, seconds) {
    if (run !== undefined && run !== null) return `qel-run-${run}-window-${from}-${to}.csv`;
    return csvFileName(seconds).replace('qel-series-', `qel-series-window-${from}-${to}-`);
}
