#include "store/sensor_store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "base/actor.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/json_text.hpp"
#include "base/refusal.hpp"
#include "store/parser.hpp"
#include "store/sensor_log.hpp"

namespace qel {
namespace {

// `"No Data Reported"` as a JSON text, sent as a JSON string.
constexpr std::string_view no_data_reply = R"("\"No Data Reported\"")";

void write_chart_value(std::string& out, double value) { append_json_number(out, value); }

void write_chart_value(std::string& out, local_time t) {
    char text[timestamp_length];
    write_timestamp(t, text);
    out += "\\\"";
    out.append(text, timestamp_length);
    out += "\\\"";
}

template <typename Series, typename Value>
void append_chart_entry(Series& series, Value value) {
    if constexpr (std::is_same_v<Series, std::string>) {
        if (!series.empty()) series += ", ";
        write_chart_value(series, value);
    } else {
        std::string entry = series.empty() ? "" : ", ";
        write_chart_value(entry, value);
        series.append(entry);
    }
}

// A reply of megabytes lands in fresh pages, and each first touch of a 4 KiB page is a fault of
// its own (very slow in some virtual machines). Where the kernel offers transparent huge pages on
// request, a large reply asks for them: one fault per 2 MiB. Its capacity is rounded up to whole
// huge pages (less the allocator's header), so that the kernel can place the mapping on a huge-page
// boundary and no 4 KiB pages are left at either end.
void reserve_reply(std::string& body, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    constexpr std::size_t page = 4096;
    constexpr std::size_t allocator_slack = 64;
    if (size >= huge_page) {
        const std::size_t capacity =
            (size + allocator_slack + huge_page - 1) / huge_page * huge_page - allocator_slack;
        body.reserve(capacity);
        const auto data = reinterpret_cast<std::uintptr_t>(body.data());
        const std::uintptr_t begin = data & ~std::uintptr_t{page - 1};
        const std::uintptr_t end = (data + capacity + page - 1) & ~std::uintptr_t{page - 1};
        // Only advice: where it is refused, the pages come as they would have anyway.
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        return;
    }
#endif
    body.reserve(size);
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

}  // namespace

void sensor_store::add_sink(store_sink& sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(&sink);
}

void sensor_store::remove_sink(store_sink& sink) {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, &sink);
}

void sensor_store::sync() const {
    std::vector<store_sink*> sinks;
    {
        std::lock_guard lock(mutex_);
        sinks = sinks_;
    }
    for (auto* sink : sinks) sink->sync();
}

void sensor_store::append_log_locked(std::string text) {
    log_chars_ += text.size();
    std::string held = std::move(output_held_);
    held += text;
    std::string escaped;
    const std::size_t done = append_json_chars(escaped, held, true);
    output_reply_size_ += escaped.size();
    output_held_ = held.substr(done);
    log_.push_back(std::move(text));
}

void sensor_store::append_log(std::string text) {
    std::lock_guard lock(mutex_);
    append_log_locked(std::move(text));
}

void sensor_store::output_drained(std::string chunk) {
    const sensor_words said = read_sensor_words(chunk);
    const local_time now = now_local();
    std::lock_guard lock(mutex_);
    counters_.bytes_read += chunk.size();
    last_output_ = now;
    if (link_.answer_awaited && link_.open_port) {
        // The connect said "no answer yet": the run says when the sensor did answer.
        add_event_locked("connect", "The sensor answered on " + *link_.open_port);
        link_.answer_awaited = false;
    }
    link_.sensor_answered = true;
    learn_scan_locked(said, now);
    append_log_locked(std::move(chunk));
}

void sensor_store::learn_scan_locked(const sensor_words& said, local_time now) {
    if (said.report) report_at_ = now;
    if (said.interval) interval_ = said.interval;
    if (said.scan) set_scan_locked(*said.scan, said.from_report ? "report" : "answer", now);
}

