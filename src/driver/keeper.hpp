#pragma once
// The service's own care of the link while nobody watches: at start it connects where the last
// run was recording, after a loss it reconnects when the same device comes back, it starts again
// a scan the sensor lost meanwhile, sets the sensor's clock exactly when asked, and judges the
// "no record" alarm.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/stoppable_sleep.hpp"
#include "base/timestamp.hpp"

namespace qel {

class sensor_driver;

// How often the keeper looks; a returning device is connected within about this plus a connect.
constexpr auto keeper_period = std::chrono::milliseconds(250);
constexpr auto watch_period = std::chrono::milliseconds(500);

class link_keeper {
  public:
    // `auto_connect` false: the keeper never connects by itself (the start that waits for a
    // person); it still sets the clock when asked and judges the alarms.
    link_keeper(sensor_driver& driver, bool auto_connect);
    ~link_keeper();
    link_keeper(const link_keeper&) = delete;
    link_keeper& operator=(const link_keeper&) = delete;

    // Schedules an exact setting of the sensor's clock; returns the minute it will set.
    local_time schedule_exact_clock();
    // The minute a scheduled setting will set, while one waits.
    std::optional<local_time> exact_clock_pending() const;

  private:
    void run(stop_signal& stop);
    void try_resume(const std::string& port);
    void set_clock(stop_signal& stop);

    sensor_driver& driver_;
    const bool auto_connect_;
    mutable std::mutex mutex_;  // guards clock_at_
    std::optional<local_time> clock_at_;
    // The keeper's own: when the watch for the device began, and the last try.
    std::optional<std::chrono::steady_clock::time_point> watching_since_;
    std::chrono::steady_clock::time_point last_try_{};
    bool failure_told_ = false;
    bool at_start_ = true;     // no link was open yet
    stoppable_thread thread_;  // last: it runs on the members above
};

}  // namespace qel
