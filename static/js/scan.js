// The scan as the sensor told it ("/getSensorState"): a flow of records alone never makes the
// page say "Scanning", since records can be old output or the service's guess. Records that
// stopped coming are said apart from it.

import { zoned } from './time.js';

const STATES = { scanning: 'Scanning', idle: 'Idle', unknown: 'Unknown' };
const KINDS = { F: 'freshwater' };
// Without a known interval, this long without a record is worth saying.
const QUIET_WITHOUT_INTERVAL_SECONDS = 30;

/**
 * {state, text, source} for the scan part of a "/getSensorState" reply:
 * {state: 'idle', source: 'report', learnt: '2026-12-15 04:01:02'} =>
 * {state: 'idle', text: 'Idle', source: 'said by the sensor at 04:01 UTC'}.
 */
export function describeScan(scan) {
    const state = STATES[scan?.state] ? scan.state : 'unknown';
    const kind = state === 'scanning' && KINDS[scan?.kind] ? `, ${KINDS[scan.kind]}` : '';
    const at = zoned(scan?.learnt, { short: true });
    let source = 'the sensor has not said yet';
    if (scan?.source === 'command') {
        source = `${state === 'scanning' ? 'start' : 'stop'} sent at ${at}, not confirmed yet`;
    } else if (scan?.source === 'report' || scan?.source === 'answer') {
        source = `said by the sensor at ${at}`;
    }
    return { state, text: `${STATES[state]}${kind}`, source };
}

/**
 * 'No record for 42 s' when records stopped for more than about three intervals while the scan
 * runs or nobody knows whether it does; '' otherwise.
 */
export function describeQuiet(sensor, interval) {
    const seconds = sensor?.seconds_since_last_record;
    if (!sensor?.link?.open || typeof seconds !== 'number') return '';
    if (sensor.scan?.state === 'idle') return '';
    const limit = interval > 0 ? 3 * interval : QUIET_WITHOUT_INTERVAL_SECONDS;
    if (seconds <= limit) return '';
    const words = seconds < 120 ? `${seconds} s` : `${Math.floor(seconds / 60)} min`;
    return `No record for ${words}`;
}