void sensor_store::set_scan_locked(std::string state, std::string source, local_time now) {
    if (state != scan_.state) quiet_from_ = now;
    if (state != "scanning") {
        scan_.kind.clear();
        if (auto c =
                board_.set_sensor_alarm(alarm_kinds::no_record, false,
                                        "The scan is not running: no record is awaited", now)) {
            tell_alarm_changes_locked({std::move(*c)});
        }
    }
    scan_.state = std::move(state);
    scan_.source = std::move(source);
    scan_.learnt = now;
}

void sensor_store::version_answered(std::string_view answer) {
    const sensor_words said = read_sensor_words(answer);
    std::lock_guard lock(mutex_);
    learn_scan_locked(said, now_local());
}

void sensor_store::scan_commanded(std::string_view command, std::string_view kind) {
    const local_time now = now_local();
    std::lock_guard lock(mutex_);
    const resume_facts before = resume_;
    if (command == "start") {
        set_scan_locked("scanning", "command", now);
        scan_.kind = std::string(kind);
        resume_.scanning = true;
        resume_.kind = std::string(kind);
    } else {
        set_scan_locked("idle", "command", now);
        resume_.scanning = false;
    }
    if (resume_ != before) ++resume_changes_;
}

void sensor_store::interval_commanded(int seconds) {
    std::lock_guard lock(mutex_);
    interval_ = seconds;
}

scan_facts sensor_store::scan() const {
    std::lock_guard lock(mutex_);
    return scan_;
}

void sensor_store::connect_succeeded(const std::string& port) {
    std::lock_guard lock(mutex_);
    const resume_facts before = resume_;
    resume_.port = port;
    resume_.connected = true;
    resume_.baud = link_.baud_rate.value_or(0);
    if (resume_ != before) ++resume_changes_;
}

void sensor_store::disconnected() {
    std::lock_guard lock(mutex_);
    if (!resume_.connected) return;
    resume_.connected = false;
    ++resume_changes_;
}

resume_facts sensor_store::resume() const {
    std::lock_guard lock(mutex_);
    return resume_;
}

void sensor_store::tell_alarm_changes_locked(std::vector<alarm_change> changes) {
    for (auto& c : changes) {
        add_event_locked("alarm", c.text);
        for (auto* sink : sinks_) sink->alarm_changed(c, board_.active());
    }
}

std::vector<alarm_state> sensor_store::alarms() const {
    std::lock_guard lock(mutex_);
    return board_.active();
}

void sensor_store::acknowledge_alarm(std::string_view quantity, std::string_view kind) {
    std::lock_guard lock(mutex_);
    if (!board_.acknowledge(quantity, kind)) {
        throw refusal(refusal_kind::not_found, "no such alarm is active");
    }
    add_event_locked("alarm", fmt::format("Alarm acknowledged: {} {}", quantity, kind));
}

void sensor_store::check_quiet(local_time now) {
    std::lock_guard lock(mutex_);
    if (scan_.state != "scanning" || !link_.open_port || !quiet_from_) return;
    const std::int64_t interval = interval_.value_or(1);
    const std::int64_t wait = std::max<std::int64_t>(quiet_intervals * interval, min_quiet_seconds);
    const std::int64_t quiet = now.seconds - quiet_from_->seconds;
    if (quiet < wait) return;
    if (auto c = board_.set_sensor_alarm(
            alarm_kinds::no_record, true,
            fmt::format("No record for {} s while a scan runs (interval {} s)", quiet, interval),
            now)) {
        tell_alarm_changes_locked({std::move(*c)});
    }
}

void sensor_store::bytes_exchanged(std::size_t bytes, bool answered) {
    std::lock_guard lock(mutex_);
    counters_.bytes_read += bytes;
    if (answered) link_.sensor_answered = true;
}

std::optional<std::string> sensor_store::latest_output_with(std::string_view text) const {
    std::size_t from = 0;
    return latest_output_with_since(text, from);
}

std::optional<std::string> sensor_store::latest_output_with_since(std::string_view text,
                                                                  std::size_t& from) const {
    std::lock_guard lock(mutex_);
    const auto at = find_most_recent_occurrence(log_, text, from);
    from = log_.size();
    if (!at) return std::nullopt;
    return log_[*at];
}

