// What the page knows of the service beyond what its panels show, in one object that the
// page's wiring changes and its views read: no flag lives anywhere else.

export function createPageState() {
    return {
        // Bumped whenever the page starts over, so replies to requests sent before are dropped.
        generation: 0,
        // The sensor output's end that the console shows, in UTF-8 bytes; loaded once the
        // output's tail came.
        outputOffset: 0,
        outputLoaded: false,
        serviceDown: false,
        linkOpen: false,
        // The record count of the "/health" reply that last listed the runs again.
        lastRecords: null,
        // The last "/health" reply and when it came (performance.now()).
        health: null,
        healthAt: 0,
        // The sensor's measurement interval in seconds: from its version report, or what was saved.
        sensorInterval: null,
        // The last "/getSensorState" reply: the scan as the sensor told it, the link, the
        // computer's clock.
        sensor: null,
        // The "report_at" of the version report the information panel was last asked to show.
        reportAt: undefined,
        // The alarms the service judges active now, from "/getAlarms".
        alarms: [],
        // A connect request is under way: the sensor's silence is no news yet.
        connecting: false,
        // After the service was away: check that it still holds the records the page shows.
        checkContinuity: false,
        // The page keeps records the service no longer holds until the user chooses what to do.
        heldBack: false,
    };
}
