#include "driver/sensor_driver.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "driver/commands.hpp"
#include "serial/baud.hpp"
#include "serial/ports.hpp"
#include "serial/protocol.hpp"
#include "serial/serial_link.hpp"
#include "store/sensor_store.hpp"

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

// How long the service's own connect waits for the sensor's version report.
constexpr auto report_wait = std::chrono::seconds(3);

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

}  // namespace

sensor_driver::sensor_driver(sensor_store& store, std::chrono::milliseconds drain_period)
    : store_(store), drain_period_(drain_period) {}

sensor_driver::~sensor_driver() { stop(); }

std::string sensor_driver::rate_words() const {
    const auto baud = store_.baud_rate();
    return baud ? " at " + std::to_string(*baud) + " baud" : "";
}

std::unique_lock<std::mutex> sensor_driver::hold() {
    return std::unique_lock<std::mutex>(sequence_mutex_);
}

void sensor_driver::replace_link(std::shared_ptr<serial_link> link, bool lost) {
    std::shared_ptr<output_reader> finished;
    {
        std::lock_guard lock(mutex_);
        if (link) {
            store_.link_opened(link->name());
        } else {
            store_.link_closed(lost);
        }
        link_ = std::move(link);
        finished = std::move(reader_);
    }
    // The old reader is joined here, once the lock is released: it may be waiting for it.
}

bool sensor_driver::open_link(const std::string& port) {
    store_.connect_asked(port);
    std::optional<int> baud = store_.baud_rate();
    std::shared_ptr<serial_link> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    if (link && !is_alive(*link)) {
        replace_link(nullptr);
        link.reset();
    }
    if (!baud) {
        baud = guess_baud_rate(port, protocol::probe);
        if (baud) store_.set_baud_rate(*baud);
    }
    // The open link is kept for its own port; another port is opened, and only once it is open
    // does it take the old one's place, so a port that cannot be opened changes nothing.
    if (!link || !link->is_port(port)) {
        link = std::make_shared<serial_link>(
            serial_link::open(port, baud, protocol::link_read_timeout));
        replace_link(link);
    }
    if (!link) return false;
    spdlog::info("Connecting to Serial Port: {}", link->description());
    store_.connected();
    return true;
}

int sensor_driver::connect(const std::string& port) { return connect_sequence(port).result; }

sensor_driver::connect_outcome sensor_driver::connect_sequence(const std::string& port) {
    const auto held = hold();
    connect_outcome outcome;
    if (!open_link(port)) {
        store_.append_log("Connection failed!");
        return outcome;
    }
    const auto current = link();
    bool clock_changed = false;
    std::string clock_text;
    const std::string answer = exchange(current, protocol::version);
    std::cout << answer << '\n' << std::flush;
    store_.version_answered(answer);
    outcome.answered = !answer.empty();
    for (const auto& date : system_dates(answer)) {
        if (date != protocol::clock_unset) continue;
        std::cout << "Setting Clock.... Please wait\n" << std::flush;
        const civil_time now = to_civil(now_local());
        exchange(current, protocol::time);
        exchange(current, fmt::format("{:02}/{:02}/{:04}", now.month, now.day, now.year));
        exchange(current, fmt::format("{:02}:{:02}", now.hour, now.minute));
        clock_changed = true;
        clock_text = fmt::format(
            "Clock was unset: set to {:04}-{:02}-{:02} {:02}:{:02} {}, to the minute only (it may "
            "be up to a minute behind)",
            now.year, now.month, now.day, now.hour, now.minute, zone_name_now());
    }
    start_reader();
    if (!clock_changed) {
        qel::write_line(*current, protocol::version);
        std::this_thread::sleep_for(protocol::command_gap);
    }
    const std::string at = rate_words();
    // Until the sensor has answered, nothing says it is there.
    if (outcome.answered) {
        store_.add_event("connect", "Connected to " + current->name() + at);
        store_.connect_succeeded(stable_port_name(port));
    } else {
        store_.connected_unanswered("Port " + current->name() + " opened" + at + ", no answer yet");
    }
    if (clock_changed) store_.add_event("clock", std::move(clock_text));
    outcome.result = 1;
    outcome.clock_to_minute = clock_changed;
    return outcome;
}