void sensor_store::append_record_locked(const record& r) {
    time_.push_back(r.time);
    ph_.push_back(r.ph);
    temperature_.push_back(r.temperature);
    salinity_.push_back(r.salinity);
    conductivity_.push_back(r.conductivity);
    append_chart_entry(chart_ph_, r.ph);
    append_chart_entry(chart_temperature_, r.temperature);
    append_chart_entry(chart_salinity_, r.salinity);
    append_chart_entry(chart_conductivity_, r.conductivity);
    append_chart_entry(chart_time_, r.time);
}

// A health event for each code that differs from the last record's; the event sits at the index
// of the record that brought the change. The first record of a run changes nothing.
void sensor_store::note_code_changes_locked(const record_codes& codes) {
    if (last_codes_) {
        for (auto text :
             {transducer_health_change(last_codes_->transducer_health, codes.transducer_health),
              sensor_diagnostics_change(last_codes_->sensor_diagnostics,
                                        codes.sensor_diagnostics)}) {
            if (!text.empty()) add_event_locked("health", std::move(text));
        }
    }
    last_codes_ = codes;
}

void sensor_store::apply(const sentence_reading& reading) {
    const auto health_text = transducer_health_text(reading.codes.transducer_health);
    const auto diagnostics_text = sensor_diagnostics_text(reading.codes.sensor_diagnostics);
    const local_time received = now_local();
    std::lock_guard lock(mutex_);
    note_code_changes_locked(reading.codes);
    append_record_locked(reading.values);
    last_record_ = received;
    quiet_from_ = received;
    ++counters_.records_stored;
    status_.transducer_health =
        health_text ? std::optional<std::string>(*health_text) : std::nullopt;
    status_.transducer_health_code = reading.codes.transducer_health;
    status_.sensor_diagnostics_code = reading.codes.sensor_diagnostics;
    status_.sensor_diagnostics =
        diagnostics_text ? std::optional<std::string>(*diagnostics_text) : std::nullopt;
    // A flag whose code is not a whole number stays as it was, and the sentence counts as one
    // that failed; the diagnostics are read only after a good health code.
    if (!reading.transducer_status) {
        append_log_locked(std::string(parse_failure_note));
        ++counters_.failed_sentences;
    } else {
        status_.transducer_status = *reading.transducer_status;
        if (reading.sensor_status) {
            status_.sensor_status = *reading.sensor_status;
        } else {
            append_log_locked(std::string(parse_failure_note));
            ++counters_.failed_sentences;
        }
    }
    for (auto* sink : sinks_) sink->record_added(reading.values, status_, reading.codes);
    auto changes = board_.judge(reading.values, alarms_, received);
    if (auto c = board_.set_sensor_alarm(alarm_kinds::no_record, false, "Records arrive again",
                                         received)) {
        changes.push_back(std::move(*c));
    }
    tell_alarm_changes_locked(std::move(changes));
}

void sensor_store::apply_refused() {
    std::lock_guard lock(mutex_);
    append_log_locked(std::string(parse_failure_note));
    ++counters_.failed_sentences;
}

void sensor_store::clear_series_locked() {
    for (auto* series : {&ph_, &temperature_, &salinity_, &conductivity_}) *series = {};
    time_ = {};
    for (auto* chart :
         {&chart_ph_, &chart_temperature_, &chart_salinity_, &chart_conductivity_, &chart_time_}) {
        *chart = growing_text();
    }
    status_ = {};
    last_record_.reset();
    last_codes_.reset();
    events_ = {};
    events_dropped_ = false;
}

void sensor_store::clear_log_locked() {
    log_.clear();
    log_chars_ = 0;
    output_reply_size_ = 2;
    output_held_.clear();
}

std::size_t sensor_store::record_count() const {
    std::lock_guard lock(mutex_);
    return ph_.size();
}

