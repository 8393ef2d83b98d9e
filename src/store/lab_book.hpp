#pragma once
// What the lab says about its runs beside the sensor's records: each quantity's unit, a run's
// metadata (where its water came from), the calibration checks, and the quality flags these give
// each record. Pure rules and plain types: the store keeps them, the history file stores them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "store/alarms.hpp"
#include "store/records.hpp"

namespace qel {

// The quantities by their keys in JSON, in the order of quantity_names: "ph" is "pH".
inline constexpr std::string_view quantity_keys[] = {"ph", "temperature", "salinity",
                                                     "conductivity"};
inline constexpr std::size_t quantities = 4;
// The index of a key ("ph") or a name ("pH"); none for anything else.
std::optional<std::size_t> quantity_index(std::string_view key_or_name);

// "8.00": the shortest text that reads back as `value`, with at least `min_decimals` decimals;
// NaN, Infinity and -Infinity as words.
void append_reading(std::string& out, double value, int min_decimals);
// The sensor's resolution: pH to the hundredth, the others to the tenth.
int reading_decimals(std::size_t quantity);

// --- Units: fixed when a run starts, changed for the current run only.
struct run_units {
    std::array<std::string, quantities> of{"", "°C", "PSU", "mS/cm"};
    friend bool operator==(const run_units&, const run_units&) = default;
};
constexpr std::size_t max_unit_characters = 16;
// Refused (invalid, naming `key`) unless 0 to 16 UTF-8 characters without control characters.
void check_unit(std::string_view key, std::string_view unit);
// "Temperature (°C)"; "pH" without a unit.
std::string quantity_heading(std::size_t quantity, const run_units& units);
// The event for a change, none when nothing changed: "Temperature unit: °C -> K".
std::optional<std::string> units_change_text(const run_units& before, const run_units& after);

// --- Run metadata: every member optional.
struct run_details {
    std::optional<std::string> name;
    std::optional<std::string> site;
    std::optional<double> latitude;   // decimal degrees, -90 to 90
    std::optional<double> longitude;  // -180 to 180
    std::optional<double> depth;      // metres, at least 0
    std::optional<std::string> operator_name;
    std::optional<std::string> description;  // may hold line breaks
    friend bool operator==(const run_details&, const run_details&) = default;
};
constexpr std::size_t max_detail_characters = 200;
constexpr std::size_t max_description_characters = 2000;
// The members in the order exports list them, by their JSON names.
inline constexpr std::string_view detail_names[] = {"name",  "site",     "latitude",   "longitude",
                                                    "depth", "operator", "description"};
// Refused (invalid, naming the member) for a number out of range or a text too long, not UTF-8
// or holding control characters (the description may hold line breaks).
void check_details(const run_details& details);
// The member's text as exports show it ("52.1", "Pier 3"); none when not set.
std::optional<std::string> detail_text(const run_details& details, std::string_view name);

// --- Calibration checks: a quantity's reading against a standard, kept per run.
struct calibration_check {
    std::int64_t id = 0;  // across all runs
    std::int64_t run = 0;
    std::size_t record = 0;  // records of the run then: the index of the next one
    local_time time;         // the computer's, or as typed
    std::size_t quantity = 0;
    double standard = 0;
    double reading = 0;
    std::optional<double> temperature;
    double tolerance = 0;
    bool passed = false;
    std::optional<std::string> operator_name;
    std::optional<std::string> note;
};
// |reading - standard| <= tolerance, with room for the rounding of decimal inputs.
bool check_passes(double standard, double reading, double tolerance);
// "pH check against 7.00: 7.03, passed"
std::string check_text(const calibration_check& check);

// Days after a passing check before the next is due, per quantity; none: not checked.
struct calibration_due {
    std::array<std::optional<int>, quantities> days{30, std::nullopt, std::nullopt, std::nullopt};
    friend bool operator==(const calibration_due&, const calibration_due&) = default;
};
constexpr int max_due_days = 3650;

// The latest check of one quantity (of any run), and the latest passing one.
struct calibration_standing {
    std::optional<local_time> latest;
    bool latest_passed = false;
    std::optional<local_time> last_passed;
    void add(local_time time, bool passed);
};

// How a checked quantity stands at `now`: due `days` after the last passing check, at once after
// a failed one; never checked is not due (its records are flagged uncalibrated all the same).
struct due_state {
    int days = 0;
    std::optional<local_time> last_passed;
    std::optional<local_time> due;
    bool overdue = false;
};
due_state due_of(const calibration_standing& standing, int days, local_time now);
// The alarm's text: "pH check overdue since 2026-12-15 04:02:00" or "pH check failed: ...".
std::string due_alarm_text(std::size_t quantity, const due_state& state,
                           const calibration_standing& standing);

// --- Quality flags of a record.
namespace record_flag {
inline constexpr unsigned health = 1;        // a health or diagnostics code above 0
inline constexpr unsigned uncalibrated = 2;  // a checked quantity without a valid passing check
inline constexpr unsigned alarm = 4;         // the record crossed an alarm limit
inline constexpr unsigned gap = 8;           // the first record after a gap
}  // namespace record_flag

// What the store judges of a record as it comes, kept with it in the history file beside the
// status bits (1: sensor status, 2: transducer status).
namespace record_marks {
inline constexpr int alarm = 4;
inline constexpr int gap = 8;
}  // namespace record_marks

// "ok", or the flags joined by "|": "health|gap".
std::string flags_text(unsigned flags);
// A code is good only as the whole number 0; any other text (a number above 0, or words the
// sensor should not have sent) is not.
bool code_is_bad(std::string_view code);
// More than `quiet_intervals` intervals and at least `min_quiet_seconds` since the record
// before, by the sensor's clock.
bool after_gap(local_time before, local_time time, int interval);

// Every check of the checked quantities, oldest first: whether a record's time lies within the
// period of a passing check (the latest check at or before it, which must have passed).
class calibration_timeline {
  public:
    struct mark {
        std::int64_t time = 0;
        bool passed = false;
    };
    calibration_timeline() = default;
    // `marks[q]` oldest first.
    calibration_timeline(const calibration_due& due,
                         std::array<std::vector<mark>, quantities> marks);
    bool uncalibrated(local_time time) const;

  private:
    calibration_due due_;
    std::array<std::vector<mark>, quantities> marks_;
};

// The flags of a stored record: its codes, the marks stored with it and its time.
unsigned record_flags(const record_codes& codes, int stored_marks, local_time time,
                      const calibration_timeline& calibration);

}  // namespace qel