sensor_driver::connect_outcome sensor_driver::reconnect(const std::string& port) {
    const auto held = hold();
    connect_outcome outcome;
    {
        // A person connected meanwhile: theirs stands.
        std::lock_guard lock(mutex_);
        if (link_) return outcome;
    }
    if (!open_link(port)) {
        store_.append_log("Connection failed!");
        return outcome;
    }
    start_reader();
    std::size_t from = store_.read([](const store_view& v) { return v.output_entries(); });
    write_line(protocol::version);
    // The report is drained as soon as it can be there, not at the reader's next round.
    std::shared_ptr<output_reader> reader;
    {
        std::lock_guard lock(mutex_);
        reader = reader_;
    }
    const auto deadline = std::chrono::steady_clock::now() + report_wait;
    std::optional<std::string> report;
    std::this_thread::sleep_for(protocol::command_gap);
    while (reader && !report && std::chrono::steady_clock::now() < deadline) {
        reader->drain_now();
        report = store_.latest_output_with_since(protocol::version_marker, from);
        if (!report) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const auto current = link();
    const std::string at = rate_words();
    outcome.result = 1;
    outcome.answered = report.has_value() || store_.snapshot().link.sensor_answered;
    if (!outcome.answered) {
        store_.connected_unanswered("Port " + current->name() + " opened" + at + ", no answer yet");
        return outcome;
    }
    store_.connect_succeeded(stable_port_name(port));
    if (report) {
        for (const auto& date : system_dates(*report)) {
            if (date == protocol::clock_unset) outcome.clock_to_minute = true;
        }
    }
    return outcome;
}

void sensor_driver::disconnect() {
    const auto held = hold();
    std::string port;
    {
        std::lock_guard lock(mutex_);
        if (!link_) throw std::runtime_error("no serial link open");
        port = link_->name();
    }
    replace_link(nullptr, false);
    store_.disconnected();
    store_.add_event("link", "Disconnected from " + port);
    spdlog::info("Disconnected from {}", port);
}

local_time sensor_driver::next_exact_minute() {
    // Less than three seconds before a minute, the setting takes the one after: the setting's
    // lead (a second) and room for the keeper's round to begin on a busy computer, so that the
    // minute promised is the minute set.
    const local_time now = now_local();
    return local_time{(now.seconds + 3) / 60 * 60 + 60};
}

std::optional<local_time> sensor_driver::set_clock_exactly(
    const std::function<bool(std::chrono::milliseconds)>& wait) {
    using namespace std::chrono;
    // The time line goes out two command gaps after "time": start that long before the minute.
    const auto lead = 2 * protocol::command_gap;
    const auto wall = system_clock::now();
    const auto next = ceil<minutes>(wall + lead);
    if (!wait(duration_cast<milliseconds>(next - lead - wall))) return std::nullopt;
    const auto held = hold();
    const auto current = link();
    // About a second before the minute now: the nearest minute is the one the line lands on.
    const civil_time at = to_civil(local_time{(now_local().seconds + 30) / 60 * 60});
    const std::string minute = fmt::format("{:02}:{:02}", at.hour, at.minute);
    send_clock_lines(*current, fmt::format("{:02}/{:02}/{:04}", at.month, at.day, at.year), minute);
    store_.add_event("clock", fmt::format("Clock set to {:04}-{:02}-{:02} {} {} exactly, from the "
                                          "computer's clock",
                                          at.year, at.month, at.day, minute, zone_name_now()));
    std::this_thread::sleep_for(protocol::command_gap);
    qel::write_line(*current, protocol::version);
    return make_local_time({at.year, at.month, at.day, at.hour, at.minute, 0});
}

std::shared_ptr<serial_link> sensor_driver::link() const {
    std::lock_guard lock(mutex_);
    if (!link_) throw std::runtime_error("no serial link open");
    return link_;
}

void sensor_driver::write_line(std::string_view text) { qel::write_line(*link(), text); }

std::string sensor_driver::exchange(const std::shared_ptr<serial_link>& link,
                                    std::string_view command) {
    std::shared_ptr<output_reader> reader;
    {
        std::lock_guard lock(mutex_);
        if (reader_ && reader_->running() && reader_->link() == link) reader = reader_;
    }
    auto run = [&] { return run_command(*link, command); };
    std::string answer = reader ? reader->exchange(run) : run();
    // Only what the reader would have drained counts as read from the port.
    store_.bytes_exchanged(reader ? answer.size() : 0, !answer.empty());
    return answer;
}

void sensor_driver::start_reader() {
    std::shared_ptr<output_reader> finished;
    {
        std::lock_guard lock(mutex_);
        if (!link_) return;
        if (reader_ && reader_->running() && reader_->link() == link_) return;
        // A reader that ended on a lost link, or drains a link no longer in use, is replaced;
        // it is joined once the lock is released.
        finished = std::move(reader_);
        reader_listener& listener = *this;
        reader_ = std::make_shared<output_reader>(link_, listener, drain_period_);
        store_.reader_running(true);
    }
}

void sensor_driver::adopt_link(std::shared_ptr<serial_link> link) {
    replace_link(std::move(link));
    start_reader();
}

void sensor_driver::stop() {
    std::shared_ptr<output_reader> reader;
    {
        std::lock_guard lock(mutex_);
        reader = std::move(reader_);
    }
    if (reader) reader->stop_and_drain();
}

void sensor_driver::output_drained(std::string chunk) { store_.output_drained(std::move(chunk)); }

void sensor_driver::line_read(std::string_view line) { handle_line(store_, line); }

// Stops using a link the sensor has gone from: the next connect opens the port afresh. Called
// on the failed reader's own thread, so that reader is left in place to be joined later.
void sensor_driver::link_failed(const std::shared_ptr<serial_link>& link, const std::string&) {
    std::lock_guard lock(mutex_);
    if (link_ == link) {
        link_.reset();
        store_.link_closed(true);
    } else if (reader_ && reader_->link() == link) {
        // A reader already started on another link keeps its own flag.
        store_.reader_running(false);
    }
}

}  // namespace qel
