// One decimal separator on the whole page, the browser's locale's: for the numbers the page
// shows and for those it reads, where "." is always taken too. Files the page writes keep ".".

const SEPARATOR = new Intl.NumberFormat().formatToParts(1.5).find((part) => part.type === 'decimal')?.value ?? '.';

/** The locale's decimal separator: '.' or ',' (de-DE). */
export function decimalSeparator() {
    return SEPARATOR;
}

/** A number written with '.' (as formatReading gives it) with the locale's separator: '8.05' => '8,05'. */
export function localNumber(text, separator = SEPARATOR) {
    return separator === '.' ? text : text.replace('.', separator);
}

/** The numbers in a text of the service's with the locale's separator: 'pH above 7.9: 8.23' => 'pH above 7,9: 8,23'. */
export function localNumbers(text, separator = SEPARATOR) {
    return separator === '.' ? text : text.replace(/(\d)\.(\d)/g, `$1${separator}$2`);
}

/**
 * A number typed in a field: '8.05', or '8,05' where the locale writes so; '−' and exponents
 * taken. NaN for anything else, such as a thousands separator.
 */
export function parseDecimal(text, separator = SEPARATOR) {
    let t = text.trim().replace('−', '-');
    if (separator !== '.' && !t.includes('.')) t = t.replace(separator, '.');
    if (!/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t)) return NaN;
    return Number(t);
}