std::optional<sensor_event> sensor_store::add_event_locked(std::string kind, std::string text,
                                                           std::optional<std::size_t> record) {
    if (events_.size() >= max_events_per_run) {
        if (!events_dropped_) {
            spdlog::warn("This run holds {} events: later ones are not kept", max_events_per_run);
            events_dropped_ = true;
        }
        return std::nullopt;
    }
    sensor_event event{static_cast<std::int64_t>(events_.size() + 1),
                       now_local(),
                       record.value_or(ph_.size()),
                       std::move(kind),
                       std::move(text),
                       acting_for::current()};
    events_.push_back(event);
    return event;
}

std::optional<sensor_event> sensor_store::add_event(std::string kind, std::string text) {
    std::lock_guard lock(mutex_);
    return add_event_locked(std::move(kind), std::move(text));
}

sensor_event sensor_store::add_note(std::string text, std::optional<std::size_t> record) {
    std::lock_guard lock(mutex_);
    const std::size_t count = ph_.size();
    if (record && *record > count) {
        throw refusal(refusal_kind::invalid,
                      "record must be between 0 and " + std::to_string(count));
    }
    if (events_.size() >= max_events_per_run) {
        throw refusal(refusal_kind::conflict, "too many events in this run");
    }
    return *add_event_locked("note", std::move(text), record);
}

event_page sensor_store::events_since(std::size_t since) const {
    std::lock_guard lock(mutex_);
    event_page page{events_.size(), {}};
    if (since < events_.size()) {
        page.events.assign(events_.begin() + static_cast<std::ptrdiff_t>(since), events_.end());
    }
    return page;
}

void sensor_store::set_alarm_limits(const std::string& quantity, alarm_limits limits) {
    std::lock_guard lock(mutex_);
    if (limits.low || limits.high) {
        alarms_[quantity] = limits;
    } else {
        alarms_.erase(quantity);
    }
    ++alarm_changes_;
    // Who set them is said in the run, as for every other setting.
    std::string text = "Alarm limits of " + quantity + ": ";
    if (!limits.low && !limits.high) text += "none";
    if (limits.low) text += fmt::format("low {}", *limits.low);
    if (limits.high) text += fmt::format("{}high {}", limits.low ? ", " : "", *limits.high);
    add_event_locked("alarm", std::move(text));
    tell_alarm_changes_locked(board_.limits_set(quantity, limits, now_local()));
}

std::map<std::string, alarm_limits> sensor_store::alarm_limits_now() const {
    std::lock_guard lock(mutex_);
    return alarms_;
}

void sensor_store::connect_asked(const std::string& port) {
    std::lock_guard lock(mutex_);
    link_.asked_port = port;
}

void sensor_store::set_baud_rate(int baud) {
    std::lock_guard lock(mutex_);
    link_.baud_rate = baud;
}

std::optional<int> sensor_store::baud_rate() const {
    std::lock_guard lock(mutex_);
    return link_.baud_rate;
}

void sensor_store::link_opened(const std::string& port) {
    const local_time now = now_local();
    std::lock_guard lock(mutex_);
    link_.open_port = port;
    link_.lost = false;
    link_.reader_running = false;
    quiet_from_ = now;
    if (auto c = board_.set_sensor_alarm(alarm_kinds::link_lost, false,
                                         "The link is open again on " + port, now)) {
        tell_alarm_changes_locked({std::move(*c)});
    }
}

void sensor_store::link_closed(bool lost) {
    const local_time now = now_local();
    std::lock_guard lock(mutex_);
    const std::string port = link_.open_port.value_or(link_.asked_port);
    const bool was_open = link_.open_port.has_value();
    link_.open_port.reset();
    link_.lost = lost;
    link_.reader_running = false;
    if (!lost || !was_open) return;
    // The scan state is what the sensor said last; the alarms hold theirs until it speaks again.
    add_event_locked("link", "The link to " + port + " was lost");
    if (auto c = board_.set_sensor_alarm(alarm_kinds::link_lost, true,
                                         "The link to " + port + " was lost", now)) {
        tell_alarm_changes_locked({std::move(*c)});
    }
}

void sensor_store::reader_running(bool running) {
    std::lock_guard lock(mutex_);
    link_.reader_running = running;
}

