/*
 * Sends commands to the sensor and records in the store what was sent. run_command writes and
 * reads the answer itself; the other commands just write, and their answers are looked up later in
 * the output entries of the driver's store, as setting_refused and get_datafile do. The scan and
 * action commands share command_event, which writes the line, updates the scan state and adds the
 * event, in that order. Commands made of several lines take the driver's hold first and keep it
 * through the pauses between their lines.
 */
#include "driver/commands.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "driver/sensor_driver.hpp"
#include "serial/protocol.hpp"
#include "serial/serial_link.hpp"
#include "store/sensor_log.hpp"
#include "store/sensor_store.hpp"

namespace qel {

void write_line(serial_link& link, std::string_view text) {
    std::string line(text);
    line += protocol::line_end;
    link.write(line);
}

// The deadline starts after the pause, so the pause does not count towards the time limit.
std::string run_command(serial_link& link, std::string_view command) {
    write_line(link, command);
    std::this_thread::sleep_for(protocol::command_gap);
    std::string answer;
    std::array<char, 4096> block;
    const auto deadline = std::chrono::steady_clock::now() + exchange_time_limit;
    // A sensor that never goes quiet would keep the exchange reading: stop at the limits.
    while (std::chrono::steady_clock::now() < deadline && answer.size() < exchange_size_limit) {
        const std::size_t n = link.read(block);
        // A read that brings nothing is taken as the end of the answer.
        if (n == 0) break;
        const std::string_view text(block.data(), n);
        if (is_valid_utf8(text)) answer += text;
    }
    return answer;
}

namespace {

// A command sent to a port where nothing has answered may have reached no sensor at all.
std::string marked(sensor_driver& driver, std::string text) {
    if (!driver.store().snapshot().link.sensor_answered) {
        text += " (no answer from the sensor since the connect)";
    }
    return text;
}

// One command line, what it tells of the scan (every command but abrade starts or ends one; a
// start carries its kind), then its event.
void command_event(sensor_driver& driver, std::string_view line, std::string kind, std::string text,
                   std::string_view scan_kind = {}) {
    // Held to the end of the function, so that the line, the scan state and the event belong to
    // one hold. The write comes first: if it throws, neither the scan state nor the events tell of
    // a command that was not written.
    const auto hold = driver.hold();
    driver.write_line(line);
    if (line != protocol::abrade) driver.store().scan_commanded(line, scan_kind);
    driver.store().add_event(std::move(kind), marked(driver, std::move(text)));
}

}  // namespace

void start_scan(sensor_driver& driver, std::string_view scan_type, std::string_view why) {
    // The sensor takes one "start" for both kinds of scan.
    const bool fresh = scan_type == "F";
    std::string text = fresh ? "Freshwater scan started" : "Scan started";
    // `why` brings its own brackets: "(resumed by the service)" gives "Scan started (resumed by
    // the service)".
    if (!why.empty()) text += " " + std::string(why);
    command_event(driver, protocol::start, "scan", std::move(text), fresh ? "F" : "O");
}

void stop_scan(sensor_driver& driver) {
    command_event(driver, protocol::stop, "stop", "Scan stopped");
}

void shutdown_scan(sensor_driver& driver) {
    command_event(driver, protocol::shutdown, "shutdown", "Sensor shut down");
}

void abrade(sensor_driver& driver) {
    command_event(driver, protocol::abrade, "abrade", "Abrade sent");
}

void reboot(sensor_driver& driver) {
    command_event(driver, protocol::reboot, "reboot", "Reboot sent");
}

std::string prepend_zeros(std::string_view text) {
    // Characters, not bytes: "é" is one character of two bytes. Three are enough to tell.
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < text.size() && characters < 3; ++characters) {
        pos += decode_utf8(text.substr(pos)).length;
    }
    // Empty text counts zero characters and is not padded; "15" counts two and gets one zero.
    std::string padded(characters == 1 || characters == 2 ? 3 - characters : 0, '0');
    padded += text;
    return padded;
}

std::optional<std::string> sensor_date(std::string_view date) {
    std::array<std::string_view, 3> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dash = date.find('-', start);
        // The first two parts must end at a dash, the third may run to the end of the text.
        // Whether the parts are digits is not checked.
        if (i < 2 && dash == std::string_view::npos) return std::nullopt;
        parts[i] = date.substr(start, dash == std::string_view::npos ? dash : dash - start);
        // After the third part without a dash this wraps to 0, but the loop is over and `start` is
        // not read again.
        start = dash + 1;
    }
    return std::string(parts[1]) + "/" + std::string(parts[2]) + "/" + std::string(parts[0]);
}

