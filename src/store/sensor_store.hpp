#pragma once
// The one store of what the service knows about the sensor: the sensor log, the series, the
// status, the run's events, the alarm limits and the facts of the link. Lives for the whole
// process; thread safe. Callers change it through verbs and read it through replies, a
// snapshot or a view; those who keep what it gathers (the history file, MQTT) are sinks that it
// tells of each record. With an archive (the history file) it holds only the newest records and
// log entries in memory and reads the rest from the archive as a reply needs them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/growing_text.hpp"
#include "base/task_pool.hpp"
#include "base/timestamp.hpp"
#include "store/alarms.hpp"
#include "store/archive.hpp"
#include "store/lab_book.hpp"
#include "store/records.hpp"
#include "store/summary.hpp"

namespace qel {

class sensor_store;
struct sensor_words;

// Told of the store's changes. `record_added` is called with the store's lock held: a sink only
// takes note (queues a copy), never waits and never calls the store back.
class store_sink {
  public:
    virtual ~store_sink() = default;
    // `marks`: what the store judged of it (record_marks: an alarm limit crossed, after a gap).
    virtual void record_added(const record& r, const sensor_status& status,
                              const record_codes& codes, int marks) = 0;
    // An alarm was raised or cleared; `active` is every alarm active now. Called with the lock
    // held, like record_added.
    virtual void alarm_changed(const alarm_change& /*change*/,
                               const std::vector<alarm_state>& /*active*/) {}
    // Makes durable what the sink keeps, before a reply says it is stored. Throws a refusal
    // (failed) when it cannot.
    virtual void sync() {}
};

// Read access to the store while its lock is held (see sensor_store::read). Valid only inside
// the call that hands it out.
// Entries and records are numbered from the first ever (entries) and the run's first (records);
// only those from first_output_entry() and first_record() on are held.
class store_view {
  public:
    explicit store_view(const sensor_store& store) : s_(store) {}
    std::size_t output_entries() const;
    std::size_t first_output_entry() const;
    const std::string& output_entry(std::size_t i) const;
    const output_place& output_place_of(std::size_t i) const;
    std::size_t records() const;
    std::size_t first_record() const;
    // Records of the run the archive holds.
    std::size_t archived_records() const;
    record record_at(std::size_t i) const;
    // The run's complete summary blocks of `level`, held from first_block(level) on.
    std::size_t blocks(int level) const;
    std::size_t first_block(int level) const;
    const summary::block& block_at(int level, std::size_t index) const;
    // The highest level's complete blocks, combined.
    const summary::block& summary_top() const;
    const std::vector<sensor_event>& events() const;
    const std::map<std::string, alarm_limits>& alarms() const;
    std::uint64_t alarm_changes() const;  // counts the sets, so a sink can tell what is new
    const sensor_status& status() const;
    std::optional<local_time> last_record() const;  // computer's time of the last record
    std::optional<local_time> last_output() const;  // computer's time of the last drained chunk
    const resume_facts& resume() const;
    std::uint64_t resume_changes() const;  // counts the changes, as alarm_changes does
    const run_units& units() const;
    std::uint64_t units_changes() const;
    // The current run's calibration checks, oldest first.
    const std::vector<calibration_check>& checks() const;
    const calibration_due& due() const;
    std::uint64_t due_changes() const;

  private:
    const sensor_store& s_;
};

// What /health, /metrics and MQTT's status need, copied at one moment.
struct store_snapshot {
    std::optional<record> latest;
    std::size_t records = 0;
    sensor_status status;
    sensor_counters counters;
    link_facts link;
    std::optional<local_time> last_record;
    std::optional<local_time> last_output;
    scan_facts scan;
    std::optional<int> interval;          // seconds, as the sensor last said or was told
    std::vector<alarm_state> alarms;      // the active ones
    std::optional<local_time> report_at;  // computer's time of the latest version report
    std::int64_t run = 0;                 // the current run, its units and metadata
    run_units units;
    run_details details;
};

// The events from index `since` on, and the list's length, for a client to go on from.
struct event_page {
    std::size_t next = 0;
    std::vector<sensor_event> events;
};

// A reply made part by part as it is sent, never held whole.
struct made_body {
    using maker = std::function<std::string()>;  // the next part, empty at the end
    std::optional<std::size_t> size;             // when known before it is made
    maker next;
    // Where it can be made from the middle: a maker whose first part begins at `start`, at or
    // before `offset`.
    std::function<maker(std::size_t offset, std::size_t& start)> seek;
    bool at_once = false;  // small and made already: sent as one text
    // The whole of it at once (tests, small replies).
    std::string joined() const;
};

class sensor_store {
  public:
    sensor_store() = default;
    sensor_store(const sensor_store&) = delete;
    sensor_store& operator=(const sensor_store&) = delete;

