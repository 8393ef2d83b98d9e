#pragma once
// The one store of what the service knows about the sensor. Lives for the whole process.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/growing_text.hpp"
#include "sensor/timestamp.hpp"

namespace qel {

class serial_link;
class output_reader;

struct sensor_status {
    // An absent text (a code not in its table) is nullopt and shows as null.
    std::optional<std::string> transducer_health = "";   // "Transducer Health"
    std::optional<std::string> sensor_diagnostics = "";  // "Sensor Diagnostics"
    int sensor_status = 0;                               // "Sensor Status"
    int transducer_status = 0;                           // "Transducer Status"
    std::optional<std::string> transducer_health_code;   // "Transducer Health Code", once set
    std::optional<std::string> sensor_diagnostics_code;  // its diagnostics twin, for monitors
};

struct record {
    local_time time;
    double ph, temperature, salinity, conductivity;
};

// The health and diagnostics codes of one record, as the sentence gave them.
struct record_codes {
    std::string transducer_health;
    std::string sensor_diagnostics;
};

// Something that happened to the sensor, or a user's note, at a place in the current series.
struct sensor_event {
    std::int64_t id = 0;     // 1, 2, ... within the run's list
    local_time time;         // the computer's
    std::size_t record = 0;  // records in the series then: the index of the next one
    std::string kind;        // "connect", "scan", "stop", ..., "health", "run", "note"
    std::string text;        // "Abrade sent"
};

// The events one run keeps: enough for years of commands, not for a flood.
constexpr std::size_t max_events_per_run = 10'000;

// A note the state cannot take: the message says why.
struct event_refused : std::runtime_error {
    event_refused(int status_code, const std::string& message)
        : std::runtime_error(message), status(status_code) {}
    int status;
};

// Limits outside which a quantity raises an alarm in every browser; either may be absent.
struct alarm_limits {
    std::optional<double> low;
    std::optional<double> high;
};

// How the history file stands, when there is one.
struct storage_progress {
    bool on = false;
    std::string file;
    std::optional<std::string> error;  // why writing fails now, while it does
    std::size_t log = 0;               // entries of logOutput the file holds
    std::size_t records = 0;           // records the file holds
    std::size_t events = 0;            // events of the current run the file holds
    std::uint64_t alarm_changes = 0;   // the alarm limits' change the file holds
    std::deque<record_codes> codes;    // codes of the records it does not hold yet
};

// Running totals since the process started; never reset, not even by a new run.
struct sensor_counters {
    std::uint64_t records_stored = 0;
    std::uint64_t failed_sentences = 0;  // data sentences answered with the parse-failure note
    std::uint64_t bytes_read = 0;        // bytes drained from the port, after decoding
};

// Told of each stored record while the state's lock is held: it must only hand the record on
// (the telemetry queue), never wait.
using record_listener =
    std::function<void(const record& r, const sensor_status& status, const record_codes& codes)>;

struct sensor_state {
    // Guards every field below. The link object itself is not guarded: only the pointer is, so a
    // request can keep using a link the reader has just dropped.
    mutable std::mutex mutex;

    std::vector<std::string> logOutput;
    std::size_t log_chars = 0;  // total length of logOutput, for reading from an offset
    // The length of the whole-output reply (logOutput as one JSON string), counted as the output
    // grows, so that the reply can be made as it is sent with its length known first.
    // `output_held` is the tail not counted yet: it may be a character cut between two drains.
    std::size_t output_reply_size = 2;
    std::string output_held;

    // One entry per accepted data sentence. The chart's time axis is the same list as
    // `updatedTime`, so it is held once.
    std::vector<local_time> updatedTime;
    std::vector<double> pH;
    std::vector<double> temperature;
    std::vector<double> salinity;
    std::vector<double> conductivity;

    // The chart reply's arrays, encoded once when each record is stored, already in the escaped
    // form they take inside the reply's JSON string.
    growing_text chart_ph;
    growing_text chart_temperature;
    growing_text chart_salinity;
    growing_text chart_conductivity;
    growing_text chart_time;

    sensor_status sensorStatus;
    // The codes of the series' last record, to tell a health change; none before the first.
    std::optional<record_codes> last_codes;