std::string sensor_time(std::string_view time) {
    const std::size_t first = time.find(':');
    if (first == std::string_view::npos) return std::string(time);
    // Without a second colon this is npos and the whole text is kept: "14:07" stays "14:07".
    const std::size_t second = time.find(':', first + 1);
    return std::string(time.substr(0, second));
}

void set_interval(sensor_driver& driver, std::string_view interval) {
    const std::string padded = prepend_zeros(interval);
    spdlog::info("Setting interval to {}", padded);
    const auto hold = driver.hold();
    const auto link = driver.link();
    write_line(*link, protocol::interval);
    std::this_thread::sleep_for(protocol::command_gap);
    write_line(*link, padded);
    // The hold lasts one more pause after the value, before the store is told.
    std::this_thread::sleep_for(protocol::command_gap);
    // Shown as a person writes it: "005" => "5".
    std::string_view shown = interval;
    // A zero goes just when a digit follows it, so "000" becomes "0" and not an empty text.
    while (shown.size() > 1 && shown[0] == '0' && shown[1] >= '0' && shown[1] <= '9') {
        shown.remove_prefix(1);
    }
    // The upper bound also makes the cast to int fit. Text that is no such number has been sent
    // all the same; it just leaves the stored interval alone.
    if (const auto n = parse_whole_number(shown); n && *n > 0 && *n <= 1'000'000) {
        driver.store().interval_commanded(static_cast<int>(*n));
    }
    driver.store().add_event("interval",
                             marked(driver, "Interval set to " + std::string(shown) + " s"));
}

void send_clock_lines(serial_link& link, std::string_view day, std::string_view minute) {
    write_line(link, protocol::time);
    std::this_thread::sleep_for(protocol::command_gap);
    write_line(link, day);
    std::this_thread::sleep_for(protocol::command_gap);
    write_line(link, minute);
}

void set_datetime(sensor_driver& driver, std::string_view date, std::string_view time) {
    const auto day = sensor_date(date);
    // Thrown before the hold is taken and before the first write, so a bad date sends nothing to
    // the sensor.
    if (!day) throw std::invalid_argument("date '" + std::string(date) + "' is not YYYY-MM-DD");
    const std::string minute = sensor_time(time);
    spdlog::info("Setting Date/Time to {} {}", *day, minute);
    const auto hold = driver.hold();
    send_clock_lines(*driver.link(), *day, minute);
    driver.store().add_event("clock",
                             marked(driver, "Clock set to " + std::string(date) + " " + minute));
}

std::optional<std::string> setting_refused(sensor_driver& driver, std::size_t from) {
    // Output reaches the store one drain at a time, so an answer can take a whole drain period to
    // show up; the command gap is added on top.
    const auto deadline =
        std::chrono::steady_clock::now() + driver.drain_period() + protocol::command_gap;
    std::size_t seen = from;
    for (;;) {
        // The new entries are copied out inside the read and interpreted after it, which keeps the
        // work done within the store's read short.
        const auto entries = driver.store().read([&](const store_view& v) {
            std::vector<std::string> fresh;
            for (std::size_t i = seen; i < v.output_entries(); ++i) {
                fresh.push_back(v.output_entry(i));
            }
            return fresh;
        });
        // Moves past what was just copied, so that no entry is judged twice.
        seen += entries.size();
        for (const auto& entry : entries) {
            const auto said = read_sensor_words(entry);
            // The first entry that speaks to a setting decides: a refusal is returned, a confirmed
            // clock or interval ends the wait early.
            if (said.refusal) return said.refusal;
            if (said.clock_set || said.interval) return std::nullopt;
        }
        // Checked after reading, so the store is looked at once more when the deadline has passed
        // during the sleep.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

namespace {

// The pauses of get_datafile: the first after the results command, the second after the file
// number, giving the dump time to arrive. Together they keep the driver held for at least seven
// seconds.
constexpr auto results_wait = std::chrono::seconds(2);
constexpr auto dump_wait = std::chrono::seconds(5);

}  // namespace

datafile_reply get_datafile(sensor_driver& driver, std::string_view f) {
    const auto file = data_file_number(f);
    if (!file) {
        throw std::invalid_argument("'" + std::string(f) + "' names no numbered data file");
    }
    const auto& [name, number] = *file;
    spdlog::info("Downloading Data File {} [{}]", name, number);
    const auto hold = driver.hold();
    const auto link = driver.link();
    write_line(*link, protocol::results);
    std::this_thread::sleep_for(results_wait);
    write_line(*link, number);
    std::this_thread::sleep_for(dump_wait);
    // The dump is not read from the link here; it is the latest stored output entry that contains
    // the file number.
    const auto entry = driver.store().latest_output_with(number);
    if (!entry) return {std::nullopt, std::string(f)};
    return {split_at_line_feeds(*entry), std::string(f)};
}

}  // namespace qel