    // Records and entries the store keeps at least when it has an archive: the quick replies,
    // the page's polls and the parser's look back find them without the file.
    static constexpr std::size_t kept_records = 16'384;
    static constexpr std::size_t kept_entries = 4'096;
    // Summary levels whose complete blocks stay in memory for the run's life (a year at one
    // record a second: 512 blocks); the lower ones only until the archive holds them.
    static constexpr int held_levels_from = 3;

    // The archive is set once, before anything reaches the store, and lives as long as it.
    void set_archive(store_archive& archive);
    // None in memory-only mode.
    store_archive* archive() const;
    // The archive holds the run's records below `records` and the log's entries below
    // `entries`: what is older than the kept tail is dropped from memory.
    void archived(std::size_t records, std::size_t entries);

    // Sinks are added at start, before anything reaches the store, and stay.
    void add_sink(store_sink& sink);
    void remove_sink(store_sink& sink);
    // Asks every sink to make durable what it keeps (outside the lock); throws a refusal when one
    // cannot.
    void sync() const;

    // --- The sensor log
    // An entry of the service's own ("Connected!", the parse-failure note).
    void append_log(std::string text);
    // A chunk drained from the port: an entry, and the sensor has answered.
    void output_drained(std::string chunk);
    // Bytes a command exchange read, besides the drains.
    void bytes_exchanged(std::size_t bytes, bool answered);
    // The text of the latest entry holding `text`, if any.
    std::optional<std::string> latest_output_with(std::string_view text) const;
    // The latest entry at or after `from` holding `text`; `from` becomes the entry count.
    std::optional<std::string> latest_output_with_since(std::string_view text,
                                                        std::size_t& from) const;

    // --- The series
    // A data sentence: its record, status and health events; the failure note where a code was
    // not a whole number.
    void apply(const sentence_reading& reading);
    // A data sentence whose readings are not numbers.
    void apply_refused();

    // --- Events and alarm limits
    // An event at the series' end. Past the run's room it is dropped (one console line per run
    // says so) and nullopt returned.
    std::optional<sensor_event> add_event(std::string kind, std::string text);
    // A user's note at record `record` (default: the series' end), or at the last record at or
    // before `time` (sensor-clock seconds, as the chart's times); a note at a record has that
    // record's time. `text` is checked by the caller. Refused: invalid for a record past the
    // series or a time after the latest record (naming "time"), conflict without room.
    sensor_event add_note(std::string text, std::optional<std::size_t> record = {},
                          std::optional<std::int64_t> time = {});
    event_page events_since(std::size_t since) const;
    // Sets (or, with neither limit, clears) one quantity's limits.
    void set_alarm_limits(const std::string& quantity, alarm_limits limits);
    std::map<std::string, alarm_limits> alarm_limits_now() const;

    // --- What the lab says of the current run: units, metadata, calibration checks
    run_units units() const;
    // Sets the current run's units (an event when any changed) and answers them.
    run_units set_units(const run_units& units);
    run_details details() const;
    // The current run's metadata as the history file now holds it.
    void details_stored(const run_details& details);
    struct check_request {
        std::size_t quantity = 0;
        double standard = 0;
        double tolerance = 0;
        std::optional<double> reading;      // default: the latest record's
        std::optional<double> temperature;  // default: the latest record's
        std::optional<std::string> operator_name;
        std::optional<std::string> note;
        std::optional<local_time> time;  // default: now
    };
    // Records a check of the current run, with its event. Refused (invalid, naming the field)
    // without a reading to take, or for a time in the future.
    calibration_check add_check(const check_request& asked);
    std::vector<calibration_check> checks() const;
    calibration_due due() const;
    void set_due(const calibration_due& due);
    // How each checked quantity stands now; none for those not checked.
    std::array<std::optional<due_state>, quantities> due_now(local_time now) const;
    // Raises or clears each quantity's "calibration due" alarm; called every second or so.
    void check_calibration(local_time now);

    // --- The link, as the driver reports it
    void connect_asked(const std::string& port);
    void set_baud_rate(int baud);
    std::optional<int> baud_rate() const;
    void link_opened(const std::string& port);
    // The link was replaced (`lost` false) or failed (true); its reader stops with it.
    void link_closed(bool lost);
    void reader_running(bool running);
    // A connect completed: a log entry "Connected!", and no answer yet.
    void connected();
    // The connect's event when nothing answered it ("Port ... opened, no answer yet"): the first
    // output after it is an event of its own.
    void connected_unanswered(const std::string& text);
    std::string asked_port() const;

