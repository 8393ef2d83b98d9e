// What the sensor prints that the page looks for, kept here once: the service looks for the
// same texts in the same output, and a firmware that words them differently is changed here.

/** The line of asterisks before and after a version report. */
export const VERSION_MARKER = '****************';

/** The first line of the sensor's list of data files. */
export const LISTING_MARKER = 'Empty Files Are Not Listed';

/** The first field of every data sentence: '$QEL,<crc>,<time>,<pH>,...'. */
export const DATA_SENTENCE_TAG = '$QEL';

/** The names of the version report's lines that the page reads. */
export const VERSION_FIELDS = {
    interval: 'Interval (sec)',
    date: 'System Date (MM/DD/YY)',
    time: 'System Time',
};

/** The line before a data file the sensor prints, with the file's number: 'File 07 DATA07.CSV'. */
export const FILE_START = /^File (\d+)\s/;

/** The line after data file `number`: '07' => 'End of file 07'. */
export const fileEnd = (number) => `End of file ${number}`;
