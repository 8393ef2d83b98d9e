/*
 * Takes in drained output, parsed sentences, link changes and user requests, and turns them into
 * log entries, records, events and alarms behind one mutex. Public methods take the lock and hand
 * over to the `_locked` helpers, which expect it to be held; the mutex is not recursive, so code
 * holding it must not call a public method that locks. A record passes through `apply`, which
 * compares it with the one before, stores it, updates the status, tells the sinks and then judges
 * the alarms. Log entries and records carry absolute numbers, so a deque index is that number less
 * the first held one. Older parts are dropped once archived, and the few methods that look further
 * back read the archive after releasing the lock.
 */
#include "store/sensor_store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/actor.hpp"
#include "base/json_text.hpp"
#include "base/refusal.hpp"
#include "store/parser.hpp"
#include "store/sensor_log.hpp"
#include "store/summary.hpp"

namespace qel {
namespace {

// `"No Data Reported"` as a JSON text, sent as a JSON string.
constexpr std::string_view no_data_reply = R"("\"No Data Reported\"")";

}  // namespace

// Only the pointer is kept, so the sink must outlive its stay in the list. Sinks are told in the
// order they were added.
void sensor_store::add_sink(store_sink& sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(&sink);
}

void sensor_store::remove_sink(store_sink& sink) {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, &sink);
}

// The list is copied so that no lock is held while a sink does slow work; records can still arrive
// meanwhile. A refusal thrown by one sink ends the loop and goes to the caller.
void sensor_store::sync() const {
    std::vector<store_sink*> sinks;
    {
        std::lock_guard lock(mutex_);
        sinks = sinks_;
    }
    for (auto* sink : sinks) sink->sync();
}

// Moves a place in the joined log past `text`. `held` carries the bytes of a character cut at the
// end of the previous text, so they are joined with this one before escaping. `at` counts raw
// bytes, `esc` the bytes of the JSON form. If `text` is two plain letters and the first byte of a
// two-byte character, `at` grows by 3, `esc` by 2, and one byte stays held.
output_place follow_output(output_place place, std::string& held, std::string_view text) {
    held += text;
    std::string escaped;
    const std::size_t done = append_json_chars(escaped, held, true);
    // What was escaped is removed; only the unfinished character is left for the next call.
    held.erase(0, done);
    return {place.at + text.size(), place.esc + escaped.size(),
            static_cast<std::uint32_t>(held.size())};
}

void sensor_store::set_archive(store_archive& archive) {
    std::lock_guard lock(mutex_);
    archive_ = &archive;
}

store_archive* sensor_store::archive() const {
    std::lock_guard lock(mutex_);
    return archive_;
}

// Both arguments are absolute counts, not numbers of newly written items, so they replace the old
// values.
void sensor_store::archived(std::size_t records, std::size_t entries) {
    std::lock_guard lock(mutex_);
    records_archived_ = records;
    log_archived_ = entries;
    trim_locked();
}

// Only what the archive holds leaves memory, and never the kept tail.
void sensor_store::trim_locked() {
    if (!archive_) return;
    const std::size_t records = records_locked();
    // The smaller of two bounds wins: what the archive holds, and what lies before the kept tail.
    // With 20,000 records and 18,000 archived, the tail starts at 20,000 - 16,384 = 3,616, so
    // records 0 to 3,615 go. With fewer records than the tail the bound is 0, which also keeps the
    // unsigned subtraction from wrapping.
    const std::size_t record_end =
        std::min(records_archived_, records > kept_records ? records - kept_records : 0);
    while (series_first_ < record_end) {
        series_.pop_front();
        ++series_first_;
    }
    for (int level = 0; level < held_levels_from; ++level) {
        // The division rounds down, so a block that still covers a held record stays. Levels from
        // `held_levels_from` up are not touched here.
        const std::size_t end = series_first_ / summary::block_size(level);
        while (blocks_first_[level] < end && !blocks_[level].empty()) {
            blocks_[level].pop_front();
            ++blocks_first_[level];
        }
    }
    const std::size_t entries = log_first_ + log_.size();
    const std::size_t entry_end =
        std::min(log_archived_, entries > kept_entries ? entries - kept_entries : 0);
    while (log_first_ < entry_end) {
        log_.pop_front();
        ++log_first_;
    }
}