    // --- What the sensor said, and what the service asked of it
    // The answer to the connect's own "version" exchange, which never reaches the log.
    void version_answered(std::string_view answer);
    // A scan command reached the sensor: "start" with its kind, "stop", "shutdown", "reboot".
    void scan_commanded(std::string_view command, std::string_view kind = {});
    void interval_commanded(int seconds);
    scan_facts scan() const;
    // Where to go on after a restart: remembered on every successful connect (`port` by its
    // stable name) and forgotten by a disconnect.
    void connect_succeeded(const std::string& port);
    void disconnected();
    resume_facts resume() const;

    // --- Alarms judged by the service
    std::vector<alarm_state> alarms() const;
    // Refused (not_found) when no such alarm is active. The acknowledgement is an event.
    void acknowledge_alarm(std::string_view quantity, std::string_view kind);
    // The "no record" alarm: raised when a scan runs on an open link and nothing arrived for
    // `quiet_intervals` intervals (at least `min_quiet_seconds`); called every second or so.
    void check_quiet(local_time now);

    // --- Reading
    store_snapshot snapshot() const;
    std::size_t record_count() const;
    // Runs `f(view)` with the lock held; `f` must be quick and must not call the store.
    template <typename F>
    auto read(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(store_view(*this));
    }

    // --- Runs and the history file
    // Fills the empty store from the history file before anything else reaches it: the run's
    // and the log's newest part and where they stand.
    class restorer;
    void restore(const std::function<void(restorer&)>& fill);
    // A restart's gap is explained in the run: an event when the run it goes on holds records.
    void service_started();
    void service_stopping();
    // Runs `close_run(view)` with the lock held, so that no record comes in between; once it
    // returns the new run's id and first event's text, the series, the status and the events
    // start empty. Nothing changes when it throws.
    struct next_run {
        std::int64_t id = 0;
        std::string event_text;
        run_details details;
    };
    void new_run(const std::function<next_run(const store_view&)>& close_run);
    // Forgets the log and the series (a history file that was damaged and set aside).
    void forget_everything();

    // --- Replies (JSON documents) of the routes that read the store
    // Each takes what it needs under the lock, briefly, and is made outside it; the long ones
    // are made part by part as they are sent, from memory and the archive.
    // `since` is a character offset into the joined log; 0 is the whole output, sized and able
    // to start anywhere.
    made_body sensor_output_made(std::size_t since = 0) const;
    std::string sensor_output_reply(std::size_t since = 0) const {
        return sensor_output_made(since).joined();
    }
    std::string latest_data_reply() const;
    // The last `chars` characters of the joined log (fewer when a cut would split a UTF-8
    // character) with where they sit in it: {"start": 1200, "end": 1500, "text": "..."}
    std::string sensor_output_tail_reply(std::size_t chars) const;
    // `since` is a record index; sized.
    made_body chart_data_reply(std::size_t since = 0) const;
    // The series as plain JSON for the page: {"records": 3, "since": 1, "pH": [8.05, NaN], ...,
    // "Time": [1709647629, 1709647634]}. Times are the sensor's clock as seconds from
    // 1970-01-01 00:00:00 of that clock, with no time zone; non-finite readings are the bare
    // words NaN, Infinity and -Infinity.
    made_body chart_series_reply(std::size_t since = 0) const;
    // A chart of the window for `request.width` pixel columns: per column the record count and
    // each quantity's first, last, minimum and maximum with their times, or the window's records
    // when it holds fewer than four per column; and the window's statistics. Read from the
    // summary, never by passing the window's records. Refused (invalid) for a time axis over a
    // run whose clock went back.
    // With `unflagged`, the statistics count only the records whose flags are "ok", read from the
    // archive by a pass over the window (refused, conflict, without one).
    std::string chart_view_reply(const summary::view_request& request,
                                 bool unflagged = false) const;

  private:
    friend class store_view;
    friend class restorer;
    friend class series_reader;
    friend class run_source;
    friend class output_reader;

    void append_log_locked(std::string text);
    void append_record_locked(const record& r);
    std::optional<sensor_event> add_event_locked(std::string kind, std::string text,
                                                 std::optional<std::size_t> record = {});
    void note_code_changes_locked(const record_codes& codes);
    void tell_alarm_changes_locked(std::vector<alarm_change> changes);
    void learn_scan_locked(const sensor_words& said, local_time now);
    void set_scan_locked(std::string state, std::string source, local_time now);
    void clear_series_locked();
    void clear_log_locked();
    void judge_calibration_locked(local_time now);
    // The time of the run's record at `position` (held, or read from the archive outside the
    // lock); the last position at or before `time`. Both take and release the lock.
    local_time record_time(std::size_t position) const;
    std::size_t position_at_or_before(std::int64_t time) const;
    void trim_locked();
    // The run's records, held or not.
    std::size_t records_locked() const { return series_first_ + series_.size(); }

