// Reads the service's CSV exports back: comment lines ("# name: Harbour") apart, then a header row
// and rows of cells, quoted cells as RFC 4180 writes them, and the apostrophe the service puts
// before a cell a spreadsheet would run as a formula taken off again.

/** {comments: ['name: Harbour'], header: ['time', ...], rows: [[...], ...]} of a CSV text. */
export function readCsv(text) {
    const comments = [];
    const rows = [];
    let i = 0;
    const n = text.length;
    while (i < n) {
        if (text[i] === '#' && rows.length === 0) {
            const end = lineEnd(text, i);
            comments.push(text.slice(i + 1, end).trim());
            i = skipBreak(text, end);
            continue;
        }
        const row = [];
        for (;;) {
            let cell = '';
            if (text[i] === '"') {
                i++;
                for (;;) {
                    const quote = text.indexOf('"', i);
                    if (quote < 0) {
                        cell += text.slice(i);
                        i = n;
                        break;
                    }
                    cell += text.slice(i, quote);
                    i = quote + 1;
                    if (text[i] !== '"') break;
                    cell += '"';
                    i++;
                }
            } else {
                let end = i;
                while (end < n && text[end] !== ',' && text[end] !== '\r' && text[end] !== '\n') end++;
                cell = text.slice(i, end);
                i = end;
            }
            row.push(unguarded(cell));
            if (text[i] === ',') {
                i++;
                continue;
            }
            i = skipBreak(text, i);
            break;
        }
        rows.push(row);
    }
    const [header = [], ...records] = rows;
    return { comments, header, rows: records };
}

const lineEnd = (text, from) => {
    const m = /[\r\n]/g;
    m.lastIndex = from;
    return m.exec(text)?.index ?? text.length;
};

const skipBreak = (text, i) => (text[i] === '\r' && text[i + 1] === '\n' ? i + 2 : i + 1);

/** "'=HYPERLINK(...)" => "=HYPERLINK(...)": the guard the export put before a formula's first character. */
export const unguarded = (cell) => (/^'[=+\-@\t\r]/.test(cell) ? cell.slice(1) : cell);
