// Reads the JSON texts that "/getLatestData" and "/getChartData" send inside a JSON string. The
// service writes non-finite readings as the bare words NaN, Infinity and -Infinity, which
// JSON.parse refuses, so those words are swapped for marked strings first and turned back into
// numbers after parsing. Words inside strings are left alone.

const MARK = '\u0001';
const TOKENS = /"(?:[^"\\]|\\.)*"|-?Infinity|NaN/g;
const SPECIAL = new Map([
    [`${MARK}NaN`, NaN],
    [`${MARK}Infinity`, Infinity],
    [`${MARK}-Infinity`, -Infinity],
]);

function restore(value) {
    if (typeof value === 'string') return SPECIAL.has(value) ? SPECIAL.get(value) : value;
    if (Array.isArray(value)) {
        for (let i = 0; i < value.length; i++) {
            const item = value[i];
            if (typeof item === 'string' || (item !== null && typeof item === 'object')) {
                value[i] = restore(item);
            }
        }
        return value;
    }
    if (value !== null && typeof value === 'object') {
        for (const key of Object.keys(value)) value[key] = restore(value[key]);
    }
    return value;
}

/** JSON.parse that also accepts NaN, Infinity and -Infinity as values. */
export function parseJsonText(text) {
    // Most replies hold no such word: skip the scan.
    if (!text.includes('NaN') && !text.includes('Infinity')) return JSON.parse(text);
    let marked = false;
    const safe = text.replace(TOKENS, (token) => {
        if (token.charCodeAt(0) === 34) return token;
        marked = true;
        return `"\\u0001${token}"`;
    });
    const value = JSON.parse(safe);
    return marked ? restore(value) : value;
}

/** The text the service sends when it has no measurement yet. */
export const NO_DATA = 'No Data Reported';

/** Whether a decoded reply is the "no data" phrase rather than a measurement. */
export function isNoData(value) {
    return typeof value === 'string' && value.trim() === NO_DATA;
}
