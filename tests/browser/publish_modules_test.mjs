// The rules of the page's record keeping, as tables of cases, in Node without a browser: numbers
// typed in its forms, the service's CSV read back, a run's info in a line, a check's words.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { dueText, valueText } from '../../static/js/calibration.js';
import { readCsv, unguarded } from '../../static/js/csv_read.js';
import { typedNumber } from '../../static/js/form_fields.js';
import { infoLine, positionText, setMembers } from '../../static/js/run_info.js';
import { withUnit } from '../../static/js/units.js';

describe('record keeping', () => {
    it('reads numbers with the locale separator and "." always', () => {
        const cases = [
            ['8.05', '.', 8.05],
            ['8,05', ',', 8.05],
            ['8.05', ',', 8.05],
            [' -0.5 ', '.', -0.5],
            ['.5', '.', 0.5],
            ['', '.', ''],
            ['8,05', '.', NaN],
            ['1,000.5', ',', NaN],
            ['7 00', '.', NaN],
            ['1e3', '.', NaN],
        ];
        for (const [text, separator, expected] of cases) assert.deepEqual(typedNumber(text, separator), expected, `${text} (${separator})`);
    });

    it("reads the service's CSV back: comments, quoted cells, formula guards", () => {
        const csv = readCsv('# QEL Sensors run 3\r\n# name: Harbour, "north"\r\ntime,text,x\r\n1,"a,""b""",\'=HYPERLINK(1)\r\n2,"two\nlines",\'plain\r\n');
        assert.deepEqual(csv, {
            comments: ['QEL Sensors run 3', 'name: Harbour, "north"'],
            header: ['time', 'text', 'x'],
            rows: [
                ['1', 'a,"b"', '=HYPERLINK(1)'],
                ['2', 'two\nlines', "'plain"],
            ],
        });
        for (const [cell, expected] of [["'+1", '+1'], ["'-2", '-2'], ["'@x", '@x'], ["'\tx", '\tx'], ["'a", "'a"], ['=1', '=1']]) {
            assert.equal(unguarded(cell), expected, cell);
        }
    });

    it("says a run's info in a line, its position by hemisphere", () => {
        const cases = [
            [{}, '', ''],
            [{ latitude: 54.3233, longitude: 10.1228 }, '54.3233° N, 10.1228° E', '54.3233° N, 10.1228° E'],
            [{ latitude: -33.9, longitude: -70.6, depth: 0 }, '33.9° S, 70.6° W', '33.9° S, 70.6° W · 0 m deep'],
            [{ site: 'Kiel Fjord', latitude: 54.3, operator: 'A. Diver', depth: 4.5 }, '', 'Kiel Fjord · 4.5 m deep · by A. Diver'],
        ];
        for (const [info, position, line] of cases) {
            assert.equal(positionText(info), position, JSON.stringify(info));
            assert.equal(infoLine(info), line, JSON.stringify(info));
        }
        assert.deepEqual(setMembers({ name: 'a', site: null, depth: 0 }), { name: 'a', depth: 0 });
    });

    it('names units and says when a check is due', () => {
        assert.equal(withUnit('Temperature', 'Temperature'), 'Temperature (°C)');
        assert.equal(withUnit('pH', 'pH'), 'pH');
        assert.equal(valueText('ph', 7), '7.00');
        assert.equal(valueText('temperature', 20), '20.0 °C');
        const cases = [
            [{ days: 30, last_passed: null, due: null, overdue: false }, 'pH: every 30 days, no passing check yet'],
            [{ days: 1, last_passed: null, due: '2027-01-04 10:00:00', overdue: true }, 'pH: every 1 day, no passing check yet, check due now'],
            [
                { days: 30, last_passed: '2027-01-04 10:00:00', due: '2027-02-03 10:00:00', overdue: false },
                'pH: every 30 days, last passed 2027-01-04 10:00:00, next due 2027-02-03 10:00:00',
            ],
        ];
        for (const [due, text] of cases) assert.equal(dueText('ph', due), text);
    });
});