void sensor_store::connected() {
    std::lock_guard lock(mutex_);
    append_log_locked("Connected!");
    link_.connected_at = now_local();
    link_.sensor_answered = false;
    link_.answer_awaited = false;
}

void sensor_store::connected_unanswered(const std::string& text) {
    std::lock_guard lock(mutex_);
    link_.answer_awaited = !link_.sensor_answered;
    add_event_locked("connect", text);
}

std::string sensor_store::asked_port() const {
    std::lock_guard lock(mutex_);
    return link_.asked_port;
}

store_snapshot sensor_store::snapshot() const {
    std::lock_guard lock(mutex_);
    store_snapshot s;
    if (!ph_.empty()) s.latest = store_view(*this).record_at(ph_.size() - 1);
    s.records = ph_.size();
    s.status = status_;
    s.counters = counters_;
    s.link = link_;
    s.last_record = last_record_;
    s.last_output = last_output_;
    s.scan = scan_;
    s.interval = interval_;
    s.alarms = board_.active();
    s.report_at = report_at_;
    return s;
}

void sensor_store::restore(const std::function<void(restorer&)>& fill) {
    std::lock_guard lock(mutex_);
    restorer r(*this);
    fill(r);
}

void sensor_store::restorer::event(local_time time, std::size_t record, std::string kind,
                                   std::string text, std::optional<std::string> account) {
    s_.events_.push_back({static_cast<std::int64_t>(s_.events_.size() + 1), time, record,
                          std::move(kind), std::move(text), std::move(account)});
}

void sensor_store::restorer::status(sensor_status status, std::optional<local_time> last_record,
                                    std::optional<local_time> last_output) {
    s_.status_ = std::move(status);
    s_.last_record_ = last_record;
    s_.last_output_ = last_output;
}

void sensor_store::service_started() {
    std::lock_guard lock(mutex_);
    if (!ph_.empty()) add_event_locked("service", "Service started");
}

void sensor_store::service_stopping() {
    std::lock_guard lock(mutex_);
    if (!ph_.empty()) add_event_locked("service", "Service stopping");
}

void sensor_store::new_run(const std::function<std::string(const store_view&)>& close_run) {
    std::lock_guard lock(mutex_);
    std::string first_event = close_run(store_view(*this));
    clear_series_locked();
    add_event_locked("run", std::move(first_event));
}

void sensor_store::forget_everything() {
    std::lock_guard lock(mutex_);
    clear_log_locked();
    clear_series_locked();
    last_output_.reset();
}

std::size_t store_view::output_entries() const { return s_.log_.size(); }
const std::string& store_view::output_entry(std::size_t i) const { return s_.log_[i]; }
std::size_t store_view::records() const { return s_.ph_.size(); }
record store_view::record_at(std::size_t i) const {
    return {s_.time_[i], s_.ph_[i], s_.temperature_[i], s_.salinity_[i], s_.conductivity_[i]};
}
const std::vector<sensor_event>& store_view::events() const { return s_.events_; }
const std::map<std::string, alarm_limits>& store_view::alarms() const { return s_.alarms_; }
const resume_facts& store_view::resume() const { return s_.resume_; }
std::uint64_t store_view::resume_changes() const { return s_.resume_changes_; }
std::uint64_t store_view::alarm_changes() const { return s_.alarm_changes_; }
const sensor_status& store_view::status() const { return s_.status_; }
std::optional<local_time> store_view::last_record() const { return s_.last_record_; }
std::optional<local_time> store_view::last_output() const { return s_.last_output_; }

// Walks the output entries that stood when it began, escaping a part at a time.
class output_maker {
  public:
    explicit output_maker(const sensor_store& store) : store_(store), entries_(store.log_.size()) {}

