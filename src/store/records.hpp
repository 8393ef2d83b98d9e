#pragma once
// The plain values the store keeps and hands out: records, the status, events, alarm limits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/timestamp.hpp"

namespace qel {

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
    friend bool operator==(const record_codes&, const record_codes&) = default;
};

// Something that happened to the sensor, or a user's note, at a place in the current series.
struct sensor_event {
    std::int64_t id = 0;     // 1, 2, ... within the run's list
    local_time time;         // the computer's
    std::size_t record = 0;  // records in the series then: the index of the next one
    std::string kind;        // "connect", "scan", "stop", ..., "health", "run", "note"
    std::string text;        // "Abrade sent"
    // Who asked for it: "local", an account or token name, a lab network client's address; none
    // for what the sensor or the service did by itself.
    std::optional<std::string> account;
};

// The events one run keeps: enough for years of commands, not for a flood.
constexpr std::size_t max_events_per_run = 10'000;

// Limits outside which a quantity raises an alarm in every browser; either may be absent.
struct alarm_limits {
    std::optional<double> low;
    std::optional<double> high;
};

// Running totals since the process started; never reset, not even by a new run.
struct sensor_counters {
    std::uint64_t records_stored = 0;
    std::uint64_t failed_sentences = 0;  // data sentences answered with the parse-failure note
    std::uint64_t bytes_read = 0;        // bytes drained from the port, after decoding
};

// What the driver reports of the serial link.
struct link_facts {
    std::string asked_port;                // the port of the last connect request
    std::optional<std::string> open_port;  // the open link's port; none without a link
    std::optional<int> baud_rate;
    bool lost = false;                       // the open link failed (unplugged) and was given up
    bool reader_running = false;             // the output reader drains the open link
    bool sensor_answered = false;            // any output since the last successful connect
    bool answer_awaited = false;             // the run was told "no answer yet"
    std::optional<local_time> connected_at;  // computer's time of the last successful connect

    // The port really in use; without a link, the one last asked for.
    const std::string& port_in_use() const { return open_port ? *open_port : asked_port; }
};

// What the service knows of the sensor's scan, and how it learnt it: never guessed from the flow of
// records.
struct scan_facts {
    std::string state = "unknown";  // "scanning", "idle" or "unknown"
    std::string kind;               // "O" or "F" when the service started it; "" when not known
    // "report" (the sensor's version report), "answer" (its answer to a command), "command" (a
    // command sent, not answered yet); "" while unknown
    std::string source;
    std::optional<local_time> learnt;  // computer's time
};

// What a restarted service needs to go on recording where it stopped; kept in the history file.
struct resume_facts {
    std::string port;        // the last successful connect's port, by its stable name
    bool connected = false;  // false once the user disconnected
    bool scanning = false;   // a scan was started and not stopped since
    std::string kind = "O";  // and of which kind
    int baud = 0;            // the rate it was open at; 0 when not known
    friend bool operator==(const resume_facts&, const resume_facts&) = default;
};

// What a data sentence said, as the parser read it: the record, its codes and the status flags
// the codes give (none where a code is not a whole number).
struct sentence_reading {
    record values;
    record_codes codes;
    std::optional<int> transducer_status;
    std::optional<int> sensor_status;
};

}  // namespace qel
