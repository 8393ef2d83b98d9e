#include "link/connect.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <system_error>
#include <thread>

#include "link/baud.hpp"
#include "link/commands.hpp"
#include "link/protocol.hpp"
#include "link/serial_link.hpp"
#include "sensor/reader.hpp"
#include "service/text.hpp"

namespace qel {

std::vector<std::string> system_dates(std::string_view answer) {
    std::vector<std::string> dates;
    for_each_line(answer, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        if (trim(line.substr(0, colon)) != protocol::system_date_name) return;
        const std::size_t second = line.find(':', colon + 1);
        const std::size_t value_end = second == std::string_view::npos ? line.size() : second;
        dates.emplace_back(trim(line.substr(colon + 1, value_end - colon - 1)));
    });
    return dates;
}

namespace {

// A link whose port reports an error (the sensor was unplugged before any reader noticed) is
// given up, so that this connect opens the port afresh instead of failing on it for ever.
bool is_alive(serial_link& link) {
    try {
        link.bytes_waiting();
        return true;
    } catch (const std::system_error& e) {
        spdlog::error("The open link no longer answers: {}", e.what());
        return false;
    }
}

// Puts `link` in place of the state's link (none for a lost one). The reader of the old link is
// stopped, which closes that link once nothing else uses it.
void replace_link(sensor_state& state, std::shared_ptr<serial_link> link) {
    std::shared_ptr<output_reader> finished;
    std::lock_guard lock(state.mutex);
    state.link_lost = !link;
    state.serialPort = std::move(link);
    finished = std::move(state.reader);
    state.reader_running = false;
}

// The connect sequence's command exchange; while a reader drains the link, the data sentences
// it reads are recorded all the same.
std::string exchange(sensor_state& state, const std::shared_ptr<serial_link>& link,
                     std::string_view command) {
    std::string answer =
        exchange_beside_reader(state, link, [&] { return run_command(*link, command); });
    if (!answer.empty()) {
        std::lock_guard lock(state.mutex);
        state.sensor_answered = true;
    }
    return answer;
}

}  // namespace

bool connectSerial(sensor_state& state, const std::string& port) {
    std::optional<int> baud;
    std::shared_ptr<serial_link> link;
    {
        std::lock_guard lock(state.mutex);
        state.connected_port = port;
        baud = state.baud_rate;
        link = state.serialPort;
    }
    if (link && !is_alive(*link)) {
        replace_link(state, nullptr);
        link.reset();
    }
    if (!baud) {
        baud = guess_baud_rate(port, protocol::probe);
        std::lock_guard lock(state.mutex);
        state.baud_rate = baud;
    }
    // The open link is kept for its own port; another port is opened, and only once it is open
    // does it take the old one's place, so a port that cannot be opened changes nothing.
    if (!link || !link->is_port(port)) {
        link = std::make_shared<serial_link>(
            serial_link::open(port, baud, protocol::link_read_timeout));
        replace_link(state, link);
    }
    if (!link) return false;
    spdlog::info("Connecting to Serial Port: {}", link->description());
    std::lock_guard lock(state.mutex);
    append_log_locked(state, "Connected!");
    state.connected_at = now_local();
    state.sensor_answered = false;
    return true;
}

int connect(sensor_state& state, const std::string& port) {
    if (!connectSerial(state, port)) {
        append_log(state, "Connection failed!");
        return 0;
    }
    const auto link = current_link(state);
    bool clock_changed = false;
    std::string clock_text;
    const std::string answer = exchange(state, link, protocol::version);
    std::cout << answer << '\n' << std::flush;
    for (const auto& date : system_dates(answer)) {
        if (date != protocol::clock_unset) continue;
        std::cout << "Setting Clock.... Please wait\n" << std::flush;
        const civil_time now = to_civil(now_local());
        exchange(state, link, protocol::time);
        exchange(state, link, fmt::format("{:02}/{:02}/{:04}", now.month, now.day, now.year));
        exchange(state, link, fmt::format("{:02}:{:02}", now.hour, now.minute));
        clock_changed = true;
        clock_text = fmt::format("Clock was unset: set to {:04}-{:02}-{:02} {:02}:{:02}", now.year,
                                 now.month, now.day, now.hour, now.minute);
    }
    start_output_reader(state);
    if (!clock_changed) {
        write_line(*link, protocol::version);
        std::this_thread::sleep_for(protocol::command_gap);
    }
    {
        std::lock_guard lock(state.mutex);
        std::string text = "Connected to " + link->name();
        if (state.baud_rate) text += " at " + std::to_string(*state.baud_rate) + " baud";
        add_event_locked(state, "connect", std::move(text));
        if (clock_changed) add_event_locked(state, "clock", std::move(clock_text));
    }
    return 1;
}

}  // namespace qel
