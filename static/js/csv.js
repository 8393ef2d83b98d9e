// CSV export of the measurement series, with ISO-8601 local timestamps that carry their offset.

import { formatReading } from './readings.js';
import { QUANTITIES } from './series.js';
import { isoLocal } from './time.js';

// A finite value with the quantity's decimals (8 => '8.00'); NaN and infinities by name.
function cell(series, q, i) {
    const v = series.values[q][i];
    if (v !== null) return formatReading(v, QUANTITIES[q].decimals);
    const special = series.nonFinite[q].get(i);
    return special === undefined ? '' : String(special);
}

/**
 * The CSV text of records from .. to (all by default) as a list of pieces (a Blob takes them without joining a huge string):
 * 'time,pH,Temperature,Salinity,Conductivity\r\n2024-03-05T14:07:09+01:00,8.05,12.3,35.1,52.7\r\n'.
 */
export function seriesCsv(series, rowsPerPiece = 20000, { from = 0, to = series.times.length - 1 } = {}) {
    const pieces = [`time,${QUANTITIES.map((q) => q.label).join(',')}\r\n`];
    const n = to + 1;
    for (let start = from; start < n; start += rowsPerPiece) {
        const end = Math.min(n, start + rowsPerPiece);
        const rows = [];
        for (let i = start; i < end; i++) {
            const t = series.times[i];
            const cells = [Number.isNaN(t) ? '' : isoLocal(t)];
            for (let q = 0; q < QUANTITIES.length; q++) cells.push(cell(series, q, i));
            rows.push(cells.join(','));
        }
        pieces.push(rows.join('\r\n') + '\r\n');
    }
    return pieces;
}

/** A file name for an export made at a given time: 'qel-series-2024-03-05T14-07-09.csv'. */
export function csvFileName(date) {
    return `qel-series-${isoLocal(date.getTime() / 1000).slice(0, 19).replaceAll(':', '-')}.csv`;
}
