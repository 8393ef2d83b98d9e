/*
 * Runs a background thread that looks after the sensor link round by round. Each round judges the
 * store's alarms, sets the sensor's clock if that is pending and, with auto-connect on, watches
 * for a lost device and reconnects to it. A successful reconnect may start the scan again and
 * schedule a clock setting, which the next round carries out. The pending clock time is also
 * reached from outside the thread and is guarded by the mutex.
 */
#include "driver/keeper.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "driver/commands.hpp"
#include "driver/sensor_driver.hpp"
#include "serial/ports.hpp"
#include "store/sensor_store.hpp"

namespace qel {

link_keeper::link_keeper(sensor_driver& driver, bool auto_connect)
    : driver_(driver),
      auto_connect_(auto_connect),
      thread_([this](stop_signal& stop) { run(stop); }) {}

// The thread uses this object through `this`, so it is stopped while the members still exist.
link_keeper::~link_keeper() { thread_.stop(); }

// Asking again while a setting is pending returns the minute already chosen; set_clock clears it.
local_time link_keeper::schedule_exact_clock() {
    std::lock_guard lock(mutex_);
    if (!clock_at_) clock_at_ = sensor_driver::next_exact_minute();
    return *clock_at_;
}

std::optional<local_time> link_keeper::exact_clock_pending() const {
    std::lock_guard lock(mutex_);
    return clock_at_;
}

void link_keeper::set_clock(stop_signal& stop) {
    try {
        // The wait for the minute goes on judging the "no record" alarm.
        driver_.set_clock_exactly([&](std::chrono::milliseconds wait) {
            const auto until = std::chrono::steady_clock::now() + wait;
            for (;;) {
                driver_.store().check_quiet(now_local());
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                if (left <= std::chrono::milliseconds(0)) return true;
                if (!sleep_unless_stopped(
                        stop, std::min<std::chrono::milliseconds>(left, keeper_period))) {
                    return false;
                }
            }
        });
    } catch (const std::exception& e) {
        spdlog::error("Cannot set the sensor's clock: {}", e.what());
        driver_.store().add_event("clock", std::string("Clock not set: ") + e.what());
    }
    // Cleared after a failure too, so a failed setting is reported once and not repeated in every
    // round. The lock is not held during the wait, so exact_clock_pending can answer meanwhile.
    std::lock_guard lock(mutex_);
    clock_at_.reset();
}

void link_keeper::try_resume(const std::string& port) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    if (now - last_try_ < watch_period) return;
    // Noted before the port is looked for, so an absent device uses up the watch period as well.
    last_try_ = now;
    if (!port_present(port)) return;
    sensor_store& store = driver_.store();
    // Taken before the connect, so that what is resumed below is the state from before it.
    const resume_facts facts = store.resume();
    if (!store.baud_rate() && facts.baud > 0) store.set_baud_rate(facts.baud);
    sensor_driver::connect_outcome outcome;
    try {
        outcome = driver_.reconnect(port);
    } catch (const std::exception& e) {
        // Warned once, then silent until a connect succeeds; otherwise a long absence would fill
        // the log.
        if (!failure_told_) spdlog::warn("Cannot reconnect to {} yet: {}", port, e.what());
        failure_told_ = true;
        return;
    }
    // An open port without an answer is not a reconnect: watching_since_ stays, and the gap told
    // later still counts from the start of the watch.
    if (outcome.result != 1 || !outcome.answered) return;
    failure_told_ = false;
    const auto gap =
        std::chrono::duration_cast<std::chrono::seconds>(now - watching_since_.value_or(now));
    watching_since_.reset();
    if (at_start_) {
        spdlog::info("Connected to {} as before the restart", port);
        store.add_event("link", fmt::format("Connected to {} by the service at start", port));
    } else {
        spdlog::info("Reconnected to {}", port);
        store.add_event(
            "link", fmt::format("Reconnected to {} by the service after {} s", port, gap.count()));
    }
    at_start_ = false;
    // A scan the sensor lost (a power cut, a reboot) starts again; one it still runs is left.
    if (facts.scanning && store.scan().state == "idle") {
        try {
            start_scan(driver_, facts.kind, "(resumed by the service)");
        } catch (const std::exception& e) {
            spdlog::error("Cannot resume the scan: {}", e.what());
        }
    }
    // Recording first; an unset clock is set exactly at the next minute, by the next round.
    if (outcome.clock_to_minute) schedule_exact_clock();
}

void link_keeper::run(stop_signal& stop) {
    do {
        sensor_store& store = driver_.store();
        store.check_quiet(now_local());
        store.check_calibration(now_local());
        if (exact_clock_pending()) set_clock(stop);
        // In a do-while, `continue` goes to the condition, so the round still ends with the sleep.
        if (!auto_connect_) continue;
        const resume_facts facts = store.resume();
        const auto link = store.snapshot().link;
        if (link.open_port || !facts.connected || facts.port.empty() ||
            !names_a_lasting_device(facts.port)) {
            // Once a link has been open, whoever opened it, a later connect is told as a reconnect
            // and not as one at start.
            if (link.open_port) at_start_ = false;
            watching_since_.reset();
            continue;
        }
        // No link, and the last connect that worked was not undone by the user: at start, or
        // after a loss, watch for the device and connect when it is there.
        if (!watching_since_) watching_since_ = std::chrono::steady_clock::now();
        try_resume(facts.port);
    } while (sleep_unless_stopped(stop, keeper_period));
}

}  // namespace qel
