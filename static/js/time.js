// Times on the page are the service's: its computer's clock in its zone, and the sensor's clock,
// which has no zone at all. Both arrive as wall times ("YYYY-MM-DD HH:MM:SS", or seconds from
// 1970-01-01 00:00:00 of that wall clock), and the page keeps them as such "wall seconds",
// counted as if the wall clock were UTC. Nothing here reads the browser's own zone or clock for
// a time it shows: the browser may sit in another zone than the service.

import { VERSION_FIELDS } from './markers.js';

const hourStarts = new Map();

function hourStart(prefix) {
    let start = hourStarts.get(prefix);
    if (start === undefined) {
        start = Date.UTC(
            Number(prefix.slice(0, 4)),
            Number(prefix.slice(5, 7)) - 1,
            Number(prefix.slice(8, 10)),
            Number(prefix.slice(11, 13)),
        ) / 1000;
        if (hourStarts.size > 50000) hourStarts.clear();
        hourStarts.set(prefix, start);
    }
    return start;
}

function twoDigits(text, at) {
    return (text.charCodeAt(at) - 48) * 10 + (text.charCodeAt(at + 1) - 48);
}

// Whether text has the shape 'YYYY-MM-DD HH:MM:SS', checked character by character: a regular
// expression costs more than the rest of reading a million of them.
function hasStampShape(text) {
    if (typeof text !== 'string' || text.length !== 19) return false;
    for (let i = 0; i < 19; i++) {
        const c = text.charCodeAt(i);
        const separator = i === 4 || i === 7 ? 45 : i === 10 ? 32 : i === 13 || i === 16 ? 58 : 0;
        if (separator ? c !== separator : c < 48 || c > 57) return false;
    }
    return true;
}

let lastPrefix = null;
let lastStart = NaN;

/**
 * Wall seconds of a service timestamp: '2024-03-05 14:07:09' => Date.UTC(2024, 2, 5, 14, 7, 9)
 * / 1000, whatever the browser's zone. NaN for any other shape. Series can hold a million of
 * these, so the hour is looked up once and the rest is arithmetic.
 */
export function parseTimestamp(text) {
    if (!hasStampShape(text)) return NaN;
    // Records come in order, so most share the hour of the one before.
    if (lastPrefix === null || !text.startsWith(lastPrefix)) {
        lastPrefix = text.slice(0, 13);
        lastStart = hourStart(lastPrefix);
    }
    return lastStart + twoDigits(text, 14) * 60 + twoDigits(text, 17);
}

/** The service's clock seconds are wall seconds already; NaN for anything but a whole number. */
export function fromClockSeconds(seconds) {
    return Number.isInteger(seconds) ? seconds : NaN;
}

function pad(value, width = 2) {
    return String(value).padStart(width, '0');
}

/** Wall seconds as 'YYYY-MM-DD HH:MM:SS', the form the service writes. */
export function wallStamp(seconds) {
    const d = new Date(seconds * 1000);
    return (
        `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
        `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`
    );
}

/** ISO-8601 with the given offset: (1709647629, '+01:00') => '2024-03-05T14:07:09+01:00'. */
export function isoWall(seconds, offset) {
    return `${wallStamp(seconds).replace(' ', 'T')}${offset}`;
}

// The service's clock as its latest reply gave it, counted on between replies.
const clock = { wall: NaN, at: 0, zone: '', offset: '' };
const zoneListeners = new Set();

/** Takes the service's clock: {time: '2026-12-15 04:01:02', zone: 'UTC', utc_offset: '+00:00'}. */
export function setServiceClock(reply) {
    const wall = parseTimestamp(reply?.time);
    if (Number.isNaN(wall)) return;
    const changed = reply.zone !== clock.zone || reply.utc_offset !== clock.offset;
    Object.assign(clock, { wall, at: performance.now(), zone: reply.zone ?? '', offset: reply.utc_offset ?? '' });
    if (changed) zoneListeners.forEach((listener) => listener());
}

/** Calls listener whenever the service's zone becomes known or changes. */
export function onZoneChange(listener) {
    zoneListeners.add(listener);
}

/** The service's zone name ('UTC', 'CET'), '' until it is known. */
export const serviceZone = () => clock.zone;

/** The service's offset from UTC now ('+01:00'), '' until it is known. */
export const serviceOffset = () => clock.offset;

/** Wall seconds of the service's clock now, NaN until the service told it. */
export function serviceNow() {
    if (Number.isNaN(clock.wall)) return NaN;
    return clock.wall + (performance.now() - clock.at) / 1000;
}

/**
 * A time of the computer's clock with its zone: '2026-12-15 04:01:02' => '2026-12-15 04:01:02 UTC'.
 * short: just 'HH:MM UTC' (or 'HH:MM:SS UTC' with seconds).
 */
export function zoned(text, { short = false, seconds = false } = {}) {
    if (typeof text !== 'string' || !text) return '';
    const shown = short ? text.slice(11, seconds ? 19 : 16) : text;
    return clock.zone ? `${shown} ${clock.zone}` : shown;
}

/**
 * A run's ISO-8601 time in the service's zone: '2026-12-15T04:01:02+00:00' => '2026-12-15
 * 04:01:02 UTC' while the service's offset is +00:00; with the offset itself when it differs
 * (a run from before a change to summer time).
 */
export function zonedIso(iso) {
    const m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)([+-]\d\d:\d\d|Z)$/.exec(iso ?? '');
    if (!m) return iso ?? '';
    const offset = m[3] === 'Z' ? '+00:00' : m[3];
    const zone = offset === clock.offset && clock.zone ? clock.zone : `UTC${offset}`;
    return `${m[1]} ${m[2]} ${zone}`;
}

/**
 * The sensor's clock from its version information in wall seconds, or null when the block has
 * no time or the clock is unset ('00/00/00'):
 * {'System Date (MM/DD/YY)': '03/05/24', 'System Time': '14:07:09'} => 2024-03-05 14:07:09.
 */
export function sensorClock(version) {
    const time = version?.[VERSION_FIELDS.time];
    const date = version?.[VERSION_FIELDS.date];
    if (typeof time !== 'string' || typeof date !== 'string') return null;
    const d = /^(\d{1,2})\/(\d{1,2})\/(\d{2,4})$/.exec(date.trim());
    const t = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(time.trim());
    if (!d || !t) return null;
    const [month, day, hour, minute, second] = [d[1], d[2], t[1], t[2], t[3] ?? 0].map(Number);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return null;
    }
    const year = d[3].length === 2 ? 2000 + Number(d[3]) : Number(d[3]);
    return Date.UTC(year, month - 1, day, hour, minute, second) / 1000;
}

/** A signed difference in whole seconds, for people: 0 => 'in step', -75 => '1 min 15 s behind'. */
export function describeDifference(seconds) {
    const whole = Math.round(seconds);
    if (whole === 0) return 'in step';
    let rest = Math.abs(whole);
    const parts = [];
    const days = Math.floor(rest / 86400);
    rest %= 86400;
    const hours = Math.floor(rest / 3600);
    rest %= 3600;
    const minutes = Math.floor(rest / 60);
    const secs = rest % 60;
    if (days) parts.push(`${days} d`);
    if (hours) parts.push(`${hours} h`);
    if (minutes) parts.push(`${minutes} min`);
    if (secs && !days) parts.push(`${secs} s`);
    return `${parts.join(' ')} ${whole > 0 ? 'ahead' : 'behind'}`;
}