    std::string next() {
        if (done_) return {};
        std::string out;
        if (!opened_) {
            out += '"';
            opened_ = true;
        }
        std::string raw = std::move(carry_);
        {
            std::lock_guard lock(store_.mutex_);
            // Cleared meanwhile (a damaged history file): the reply is cut short.
            if (store_.log_.size() < entries_) throw std::runtime_error("the output was cleared");
            while (entry_ < entries_ && raw.size() < part_size) {
                const std::string& text = store_.log_[entry_];
                const std::size_t n = std::min(text.size() - offset_, part_size - raw.size());
                raw.append(text, offset_, n);
                offset_ += n;
                if (offset_ == text.size()) {
                    ++entry_;
                    offset_ = 0;
                }
            }
        }
        const bool last = entry_ == entries_;
        carry_ = raw.substr(append_json_chars(out, raw, !last));
        if (last) {
            out += '"';
            done_ = true;
        }
        return out;
    }

  private:
    static constexpr std::size_t part_size = 64 * 1024;
    const sensor_store& store_;
    const std::size_t entries_;
    std::size_t entry_ = 0;
    std::size_t offset_ = 0;  // into entry_
    std::string carry_;       // bytes that may be a character cut between two parts
    bool opened_ = false;
    bool done_ = false;
};

made_body sensor_store::sensor_output_made() const {
    std::lock_guard lock(mutex_);
    std::string held;
    append_json_chars(held, output_held_);
    return {output_reply_size_ + held.size(),
            [maker = std::make_shared<output_maker>(*this)] { return maker->next(); }};
}

std::string sensor_store::sensor_output_reply(std::size_t since) const {
    std::string body;
    if (since == 0) {
        const auto made = sensor_output_made();
        reserve_reply(body, made.size);
        for (std::string part = made.next(); !part.empty(); part = made.next()) body += part;
        return body;
    }
    std::string tail;
    {
        std::lock_guard lock(mutex_);
        if (since < log_chars_) {
            // A tail: clients ask for what they have not seen yet.
            reserve_reply(tail, log_chars_ - since);
            std::size_t start = 0;
            for (const auto& entry : log_) {
                const std::size_t end = start + entry.size();
                if (end > since) {
                    const std::size_t skip = since > start ? since - start : 0;
                    tail.append(entry, skip);
                }
                start = end;
            }
        }
    }
    append_json_string(body, tail);
    return body;
}

std::string sensor_store::latest_data_reply() const {
    record last{};
    sensor_status status;
    {
        std::lock_guard lock(mutex_);
        if (ph_.empty()) return std::string(no_data_reply);
        last = {time_.back(), ph_.back(), temperature_.back(), salinity_.back(),
                conductivity_.back()};
        status = status_;
    }
    std::string text = "{\"pH\": ";
    append_json_number(text, last.ph);
    text += ", \"Temperature\": ";
    append_json_number(text, last.temperature);
    text += ", \"Salinity\": ";
    append_json_number(text, last.salinity);
    text += ", \"Conductivity\": ";
    append_json_number(text, last.conductivity);
    text += ", \"dtMeasured\": \"";
    text += format_timestamp(last.time);
    text += "\", \"Transducer Health\": ";
    append_optional_text(text, status.transducer_health);
    text += ", \"Sensor Diagnostics\": ";
    append_optional_text(text, status.sensor_diagnostics);
    text += ", \"Sensor Status\": ";
    text += std::to_string(status.sensor_status);
    text += ", \"Transducer Status\": ";
    text += std::to_string(status.transducer_status);
    if (status.transducer_health_code) {
        text += ", \"Transducer Health Code\": ";
        append_json_string(text, *status.transducer_health_code);
    }
    text += '}';
    std::string body;
    append_json_string(body, text);
    return body;
}

