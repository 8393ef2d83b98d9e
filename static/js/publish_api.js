// The service's routes for what a run needs to be reported on: its units, what it is about
// (name, site, position, depth, operator), calibration checks, the records' quality flags and
// the exports. Quantities are named 'ph', 'temperature', 'salinity', 'conductivity' here.

import { request } from './api.js';

const PREFIX = '/v1.1';
const json = (body) => ({ method: 'POST', body });

export const publishApi = {
    units: () => request(`${PREFIX}/getUnits`),
    // Any of the four members: {temperature: 'K'}; answers the units now.
    setUnits: (units) => request(`${PREFIX}/setUnits`, json(units)),
    // info: {name, site, latitude, longitude, depth, operator, description}, a member null to clear it.
    newRun: (info) => request(`${PREFIX}/newRun`, json(info)),
    setRunInfo: (id, info) => request(`${PREFIX}/setRunInfo?id=${id}`, json(info)),
    // check: {quantity, standard, tolerance, reading?, temperature?, operator?, note?}.
    addCalibration: (check) => request(`${PREFIX}/addCalibration`, json(check)),
    calibrations: (run) => request(`${PREFIX}/getCalibrations${run === undefined ? '' : `?run=${run}`}`),
    setCalibrationDue: (due) => request(`${PREFIX}/setCalibrationDue`, json(due)),
    recordFlags: (run, from, to) => request(`${PREFIX}/getRecordFlags?id=${run}&from=${from}&to=${to}`),
    runCsvUrl: (id) => `${PREFIX}/getRunCsv?id=${id}`,
    runEventsCsvUrl: (id) => `${PREFIX}/getRunEventsCsv?id=${id}`,
    runXlsxUrl: (id) => `${PREFIX}/getRunXlsx?id=${id}`,
};

/** The page's name of a quantity ('pH', 'Temperature') as these routes name it ('ph', 'temperature'). */
export const quantityKey = (key) => key.toLowerCase();