// Adds an entry without trimming: the log shrinks at the next record or the next call of
// `archived`.
void sensor_store::append_log_locked(std::string text) {
    // An entry's place is where it begins, so it is taken before `log_end_` moves on. The text
    // must also be measured before it is moved into the deque.
    const output_place place = log_end_;
    log_end_ = follow_output(log_end_, output_held_, text);
    log_.push_back({std::move(text), place});
}

void sensor_store::append_log(std::string text) {
    std::lock_guard lock(mutex_);
    append_log_locked(std::move(text));
}

void sensor_store::output_drained(std::string chunk) {
    // The words and the time are worked out before locking, to hold the lock briefly.
    const sensor_words said = read_sensor_words(chunk);
    const local_time now = now_local();
    std::lock_guard lock(mutex_);
    counters_.bytes_read += chunk.size();
    last_output_ = now;
    // Clearing the flag makes this event happen once per unanswered connect; later chunks pass by.
    if (link_.answer_awaited && link_.open_port) {
        // The connect said "no answer yet": the run says when the sensor did answer.
        add_event_locked("connect", "The sensor answered on " + *link_.open_port);
        link_.answer_awaited = false;
    }
    link_.sensor_answered = true;
    learn_scan_locked(said, now);
    // Comes last because it moves `chunk` away, after its size has been counted.
    append_log_locked(std::move(chunk));
}

// Only what the text mentioned is changed; a chunk with no such words leaves the scan, interval
// and report time as they were.
void sensor_store::learn_scan_locked(const sensor_words& said, local_time now) {
    if (said.report) report_at_ = now;
    if (said.interval) interval_ = said.interval;
    if (said.scan) set_scan_locked(*said.scan, said.from_report ? "report" : "answer", now);
}

void sensor_store::set_scan_locked(std::string state, std::string source, local_time now) {
    // Compared before the state is overwritten. The wait for a record restarts only on a real
    // change, so a sensor that keeps repeating that it is scanning does not put off the "no
    // record" alarm.
    if (state != scan_.state) quiet_from_ = now;
    // Leaving the scan ends the wait, so a standing "no record" alarm is cleared here. While
    // scanning, the kind is left alone, and `scan_commanded` sets it after this call.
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

// Every command other than "start" counts as the end of the scan. `resume_.kind` then keeps the
// last started kind; only its `scanning` flag drops.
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
    // The counter moves only when the facts differ, so a repeated command does not look like news
    // to a sink comparing counts.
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
    // A baud rate that was never set is remembered as 0.
    resume_.baud = link_.baud_rate.value_or(0);
    if (resume_ != before) ++resume_changes_;
}

void sensor_store::disconnected() {
    std::lock_guard lock(mutex_);
    // A second disconnect changes nothing and does not move the counter.
    if (!resume_.connected) return;
    resume_.connected = false;
    ++resume_changes_;
}

resume_facts sensor_store::resume() const {
    std::lock_guard lock(mutex_);
    return resume_;
}

// The board already holds all the changes when this runs, so with several in one batch each sink
// call gets the same final list of active alarms. Sinks are told even when the event itself is
// dropped for lack of room.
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
    // The refusal comes before the event, so a failed acknowledgement leaves no trace in the run.
    if (!board_.acknowledge(quantity, kind)) {
        throw refusal(refusal_kind::not_found, "no such alarm is active");
    }
    add_event_locked("alarm", fmt::format("Alarm acknowledged: {} {}", quantity, kind));
}