namespace {

constexpr std::string_view chart_parts[] = {R"("{\"pH\": [)",        R"(], \"Temperature\": [)",
                                            R"(], \"Salinity\": [)", R"(], \"Conductivity\": [)",
                                            R"(], \"TimeAxis\": [)", R"(]}")"};

}  // namespace

// The four readings' arrays from record `from` on, each after its part of `parts`: the bytes
// encoded when the records were stored for the whole series, encoded afresh for a tail (clients
// ask for few records at a time). Numbers read the same inside a JSON string and outside one.
void sensor_store::add_reading_arrays(text_pieces& reply, std::size_t from,
                                      const std::string_view (&parts)[6]) const {
    const growing_text* stored[] = {&chart_ph_, &chart_temperature_, &chart_salinity_,
                                    &chart_conductivity_};
    const std::vector<double>* columns[] = {&ph_, &temperature_, &salinity_, &conductivity_};
    for (std::size_t i = 0; i < 4; ++i) {
        reply.add_static(parts[i]);
        if (from == 0) {
            stored[i]->add_to(reply);
            continue;
        }
        std::string array;
        for (std::size_t r = from; r < columns[i]->size(); ++r) {
            append_chart_entry(array, (*columns[i])[r]);
        }
        reply.add_owned(std::move(array));
    }
}

text_pieces sensor_store::chart_data_reply(std::size_t since) const {
    text_pieces reply;
    std::lock_guard lock(mutex_);
    if (ph_.empty()) {
        reply.add_static(no_data_reply);
        return reply;
    }
    add_reading_arrays(reply, since, chart_parts);
    reply.add_static(chart_parts[4]);
    if (since == 0) {
        chart_time_.add_to(reply);
    } else {
        std::string times;
        for (std::size_t i = since; i < time_.size(); ++i) {
            append_chart_entry(times, time_[i]);
        }
        reply.add_owned(std::move(times));
    }
    reply.add_static(chart_parts[5]);
    return reply;
}

namespace {

// The plain reply's members.
constexpr std::string_view series_parts[] = {R"(, "pH": [)",        R"(], "Temperature": [)",
                                             R"(], "Salinity": [)", R"(], "Conductivity": [)",
                                             R"(], "Time": [)",     R"(]})"};

}  // namespace

text_pieces sensor_store::chart_series_reply(std::size_t since) const {
    text_pieces reply;
    std::lock_guard lock(mutex_);
    const std::size_t count = ph_.size();
    const std::size_t from = std::min(since, count);
    reply.add_owned(R"({"records": )" + std::to_string(count) + R"(, "since": )" +
                    std::to_string(from));
    add_reading_arrays(reply, from, series_parts);
    // Times as numbers: reading a million timestamp texts costs a browser more than the rest.
    std::string times;
    times.reserve((count - from) * 12);
    char number[24];
    for (std::size_t i = from; i < count; ++i) {
        if (i != from) times += ", ";
        const auto end = std::to_chars(number, number + sizeof number, time_[i].seconds).ptr;
        times.append(number, end);
    }
    reply.add_static(series_parts[4]);
    reply.add_owned(std::move(times));
    reply.add_static(series_parts[5]);
    return reply;
}

std::string sensor_store::sensor_output_tail_reply(std::size_t chars) const {
    std::string tail;
    std::size_t start = 0;
    std::size_t end = 0;
    {
        std::lock_guard lock(mutex_);
        end = log_chars_;
        start = end > chars ? end - chars : 0;
        // Only the entries that reach into the tail are touched, newest first.
        std::size_t entries_end = end;
        auto first = log_.size();
        while (first > 0 && entries_end > start) {
            --first;
            entries_end -= log_[first].size();
        }
        reserve_reply(tail, end - start);
        for (std::size_t i = first; i < log_.size(); ++i) {
            const auto& entry = log_[i];
            const std::size_t skip = start > entries_end ? start - entries_end : 0;
            tail.append(entry, std::min(skip, entry.size()));
            entries_end += entry.size();
        }
    }
    // Never begin inside a UTF-8 character.
    std::size_t lead = 0;
    while (lead < tail.size() && (static_cast<unsigned char>(tail[lead]) & 0xC0) == 0x80) ++lead;
    std::string body = "{\"start\": " + std::to_string(start + lead) +
                       ", \"end\": " + std::to_string(end) + ", \"text\": ";
    reserve_reply(body, body.size() + tail.size() + tail.size() / 8 + 2);
    append_json_string(body, std::string_view(tail).substr(lead));
    body += "}";
    return body;
}

}  // namespace qel