    // The current run's events, oldest first; `events_dropped` once one was dropped for room.
    std::vector<sensor_event> events;
    bool events_dropped = false;

    // By quantity ("pH", "Temperature", ...), shared by every browser; `alarm_changes` counts
    // the sets, so that the history knows what it has not stored yet.
    std::map<std::string, alarm_limits> alarms;
    std::uint64_t alarm_changes = 0;

    std::string connected_port;
    std::optional<int> baud_rate;
    std::shared_ptr<serial_link> serialPort;

    bool reader_running = false;  // `reader` drains `serialPort`
    bool link_lost = false;
    bool sensor_answered = false;            // any output since the last successful connect
    std::optional<local_time> last_output;   // computer's time of the last drained chunk
    std::optional<local_time> last_record;   // computer's time of the last stored record
    std::optional<local_time> connected_at;  // computer's time of the last successful connect

    storage_progress storage;
    sensor_counters counters;
    record_listener on_record;  // set once at start, before the first connect

    // Last, so that it stops before anything it uses is destroyed.
    std::shared_ptr<output_reader> reader;
};

// Appends one entry to the sensor log.
void append_log(sensor_state& state, std::string text);
void append_log_locked(sensor_state& state, std::string text);

// Appends one record to all series; the caller holds the lock and updates the status after it.
void append_record_locked(sensor_state& state, const record& r);

std::size_t record_count(const sensor_state& state);

// Adds an event at the series' current end. Past the run's room it is dropped (one console line
// per run says so) and nullopt returned.
std::optional<sensor_event> add_event(sensor_state& state, std::string kind, std::string text);
std::optional<sensor_event> add_event_locked(sensor_state& state, std::string kind,
                                             std::string text,
                                             std::optional<std::size_t> record = {});

// A user's note at record `record` (default: the series' end); `text` is checked by the caller.
// Throws event_refused: 422 for a record past the series, 409 without room.
sensor_event add_note(sensor_state& state, std::string text,
                      std::optional<std::size_t> record = {});

// The events from index `since` on, and the list's length, for a client to go on from.
struct event_page {
    std::size_t next = 0;
    std::vector<sensor_event> events;
};
event_page events_since(const sensor_state& state, std::size_t since);

// Sets (or, with neither limit, clears) one quantity's limits.
void set_alarm_limits(sensor_state& state, const std::string& quantity, alarm_limits limits);
// A copy of every quantity's limits.
std::map<std::string, alarm_limits> alarm_limits_of(const sensor_state& state);

// Empties the series, the status and the run's events, as at a fresh start; the sensor log stays.
void clear_series_locked(sensor_state& state);
// Forgets the whole sensor output.
void clear_log_locked(sensor_state& state);

// Reply bodies (JSON documents) of the three routes that read the state.
// `since` is a character offset into the joined log.
std::string sensor_output_reply(const sensor_state& state, std::size_t since = 0);

// The whole-output reply made part by part as it is sent: the output as it stands now, escaped
// a part at a time with the state's lock held only to copy each part, never the whole of it.
struct made_body {
    std::size_t size = 0;
    std::function<std::string()> next;  // the next part, empty at the end
};
made_body sensor_output_made(const sensor_state& state);
std::string latest_data_reply(const sensor_state& state);
// The last `chars` characters of the joined log (fewer when a cut would split a UTF-8 character)
// with where they sit in it, so a client can go on with `since` = end:
// {"start": 1200, "end": 1500, "text": "..."}
std::string sensor_output_tail_reply(const sensor_state& state, std::size_t chars);
// `since` is a record index; 0 gives the whole series. The whole series is answered with the
// stored arrays themselves, not a copy.
text_pieces chart_data_reply(const sensor_state& state, std::size_t since = 0);

// The series as plain JSON for the page: {"records": 3, "since": 1, "pH": [8.05, NaN], ...,
// "Time": [1709647629, 1709647634]}, the records from `since` on. Times are the sensor's local
// clock as seconds from 1970-01-01 00:00:00 of that clock, with no time zone; non-finite
// readings are the bare words NaN, Infinity and -Infinity, as in the chart reply's JSON text.
text_pieces chart_series_reply(const sensor_state& state, std::size_t since = 0);

}  // namespace qel
