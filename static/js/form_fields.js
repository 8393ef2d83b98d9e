// What the page's record-keeping forms share: numbers typed with either decimal separator, and a
// refusal shown beside the field it is about instead of in a message at the page's edge.

import { decimalSeparator, parseDecimal } from './locale.js';

/**
 * A number typed as '8.05', or '8,05' where the locale writes so (locale.js reads both); '' for
 * an empty field; NaN for anything else. A record's figures are plain decimals: an exponent there
 * is a slip.
 */
export function typedNumber(text, separator = decimalSeparator()) {
    const t = text.trim();
    if (t === '') return '';
    return /e/i.test(t) ? NaN : parseDecimal(t, separator);
}

/** Marks input as wrong with words in a line after it (made once, read out by screen readers). */
export function showFieldError(input, words) {
    const id = `${input.id}-error`;
    let line = document.getElementById(id);
    if (!line) {
        line = document.createElement('p');
        line.id = id;
        line.className = 'field-error';
        input.after(line);
        input.addEventListener('input', () => clearFieldError(input));
    }
    line.textContent = words;
    line.hidden = false;
    input.setAttribute('aria-invalid', 'true');
    const described = new Set((input.getAttribute('aria-describedby') ?? '').split(' ').filter(Boolean));
    described.add(id);
    input.setAttribute('aria-describedby', [...described].join(' '));
}

export function clearFieldError(input) {
    const line = document.getElementById(`${input.id}-error`);
    if (line) line.hidden = true;
    input.removeAttribute('aria-invalid');
}

/** Clears every field error of a form. */
export function clearFormErrors(form) {
    for (const input of form.querySelectorAll('[aria-invalid]')) clearFieldError(input);
}

/**
 * Shows a refusal of the service: beside its field when it names one of inputs ({member: input}),
 * else in fallback (an element). Returns whether it found the field.
 */
export function showRefusal(error, inputs, fallback) {
    const input = error?.field ? inputs[error.field] : null;
    if (input) {
        showFieldError(input, `${capital(error.message)}.`);
        input.focus();
        return true;
    }
    fallback.textContent = `Not saved: ${error?.kind === 'network' ? 'the service cannot be reached' : error?.message ?? error}.`;
    fallback.hidden = false;
    return false;
}

const capital = (text) => (text ? text[0].toUpperCase() + text.slice(1) : text);
