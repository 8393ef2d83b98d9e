// Timestamps from the service are local times written "YYYY-MM-DD HH:MM:SS" without an offset.

import { VERSION_FIELDS } from './markers.js';

const hourStarts = new Map();

// The epoch second at which a local hour starts on this computer. A plain Date keeps DST rules
// right; years below 100 need setFullYear.
function localHourStart(year, monthIndex, day, hour) {
    const date = new Date(2000, 0, 1, 0, 0, 0, 0);
    date.setFullYear(year, monthIndex, day);
    date.setHours(hour, 0, 0, 0);
    return date.getTime() / 1000;
}

function hourStart(prefix) {
    let start = hourStarts.get(prefix);
    if (start === undefined) {
        start = localHourStart(
            Number(prefix.slice(0, 4)),
            Number(prefix.slice(5, 7)) - 1,
            Number(prefix.slice(8, 10)),
            Number(prefix.slice(11, 13)),
        );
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
 * Seconds since the epoch of a service timestamp, read as local time:
 * '2024-03-05 14:07:09' => the epoch second of that local time. NaN for any other shape.
 * Series can hold a million of these, so the hour is looked up once and the rest is arithmetic.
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

let lastWallHour = NaN;
let lastWallHourStart = NaN;

/**
 * Seconds since the epoch of a local time given as the service's number: seconds from
 * 1970-01-01 00:00:00 of the sensor's clock, with no zone. 1709647629 => the epoch second of
 * local 2024-03-05 14:07:09. NaN for anything but a whole number.
 */
export function fromClockSeconds(seconds) {
    if (!Number.isInteger(seconds)) return NaN;
    const hour = Math.floor(seconds / 3600);
    if (hour !== lastWallHour) {
        const wall = new Date(hour * 3600000);
        lastWallHourStart = localHourStart(
            wall.getUTCFullYear(),
            wall.getUTCMonth(),
            wall.getUTCDate(),
            wall.getUTCHours(),
        );
        lastWallHour = hour;
    }
    return lastWallHourStart + (seconds - hour * 3600);
}

function pad(value, width = 2) {
    return String(value).padStart(width, '0');
}

/** '+01:00', '-05:30' for a Date's local offset. */
export function offsetText(date) {
    const minutes = -date.getTimezoneOffset();
    const sign = minutes < 0 ? '-' : '+';
    const abs = Math.abs(minutes);
    return `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

/** ISO-8601 local time with its offset: 1709644029 => '2024-03-05T14:07:09+01:00' in Berlin. */
export function isoLocal(seconds) {
    const date = new Date(seconds * 1000);
    return (
        `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
        `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
        offsetText(date)
    );
}

/** 'YYYY-MM-DD' and 'HH:MM' of a Date in local time, as date and time inputs take them. */
export function localDateInput(date) {
    return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function localTimeInput(date) {
    return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

/** 'YYYY-MM-DD HH:MM:SS' of a Date in local time, the form the service shows. */
export function localStamp(date) {
    return `${localDateInput(date)} ${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(
        date.getSeconds(),
    )}`;
}

/**
 * The sensor's clock from its version information, or null when the block has no time:
 * {'System Date (MM/DD/YY)': '03/05/24', 'System Time': '14:07:09'} => Date 2024-03-05 14:07:09.
 */
export function sensorClock(version) {
    const time = version?.[VERSION_FIELDS.time];
    const date = version?.[VERSION_FIELDS.date];
    if (typeof time !== 'string' || typeof date !== 'string') return null;
    const d = /^(\d{1,2})\/(\d{1,2})\/(\d{2,4})$/.exec(date.trim());
    const t = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(time.trim());
    if (!d || !t) return null;
    const year = d[3].length === 2 ? 2000 + Number(d[3]) : Number(d[3]);
    const clock = new Date(year, Number(d[1]) - 1, Number(d[2]), Number(t[1]), Number(t[2]),
        Number(t[3] ?? 0));
    return Number.isNaN(clock.getTime()) ? null : clock;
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