    // Reads ahead for the long replies; its own lock.
    mutable task_pool readers_{reading_threads, reads_waiting};
    static constexpr std::size_t reading_threads = 8;
    static constexpr std::size_t reads_waiting = 16;  // batches of all replies together

    // Guards every member below.
    mutable std::mutex mutex_;

    std::vector<store_sink*> sinks_;

    store_archive* archive_ = nullptr;

    // The sensor log's newest entries (all of them without an archive), each with its place;
    // `log_end_` is the place after the last one and `output_held_` the bytes of a character
    // cut at its end.
    std::deque<output_entry> log_;
    std::size_t log_first_ = 0;  // the index of log_.front()
    std::size_t log_archived_ = 0;
    output_place log_end_;
    std::string output_held_;

    // The run's newest records (all of them without an archive), one per accepted data
    // sentence; `series_first_` is the position of the first held.
    std::int64_t run_ = 0;  // the run's id in the archive
    std::deque<record> series_;
    std::size_t series_first_ = 0;
    std::size_t records_archived_ = 0;
    // The run's summary as records arrive; its complete blocks of each level from
    // `blocks_first_` on (with an archive, the lower levels' older ones are in it).
    summary::builder summary_;
    std::array<std::deque<summary::block>, summary::level_count> blocks_;
    std::array<std::size_t, summary::level_count> blocks_first_{};

    sensor_status status_;
    // The codes of the series' last record, to tell a health change; none before the first.
    std::optional<record_codes> last_codes_;

    // The current run's events, oldest first; `events_dropped_` once one was dropped for room.
    std::vector<sensor_event> events_;
    bool events_dropped_ = false;

    // By quantity ("pH", "Temperature", ...), shared by every browser.
    std::map<std::string, alarm_limits> alarms_;
    std::uint64_t alarm_changes_ = 0;

    link_facts link_;
    scan_facts scan_;
    std::optional<int> interval_;
    std::optional<local_time> report_at_;
    resume_facts resume_;
    std::uint64_t resume_changes_ = 0;
    alarm_board board_;
    run_units units_;
    std::uint64_t units_changes_ = 0;
    run_details details_;
    std::vector<calibration_check> checks_;  // the current run's
    std::int64_t next_check_id_ = 1;
    calibration_due due_;
    std::uint64_t due_changes_ = 0;
    // Of every run's checks, per quantity: the due alarm is judged from them.
    std::array<calibration_standing, quantities> standing_;
    std::optional<local_time> quiet_from_;  // when the current wait for a record began
    std::optional<local_time> last_output_;
    std::optional<local_time> last_record_;
    sensor_counters counters_;
};

// Hands the history file's content to the store, in the file's order.
class sensor_store::restorer {
  public:
    // Where the log stands before the first entry handed over (none: it starts at the first
    // entry ever), with the bytes of a character cut there.
    void output_from(std::size_t first_entry, output_place place, std::string held);
    void output(std::string text) { s_.append_log_locked(std::move(text)); }
    // The run, the records it holds before the first handed over, its summary so far (as it
    // stands after the records handed over) and the complete blocks of the levels held whole
    // in memory (`held_blocks[L]` from index `first_blocks[L]` on).
    void series_from(std::int64_t run, std::size_t first_record, summary::builder summary,
                     std::array<std::vector<summary::block>, summary::level_count> held_blocks,
                     const std::array<std::size_t, summary::level_count>& first_blocks);
    void add_record(const record& r) { s_.append_record_locked(r); }
    // One of the records already in the summary handed over by series_from.
    void held_record(const record& r) { s_.series_.push_back(r); }
    void last_codes(record_codes codes) { s_.last_codes_ = std::move(codes); }
    void event(local_time time, std::size_t record, std::string kind, std::string text,
               std::optional<std::string> account = {});
    void alarm(const std::string& quantity, alarm_limits limits) { s_.alarms_[quantity] = limits; }
    void resume(resume_facts facts) { s_.resume_ = std::move(facts); }
    void units(run_units units) { s_.units_ = std::move(units); }
    void details(run_details details) { s_.details_ = std::move(details); }
    void due(calibration_due due) { s_.due_ = due; }
    // A check of any run: the current run's are listed, every one counts for when the next is due.
    void check(calibration_check check, bool current_run);
    void status(sensor_status status, std::optional<local_time> last_record,
                std::optional<local_time> last_output);

  private:
    friend class sensor_store;
    explicit restorer(sensor_store& s) : s_(s) {}
    sensor_store& s_;
};

}  // namespace qel