void sensor_store::check_quiet(local_time now) {
    std::lock_guard lock(mutex_);
    // All three are needed: a running scan, an open link and a moment from which to count.
    if (scan_.state != "scanning" || !link_.open_port || !quiet_from_) return;
    const std::int64_t interval = interval_.value_or(1);
    // An unknown interval counts as one second. The floor keeps short intervals from raising the
    // alarm after a brief pause.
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

// Searches the held entries under the lock, newest first, and turns to the archive only if none
// matches and the caller asked for older ones. With `from` 0, 500 entries dropped and 4,096 held,
// it looks through 500 to 4,595 in memory, then has the archive search from 0 up to 500, and
// `from` becomes 4,596.
std::optional<std::string> sensor_store::latest_output_with_since(std::string_view text,
                                                                  std::size_t& from) const {
    const std::size_t asked = from;
    store_archive* archive = nullptr;
    std::size_t held_from = 0;
    {
        std::lock_guard lock(mutex_);
        const std::size_t end = log_first_ + log_.size();
        // Moved forward whether or not anything is found, so the next call sees only newer
        // entries; the old value lives on in `asked`.
        from = end;
        held_from = log_first_;
        if (const auto at = find_most_recent_occurrence(
                log_, text, std::max(asked, log_first_) - log_first_,
                [](const output_entry& e) -> const std::string& { return e.text; })) {
            return log_[*at].text;
        }
        if (asked < log_first_) archive = archive_;
    }
    // Older than the kept tail: the file's entries are searched, newest first.
    if (!archive) return std::nullopt;
    // Runs without the lock, since reading the archive could hold up incoming records. `held_from`
    // was taken under the same lock as the memory search, so the two ranges meet without a gap.
    return archive->latest_output_with(text, asked, held_from);
}

void sensor_store::append_record_locked(const record& r) {
    series_.push_back(r);
    // One record can complete blocks on several levels at once; each goes to the deque of its own
    // level.
    for (auto& done : summary_.push(r)) blocks_[done.level].push_back(done.summary);
    trim_locked();
}

// A health event for each code that differs from the last record's; the event sits at the index
// of the record that brought the change. The first record of a run changes nothing.
void sensor_store::note_code_changes_locked(const record_codes& codes) {
    // Both codes are compared, so one record can add two health events. Without earlier codes
    // there is nothing to compare with.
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

// The order matters: the gap and the code changes are judged against the previous record, so they
// come before the new one is appended, and the status is settled before the sinks see it. The
// alarms come last, so a sink hears of a record before the alarm it caused.
void sensor_store::apply(const sentence_reading& reading) {
    const auto health_text = transducer_health_text(reading.codes.transducer_health);
    const auto diagnostics_text = sensor_diagnostics_text(reading.codes.sensor_diagnostics);
    const local_time received = now_local();
    std::lock_guard lock(mutex_);
    int marks = 0;
    // `series_.back()` is still the previous record here. Both times are the sensor's own clock,
    // while `received` is the computer's.
    if (!series_.empty() &&
        after_gap(series_.back().time, reading.values.time, interval_.value_or(1))) {
        marks |= record_marks::gap;
    }
    if (crosses_limits(reading.values, alarms_)) marks |= record_marks::alarm;
    // Called before the append so that the event gets the new record's index: with 5 records
    // stored, the event says 5, which is the position this record is about to take.
    note_code_changes_locked(reading.codes);
    append_record_locked(reading.values);
    last_record_ = received;
    // Restarts the wait that `check_quiet` measures.
    quiet_from_ = received;
    ++counters_.records_stored;
    // A code without a known text leaves the text empty, but the code itself is still kept.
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
        // The record stays stored, so such a sentence counts both in `records_stored` and in
        // `failed_sentences`.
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
    for (auto* sink : sinks_) sink->record_added(reading.values, status_, reading.codes, marks);
    auto changes = board_.judge(reading.values, alarms_, received);
    // Any stored record ends the "no record" alarm, whatever its readings are.
    if (auto c = board_.set_sensor_alarm(alarm_kinds::no_record, false, "Records arrive again",
                                         received)) {
        changes.push_back(std::move(*c));
    }
    tell_alarm_changes_locked(std::move(changes));
}

// No record is stored and `quiet_from_` stays, so a sensor sending only unreadable sentences still
// runs into the "no record" alarm.
void sensor_store::apply_refused() {
    std::lock_guard lock(mutex_);
    append_log_locked(std::string(parse_failure_note));
    ++counters_.failed_sentences;
}

// Clears what belongs to one run. The limits, units, due periods, `standing_` and `next_check_id_`
// stay, because they reach across runs.
void sensor_store::clear_series_locked() {
    series_ = {};
    series_first_ = 0;
    // Must fall with `series_first_`: an old count would let `trim_locked` drop records of the new
    // run that the archive does not hold yet.
    records_archived_ = 0;
    summary_ = {};
    blocks_ = {};
    blocks_first_ = {};
    status_ = {};
    last_record_.reset();
    last_codes_.reset();
    events_ = {};
    events_dropped_ = false;
    checks_ = {};
}

// Entry numbers start again at 0, so the place and the held bytes must be reset with them.
void sensor_store::clear_log_locked() {
    log_.clear();
    log_first_ = 0;
    log_archived_ = 0;
    log_end_ = {};
    output_held_.clear();
}

std::size_t sensor_store::record_count() const {
    std::lock_guard lock(mutex_);
    return records_locked();
}

std::optional<sensor_event> sensor_store::add_event_locked(std::string kind, std::string text,
                                                           std::optional<std::size_t> record) {
    if (events_.size() >= max_events_per_run) {
        // The flag limits the warning to one per run; `clear_series_locked` resets it.
        if (!events_dropped_) {
            spdlog::warn("This run holds {} events: later ones are not kept", max_events_per_run);
            events_dropped_ = true;
        }
        return std::nullopt;
    }
    // Events are only appended within a run, so the id is the index plus one. Without a given
    // record the event sits at the end of the series: with 3 records it gets 3, the position of
    // the next one.
    sensor_event event{static_cast<std::int64_t>(events_.size() + 1),
                       now_local(),
                       record.value_or(records_locked()),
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

sensor_event sensor_store::add_note(std::string text, std::optional<std::size_t> record,
                                    std::optional<std::int64_t> time) {
    // The three look-ups here each take the lock themselves, so they must run before this method
    // locks.
    std::size_t count = record_count();
    // Equal to the count is allowed and means the series' end. With 3 records, 0 to 3 are
    // accepted, and a note at 3 keeps the current time since no record is there yet.
    if (record && *record > count) {
        throw refusal(refusal_kind::invalid,
                      "record must be between 0 and " + std::to_string(count));
    }
    // A given time wins over a given record.
    if (time) record = position_at_or_before(*time);
    // A note about a record is listed at that record's time, as the chart places it.
    std::optional<local_time> at;
    if (record && *record < count) at = record_time(*record);
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the append, which is what makes dereferencing the result
    // below valid.
    if (events_.size() >= max_events_per_run) {
        throw refusal(refusal_kind::conflict, "too many events in this run");
    }
    auto event = *add_event_locked("note", std::move(text), record);
    // Changes both the stored event and the copy that is returned.
    if (at) event.time = events_.back().time = *at;
    return event;
}

// Looks in memory first. The run id is copied under the lock, so the archive is asked about the
// run that was current at that moment.
local_time sensor_store::record_time(std::size_t position) const {
    std::int64_t run = 0;
    store_archive* archive = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (position >= series_first_ && position < records_locked()) {
            return series_[position - series_first_].time;
        }
        run = run_;
        archive = archive_;
    }
    if (archive) {
        const auto times = archive->field(run, 4, position, position + 1);
        if (!times.empty()) return local_time{static_cast<std::int64_t>(times.front())};
    }
    throw refusal(refusal_kind::not_found, "no record " + std::to_string(position));
}

std::size_t sensor_store::position_at_or_before(std::int64_t time) const {
    std::size_t low = 0;  // the answer lies in [low, high)
    std::size_t high = 0;
    std::int64_t run = 0;
    store_archive* archive = nullptr;
    {
        std::lock_guard lock(mutex_);
        const std::size_t count = records_locked();
        auto refuse = [](const std::string& why) {
            throw refusal(refusal_kind::invalid, why, "time");
        };
        if (count == 0 || series_.empty()) refuse("the run holds no record to place it at");
        // Both searches below halve the range, which only works when times never fall.
        if (!summary_.total().ordered) {
            refuse("the sensor's clock went back in this run: place the note by record");
        }
        if (time > series_.back().time.seconds) refuse("the time is in the future");
        if (time >= series_.front().time.seconds || series_first_ == 0) {
            if (time < series_.front().time.seconds) {
                refuse("the time is before the run's first record");
            }
            // Finds the first record later than `time` and steps back one, so among equal times
            // the last is chosen. With held times 100, 105, 110 from position 40, time 107 stops
            // at index 2 and gives 40 + 2 - 1 = 41. The checks above ensure the first held time is
            // not later, so the step back cannot go below the start.
            const auto after = std::upper_bound(
                series_.begin(), series_.end(), time,
                [](std::int64_t t, const record& r) { return t < r.time.seconds; });
            return series_first_ + static_cast<std::size_t>(after - series_.begin()) - 1;
        }
        // The first held record is later than `time`, so its position is a valid upper end for the
        // search.
        high = series_first_;
        run = run_;
        archive = archive_;
    }
    // Older than the held tail: halving over the archive's times.
    auto time_at = [&](std::size_t p) {
        const auto t = archive->field(run, 4, p, p + 1);
        return t.empty() ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(t.front());
    };
    if (time < time_at(0)) {
        throw refusal(refusal_kind::invalid, "the time is before the run's first record", "time");
    }
    // `low` is at or before `time` and `high` is after it, on every turn. If the answer is 5 and
    // `high` is 8, the middles are 4, 6 and 5, leaving `low` at 5 and `high` at 6.
    while (high - low > 1) {
        const std::size_t mid = low + (high - low) / 2;
        if (time_at(mid) <= time) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return low;
}

event_page sensor_store::events_since(std::size_t since) const {
    std::lock_guard lock(mutex_);
    // `next` is the full length even when `since` lies past the end, where the page is empty.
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
    // Counts every call, including one that sets the same limits again.
    ++alarm_changes_;
    // Who set them is said in the run, as for every other setting.
    std::string text = "Alarm limits of " + quantity + ": ";
    if (!limits.low && !limits.high) text += "none";
    if (limits.low) text += fmt::format("low {}", *limits.low);
    // The comma appears only after a low limit. Low 7.5 and high 8.5 for pH read "Alarm limits of
    // pH: low 7.5, high 8.5".
    if (limits.high) text += fmt::format("{}high {}", limits.low ? ", " : "", *limits.high);
    add_event_locked("alarm", std::move(text));
    // The board is asked at once, so alarms can change without waiting for the next record.
    tell_alarm_changes_locked(board_.limits_set(quantity, limits, now_local()));
}

std::map<std::string, alarm_limits> sensor_store::alarm_limits_now() const {
    std::lock_guard lock(mutex_);
    return alarms_;
}

run_units sensor_store::units() const {
    std::lock_guard lock(mutex_);
    return units_;
}

run_units sensor_store::set_units(const run_units& units) {
    std::lock_guard lock(mutex_);
    // No text means nothing differs, and then neither the counter nor the events change.
    if (auto text = units_change_text(units_, units)) {
        units_ = units;
        ++units_changes_;
        add_event_locked("units", std::move(*text));
    }
    return units_;
}

run_details sensor_store::details() const {
    std::lock_guard lock(mutex_);
    return details_;
}

void sensor_store::details_stored(const run_details& details) {
    std::lock_guard lock(mutex_);
    details_ = details;
}

// Everything that can be refused is tested before the id is taken and the stores are changed, so a
// refused check leaves nothing behind. `asked.quantity` indexes `standing_` and must be below
// `quantities`.
calibration_check sensor_store::add_check(const check_request& asked) {
    const local_time now = now_local();
    std::lock_guard lock(mutex_);
    calibration_check c;
    c.quantity = asked.quantity;
    c.standard = asked.standard;
    c.tolerance = asked.tolerance;
    c.time = asked.time.value_or(now);
    if (c.time.seconds > now.seconds) {
        throw refusal(refusal_kind::invalid, "the time is in the future", "time");
    }
    // An empty series gives the same "no value" as a record without this reading, so one NaN test
    // covers both.
    const double latest = series_.empty()
                              ? summary::no_value
                              : summary::reading(series_.back(), static_cast<int>(c.quantity));
    if (asked.reading) {
        c.reading = *asked.reading;
    } else if (!std::isnan(latest)) {
        c.reading = latest;
    } else {
        throw refusal(refusal_kind::invalid, "there is no reading to take: type it", "reading");
    }
    c.temperature = asked.temperature;
    // The latest record fills in a missing temperature; if it has none either, the field stays
    // empty.
    if (!c.temperature && !series_.empty() && !std::isnan(series_.back().temperature)) {
        c.temperature = series_.back().temperature;
    }
    c.operator_name = asked.operator_name;
    c.note = asked.note;
    c.passed = check_passes(c.standard, c.reading, c.tolerance);
    c.id = next_check_id_++;
    c.run = run_;
    c.record = records_locked();
    checks_.push_back(c);
    standing_[c.quantity].add(c.time, c.passed);
    add_event_locked("calibration", check_text(c));
    // Judged at once, so a check can clear its due alarm without waiting for the periodic call.
    judge_calibration_locked(now);
    return c;
}

std::vector<calibration_check> sensor_store::checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

calibration_due sensor_store::due() const {
    std::lock_guard lock(mutex_);
    return due_;
}

void sensor_store::set_due(const calibration_due& due) {
    const local_time now = now_local();
    std::lock_guard lock(mutex_);
    // Setting the same periods again adds no event and does not move the counter.
    if (due == due_) return;
    std::string text;
    for (std::size_t q = 0; q < quantities; ++q) {
        // Only quantities that changed are named, which is why the text is built before `due_` is
        // overwritten. For example: "pH check due every 7 days, Temperature not checked".
        if (due.days[q] == due_.days[q]) continue;
        if (!text.empty()) text += ", ";
        text += due.days[q]
                    ? fmt::format("{} check due every {} days", quantity_names[q], *due.days[q])
                    : fmt::format("{} not checked", quantity_names[q]);
    }
    due_ = due;
    ++due_changes_;
    add_event_locked("calibration", "Calibration: " + text);
    judge_calibration_locked(now);
}

std::array<std::optional<due_state>, quantities> sensor_store::due_now(local_time now) const {
    std::lock_guard lock(mutex_);
    std::array<std::optional<due_state>, quantities> all;
    for (std::size_t q = 0; q < quantities; ++q) {
        if (due_.days[q]) all[q] = due_of(standing_[q], *due_.days[q], now);
    }
    return all;
}

void sensor_store::check_calibration(local_time now) {
    std::lock_guard lock(mutex_);
    judge_calibration_locked(now);
}

// Goes through every quantity, gathers the changes the board reports and tells them together at
// the end. A quantity without a period has its condition switched off, so removing the period also
// ends the alarm.
void sensor_store::judge_calibration_locked(local_time now) {
    std::vector<alarm_change> changes;
    for (std::size_t q = 0; q < quantities; ++q) {
        const std::string name(quantity_names[q]);
        std::optional<alarm_change> c;
        if (!due_.days[q]) {
            c = board_.set_condition(name, alarm_kinds::calibration_due, false,
                                     name + " is not checked any more", now);
        } else {
            const due_state state = due_of(standing_[q], *due_.days[q], now);
            c = board_.set_condition(
                name, alarm_kinds::calibration_due, state.overdue,
                state.overdue ? due_alarm_text(q, state, standing_[q])
                              : fmt::format("{} check passed: next due {}", name,
                                            state.due ? format_timestamp(*state.due) : "later"),
                now);
        }
        if (c) changes.push_back(std::move(*c));
    }
    tell_alarm_changes_locked(std::move(changes));
}

// Checks of all runs count towards the due date, but only the current run's are listed.
void sensor_store::restorer::check(calibration_check check, bool current_run) {
    s_.standing_[check.quantity].add(check.time, check.passed);
    // Keeps new ids above all restored ones, in whatever order they come: after 7 and then 3, the
    // next id is 8.
    s_.next_check_id_ = std::max(s_.next_check_id_, check.id + 1);
    if (current_run) s_.checks_.push_back(std::move(check));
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
    // The time the link was closed does not count as silence from the sensor.
    quiet_from_ = now;
    if (auto c = board_.set_sensor_alarm(alarm_kinds::link_lost, false,
                                         "The link is open again on " + port, now)) {
        tell_alarm_changes_locked({std::move(*c)});
    }
}

void sensor_store::link_closed(bool lost) {
    const local_time now = now_local();
    std::lock_guard lock(mutex_);
    // Read before `open_port` is reset, because the event and the alarm text name the port.
    const std::string port = link_.open_port.value_or(link_.asked_port);
    const bool was_open = link_.open_port.has_value();
    link_.open_port.reset();
    link_.lost = lost;
    link_.reader_running = false;
    // A replaced link, or a failure when none was open, adds no event, so repeated failed attempts
    // do not fill the run.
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

// Must come before `connected_unanswered`, because it clears the flags that method reads and sets.
void sensor_store::connected() {
    std::lock_guard lock(mutex_);
    append_log_locked("Connected!");
    link_.connected_at = now_local();
    link_.sensor_answered = false;
    link_.answer_awaited = false;
}

void sensor_store::connected_unanswered(const std::string& text) {
    std::lock_guard lock(mutex_);
    // If output arrived in the meantime, the sensor has already answered and no later event is
    // awaited.
    link_.answer_awaited = !link_.sensor_answered;
    add_event_locked("connect", text);
}

std::string sensor_store::asked_port() const {
    std::lock_guard lock(mutex_);
    return link_.asked_port;
}

// Copied under a single lock, so the fields agree with each other, such as the latest record with
// the count.
store_snapshot sensor_store::snapshot() const {
    std::lock_guard lock(mutex_);
    store_snapshot s;
    if (!series_.empty()) s.latest = series_.back();
    s.records = records_locked();
    s.status = status_;
    s.counters = counters_;
    s.link = link_;
    s.last_record = last_record_;
    s.last_output = last_output_;
    s.scan = scan_;
    s.interval = interval_;
    s.alarms = board_.active();
    s.report_at = report_at_;
    s.run = run_;
    s.units = units_;
    s.details = details_;
    return s;
}

// The lock is held throughout `fill`, which must therefore work through the restorer and not call
// the store's own locking methods.
void sensor_store::restore(const std::function<void(restorer&)>& fill) {
    std::lock_guard lock(mutex_);
    restorer r(*this);
    fill(r);
    // What was handed over is what the archive holds.
    records_archived_ = records_locked();
    log_archived_ = log_first_ + log_.size();
}

// Must be called before the first `output`, since each entry's place continues from the place and
// held bytes set here.
void sensor_store::restorer::output_from(std::size_t first_entry, output_place place,
                                         std::string held) {
    s_.log_first_ = first_entry;
    s_.log_archived_ = first_entry;
    s_.log_end_ = place;
    s_.output_held_ = std::move(held);
}

void sensor_store::restorer::series_from(
    std::int64_t run, std::size_t first_record, summary::builder summary,
    std::array<std::vector<summary::block>, summary::level_count> held_blocks,
    const std::array<std::size_t, summary::level_count>& first_blocks) {
    s_.run_ = run;
    s_.series_first_ = first_record;
    // Equal to the first held position, so the trimming that runs with each `add_record` drops no
    // records while the store is being filled.
    s_.records_archived_ = first_record;
    s_.summary_ = std::move(summary);
    for (int level = 0; level < summary::level_count; ++level) {
        s_.blocks_[level].assign(held_blocks[level].begin(), held_blocks[level].end());
        s_.blocks_first_[level] = first_blocks[level];
    }
}

// Keeps the stored time and account, unlike `add_event_locked`, which takes the current ones. Ids
// are given afresh from the position, so events must come oldest first.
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
    // Trimming leaves the kept tail, so a non-empty deque means that the run holds records.
    if (!series_.empty()) add_event_locked("service", "Service started");
}

void sensor_store::service_stopping() {
    std::lock_guard lock(mutex_);
    if (!series_.empty()) add_event_locked("service", "Service stopping");
}

void sensor_store::new_run(const std::function<next_run(const store_view&)>& close_run) {
    std::lock_guard lock(mutex_);
    // Runs before anything is cleared, so an exception leaves the old run whole. The view refers
    // to the live store, and the returned `next_run` owns its own strings.
    next_run next = close_run(store_view(*this));
    clear_series_locked();
    run_ = next.id;
    details_ = std::move(next.details);
    // Added after the clearing, so it is event 1 of the new run, at record 0.
    add_event_locked("run", std::move(next.event_text));
}

// The run id, counters, link facts and settings stay as they are.
void sensor_store::forget_everything() {
    std::lock_guard lock(mutex_);
    clear_log_locked();
    clear_series_locked();
    last_output_.reset();
}

std::size_t store_view::output_entries() const { return s_.log_first_ + s_.log_.size(); }
std::size_t store_view::first_output_entry() const { return s_.log_first_; }
// `i` is an absolute number: with 500 entries dropped, entry 503 is at index 3. One already
// dropped wraps to a huge index, and `at` throws `std::out_of_range`, as it does past the end. The
// reference holds only while the lock does.
const std::string& store_view::output_entry(std::size_t i) const {
    return s_.log_.at(i - s_.log_first_).text;
}
const output_place& store_view::output_place_of(std::size_t i) const {
    return s_.log_.at(i - s_.log_first_).place;
}
std::size_t store_view::records() const { return s_.records_locked(); }
std::size_t store_view::first_record() const { return s_.series_first_; }
std::size_t store_view::archived_records() const { return s_.records_archived_; }
// Returned by value, so the record may be kept after the view is gone, unlike the references the
// view hands out.
record store_view::record_at(std::size_t i) const { return s_.series_.at(i - s_.series_first_); }
// Counts the complete blocks since the run began, dropped ones included, so it is one past the
// last valid index for `block_at`.
std::size_t store_view::blocks(int level) const {
    return s_.blocks_first_[level] + s_.blocks_[level].size();
}
std::size_t store_view::first_block(int level) const { return s_.blocks_first_[level]; }
const summary::block& store_view::block_at(int level, std::size_t index) const {
    return s_.blocks_[level].at(index - s_.blocks_first_[level]);
}
const summary::block& store_view::summary_top() const { return s_.summary_.top(); }
const std::vector<sensor_event>& store_view::events() const { return s_.events_; }
const std::map<std::string, alarm_limits>& store_view::alarms() const { return s_.alarms_; }
const resume_facts& store_view::resume() const { return s_.resume_; }
std::uint64_t store_view::resume_changes() const { return s_.resume_changes_; }
std::uint64_t store_view::alarm_changes() const { return s_.alarm_changes_; }
const run_units& store_view::units() const { return s_.units_; }
std::uint64_t store_view::units_changes() const { return s_.units_changes_; }
const std::vector<calibration_check>& store_view::checks() const { return s_.checks_; }
const calibration_due& store_view::due() const { return s_.due_; }
std::uint64_t store_view::due_changes() const { return s_.due_changes_; }
const sensor_status& store_view::status() const { return s_.status_; }
std::optional<local_time> store_view::last_record() const { return s_.last_record_; }
std::optional<local_time> store_view::last_output() const { return s_.last_output_; }

}  // namespace qel
