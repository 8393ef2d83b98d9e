#pragma once
// The alarms the service judges by itself, on every record, whether or not anyone watches:
// a quantity below its low or above its high limit, no record for a while during a scan, and a
// lost link. Pure rules: the store feeds them and keeps the board under its own lock.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "store/records.hpp"

namespace qel {

// The quantities a record carries, in the order of the chart and the CSV.
inline constexpr std::string_view quantity_names[] = {"pH", "Temperature", "Salinity",
                                                      "Conductivity"};
double quantity_value(const record& r, std::string_view quantity);

// The quantity the alarms about the sensor as a whole are filed under.
inline constexpr std::string_view sensor_quantity = "sensor";
namespace alarm_kinds {
inline constexpr std::string_view low = "low";
inline constexpr std::string_view high = "high";
inline constexpr std::string_view no_record = "no_record";
inline constexpr std::string_view link_lost = "link_lost";
// A checked quantity without a passing calibration check within its period.
inline constexpr std::string_view calibration_due = "calibration_due";
}  // namespace alarm_kinds

// "No record" is raised after this many intervals without one while a scan runs, and never
// sooner than this many seconds (a sentence may come late by a drain or two).
constexpr int quiet_intervals = 3;
constexpr int min_quiet_seconds = 10;

struct alarm_state {
    std::string quantity;  // "pH", ..., or "sensor"
    std::string kind;      // "low", "high", "no_record", "link_lost", "calibration_due"
    bool acknowledged = false;
    local_time since;             // computer's time it was raised
    std::optional<double> value;  // the reading that raised it (low, high)
    std::optional<double> limit;  // the limit it crossed (low, high)
    std::string text;             // "pH above 8.48: 8.52"
};

// One alarm raised or cleared; `text` says which and why ("pH back within limits: 8.40").
struct alarm_change {
    alarm_state alarm;
    bool raised = false;
    std::string text;
};

class alarm_board {
  public:
    // Judges one record against the limits. A reading that is not a number changes nothing: the
    // alarm holds until a reading says otherwise.
    std::vector<alarm_change> judge(const record& r,
                                    const std::map<std::string, alarm_limits>& limits,
                                    local_time now);
    // A limit that was removed clears its alarm at once; a changed one waits for the next record.
    std::vector<alarm_change> limits_set(const std::string& quantity, const alarm_limits& limits,
                                         local_time now);
    // Raises or clears an alarm about the sensor as a whole; nullopt when it already was so.
    std::optional<alarm_change> set_sensor_alarm(std::string_view kind, bool active,
                                                 std::string text, local_time now);
    // The same for a condition of one quantity (its calibration check due).
    std::optional<alarm_change> set_condition(std::string quantity, std::string_view kind,
                                              bool active, std::string text, local_time now);
    // False when no such alarm is active.
    bool acknowledge(std::string_view quantity, std::string_view kind);

    // The active alarms, in the order they were raised.
    const std::vector<alarm_state>& active() const { return active_; }
    bool is_active(std::string_view quantity, std::string_view kind) const;

  private:
    std::optional<alarm_change> raise(alarm_state a);
    std::optional<alarm_change> clear(std::string_view quantity, std::string_view kind,
                                      std::string text);

    std::vector<alarm_state> active_;
};

// Whether any reading of `r` lies outside its quantity's limits.
bool crosses_limits(const record& r, const std::map<std::string, alarm_limits>& limits);

// "8.48", "12.5", "1e+06": a reading or limit as the messages show it.
std::string alarm_number(double value);

}  // namespace qel
