/*
 * Keeps the store's data in one SQLite file and reads it back, for the service's replies, for
 * exports and after a restart. Data flows one way: a writer thread wakes at each period, copies
 * from the store what the file lacks (collect), writes it in one transaction (write_rows), then
 * moves the counters in progress_ on (applied) and tells the store what is archived. A failed
 * write changes no counter, so the next flush collects the same data again. Locks are taken in a
 * fixed order: writing_, then the store's lock, then progress_mutex_. Replies to the store read
 * through reading_pool, on connections apart from the writer's. start_history loads the file
 * before the thread starts.
 */
#include "storage/history.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/refusal.hpp"
#include "base/stoppable_sleep.hpp"
#include "storage/exports.hpp"
#include "storage/sqlite.hpp"
#include "store/sensor_store.hpp"

namespace qel::storage {
namespace {

// Readings are stored without a declared type, so that SQLite keeps each double exactly as it
// is (a REAL column would store -0.0 as the integer 0). NaN is stored as NULL.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS runs(
    id INTEGER PRIMARY KEY,
    started INTEGER,
    ended INTEGER,
    records INTEGER NOT NULL DEFAULT 0,
    serial_number TEXT,
    firmware TEXT);
CREATE TABLE IF NOT EXISTS records(
    id INTEGER PRIMARY KEY,
    run INTEGER NOT NULL,
    time INTEGER NOT NULL,
    ph, temperature, salinity, conductivity,
    transducer_health_code TEXT,
    sensor_diagnostics_code TEXT,
    flags INTEGER);
CREATE TABLE IF NOT EXISTS output(
    id INTEGER PRIMARY KEY,
    text BLOB NOT NULL,
    at INTEGER,
    esc INTEGER,
    carry INTEGER);
CREATE TABLE IF NOT EXISTS status(
    id INTEGER PRIMARY KEY CHECK (id = 1),
    transducer_health TEXT,
    sensor_diagnostics TEXT,
    sensor_status INTEGER NOT NULL,
    transducer_status INTEGER NOT NULL,
    transducer_health_code TEXT,
    last_record INTEGER,
    last_output INTEGER);
CREATE TABLE IF NOT EXISTS events(
    id INTEGER PRIMARY KEY,
    run INTEGER NOT NULL,
    time INTEGER NOT NULL,
    record INTEGER NOT NULL,
    kind TEXT NOT NULL,
    text TEXT NOT NULL,
    account TEXT);
CREATE TABLE IF NOT EXISTS summary(
    run INTEGER NOT NULL,
    level INTEGER NOT NULL,
    idx INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (run, level, idx)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS marks(
    name TEXT PRIMARY KEY,
    record INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS alarm_limits(
    quantity TEXT PRIMARY KEY,
    low,
    high);
CREATE TABLE IF NOT EXISTS resume(
    id INTEGER PRIMARY KEY CHECK (id = 1),
    port TEXT NOT NULL,
    connected INTEGER NOT NULL,
    scanning INTEGER NOT NULL,
    kind TEXT NOT NULL,
    baud INTEGER NOT NULL);
)";

// Layout 5: what the lab says of its runs. Each run keeps its units and metadata (JSON objects
// in nullable columns, none in older files: the default units, no metadata); the calibration
// checks of every run; the days after which a quantity's next check is due.
constexpr const char* lab_schema = R"(
CREATE TABLE IF NOT EXISTS calibrations(
    id INTEGER PRIMARY KEY,
    run INTEGER NOT NULL,
    record INTEGER NOT NULL,
    time INTEGER NOT NULL,
    quantity TEXT NOT NULL,
    standard NOT NULL,
    reading NOT NULL,
    temperature,
    tolerance NOT NULL,
    passed INTEGER NOT NULL,
    operator TEXT,
    note TEXT);
CREATE TABLE IF NOT EXISTS calibration_due(
    quantity TEXT PRIMARY KEY,
    days INTEGER NOT NULL);
)";

// Units and metadata as the file keeps them: the JSON objects the routes answer. A text that is
// not such an object (none in an older file) gives the defaults.
std::string units_json(const run_units& units) { return units_object(units).dump(); }

run_units units_of_json(const std::optional<std::string>& text) {
    if (!text) return {};
    // With exceptions turned off, broken JSON parses to a discarded value. That is no object, so
    // units_from_object answers with the default units.
    return units_from_object(nlohmann::json::parse(*text, nullptr, false));
}

std::string details_json(const run_details& d) {
    // Text that is not valid UTF-8 gets replacement characters. Without that handler dump would
    // throw, and one odd byte in a description would keep the run from being stored.
    return details_object(d).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Puts stored text through the same checks as a request's body. Broken JSON is neither null nor an
// object, so apply_details refuses it; the refusal ends here, and one bad row does not spoil the
// list of runs.
run_details details_of_json(const std::optional<std::string>& text) {
    if (!text) return {};
    try {
        return apply_details(nlohmann::json::parse(*text, nullptr, false));
    } catch (const refusal&) {
        return {};
    }
}

}  // namespace

// Times in the file are seconds since 1970-01-01 00:00:00 local, as the store keeps them.
std::optional<local_time> read_time(const statement& s, int column) {
    // NULL means that the time was not set. It must not turn into 0, which is a real time: the
    // start of 1970.
    if (s.is_null(column)) return std::nullopt;
    return local_time{s.number(column)};
}

std::optional<std::string> read_text(const statement& s, int column) {
    // Keeps "not set" apart from an empty text, which comes back as a text of length 0.
    if (s.is_null(column)) return std::nullopt;
    return s.text(column);
}

// The counterpart of write_rows, which stores NaN as NULL, so a missing reading survives the way
// to the file and back.
double read_reading(const statement& s, int column) {
    return s.is_null(column) ? std::numeric_limits<double>::quiet_NaN() : s.real(column);
}

namespace {

// An absent text is bound as NULL explicitly, because a statement used again keeps the values
// bound before.
void bind_optional(statement& s, int index, const std::optional<std::string>& text) {
    if (text) {
        s.bind_text(index, *text);
    } else {
        s.bind_null(index);
    }
}

void bind_optional(statement& s, int index, const std::optional<local_time>& t) {
    if (t) {
        s.bind(index, t->seconds);
    } else {
        s.bind_null(index);
    }
}

// Seconds from 0001-01-01 to 1970-01-01, by which the first releases' times were larger, and a
// computer's time that only they can have written (year 2920 from 1970, year 951 from year 1).
constexpr std::int64_t old_epoch_offset = 62'135'596'800;
// A time of 1'700'000'000 seconds counted from 1970 lies below this. The same moment counted from
// year 1 is 63'835'596'800 and lies above it, so one comparison tells the two counts apart.
constexpr std::int64_t old_epoch_threshold = 30'000'000'000;

// A record's codes and status flags, which the store does not keep with it.
struct stored_codes {
    record_codes codes;
    int flags = 0;  // 1: sensor status, 2: transducer status
};

// What the file does not hold yet, copied under the store's lock.
struct pending {
    std::vector<output_entry> log;
    std::vector<record> records;
    // Runs parallel to records: codes[i] belongs to records[i], and write_rows relies on equal
    // lengths.
    std::vector<stored_codes> codes;
    std::map<std::string, std::int64_t> marks;  // changed since stored
    // New complete summary blocks: level, index, block; and the top when it changed.
    std::vector<std::tuple<int, std::size_t, summary::block>> blocks;
    // Set only when a block of the highest level is complete. It is stored in the same table under
    // the level number level_count, index 0.
    std::optional<summary::block> top;
    sensor_status status;
    std::optional<local_time> last_record;
    std::optional<local_time> last_output;
    std::vector<sensor_event> events;
    std::optional<std::map<std::string, alarm_limits>> alarms;  // when changed since stored
    // The store's change count at the moment of the copy. applied() keeps this one and not the
    // count at that later time, so a change made during the write still counts as new.
    std::uint64_t alarm_changes = 0;
    std::optional<resume_facts> resume;  // when changed since stored
    std::uint64_t resume_changes = 0;
    std::optional<run_units> units;  // the current run's, when changed since stored
    std::uint64_t units_changes = 0;
    std::vector<calibration_check> checks;
    std::optional<calibration_due> due;  // when changed since stored
    std::uint64_t due_changes = 0;
};

// The lock that keeps a second service off the file, taken on the file itself (so a second name
// for it, a symlink say, finds it taken) and held for the process's life. The lock is advisory
// and apart from SQLite's own locks: on Windows, where locks are binding, it covers a byte far
// past any database's end. Without a folder to write in there is no file to guard either.
class file_lock {
  public:
    // Creates the file if there is none, so the lock can be taken before SQLite opens it. Only a
    // lock held by somebody else throws; a file that cannot be opened, or a lock that fails for
    // another reason, leaves the object without a lock and the service goes on.
    explicit file_lock(const std::filesystem::path& file) {
#ifdef _WIN32
        handle_ = ::CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return;
        OVERLAPPED far_byte{};
        // The high half of a 64-bit offset: the locked byte sits at 0x7fffffff00000000, and
        // locking beyond the end of a file is allowed.
        far_byte.OffsetHigh = 0x7fffffff;
        if (!::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                          &far_byte)) {
            // Read before CloseHandle, which may overwrite the thread's last error.
            const DWORD error = ::GetLastError();
            ::CloseHandle(handle_);
            // The handle is closed by hand because the destructor does not run for a constructor
            // that throws, as in_use does next.
            handle_ = INVALID_HANDLE_VALUE;
            if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) in_use(file);
        }
#else
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        // Without LOCK_NB a second service would hang here until the first one ends, instead of
        // saying why it cannot start.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            // Saved first, as close may change errno.
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            if (error == EWOULDBLOCK) in_use(file);
        }
#endif
    }
    // A copy would close the same handle twice, and the first close would already give up the
    // lock.
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    ~file_lock() {
#ifdef _WIN32
        // Closing the handle releases the lock as well, and so does the end of the process, so a
        // crash leaves no stale lock behind.
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }

  private:
    [[noreturn]] static void in_use(const std::filesystem::path& file) {
        throw history_in_use("another QEL Sensors service is using " + file.string());
    }
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

}  // namespace

// read_run takes these columns by number, so the order here and there must change together.
// Callers append their own WHERE or ORDER BY.
constexpr std::string_view run_columns =
    "SELECT id, started, ended, records, serial_number, firmware, units, info FROM runs";

// Rows of `run_columns`.
run_info read_run(const statement& q) {
    // The serial number, firmware and end time are NULL while a run is open; new_run fills them in
    // when it closes the run.
    return {q.number(0),
            read_time(q, 1),
            read_time(q, 2),
            q.number(3),
            read_text(q, 4),
            read_text(q, 5),
            units_of_json(read_text(q, 6)),
            details_of_json(read_text(q, 7))};
}

// The order is fixed by read_check, which reads by column number.
constexpr std::string_view check_columns =
    "SELECT id, run, record, time, quantity, standard, reading, temperature, tolerance, passed, "
    "operator, note FROM calibrations";

calibration_check read_check(const statement& q) {
    calibration_check c;
    c.id = q.number(0);
    c.run = q.number(1);
    c.record = static_cast<std::size_t>(q.number(2));
    c.time = local_time{q.number(3)};
    c.quantity = quantity_index(q.text(4)).value_or(0);
    c.standard = q.real(5);
    c.reading = q.real(6);
    // The only number of a check that may be missing; without this test a missing temperature
    // could not be told from a reading.
    if (!q.is_null(7)) c.temperature = q.real(7);
    c.tolerance = q.real(8);
    c.passed = q.number(9) != 0;
    c.operator_name = read_text(q, 10);
    c.note = read_text(q, 11);
    return c;
}

std::vector<calibration_check> read_checks(database& db, std::int64_t run) {
    std::vector<calibration_check> out;
    // Checks made within the same second keep the order of their ids.
    auto q = db.prepare(std::string(check_columns) + " WHERE run = ? ORDER BY time, id");
    q.bind(1, run);
    while (q.step()) out.push_back(read_check(q));
    return out;
}

// Every run's checks of the checked quantities, for the records' flags.
calibration_timeline read_timeline(database& db, const calibration_due& due) {
    std::array<std::vector<calibration_timeline::mark>, quantities> marks;
    auto q = db.prepare("SELECT quantity, time, passed FROM calibrations ORDER BY time, id");
    while (q.step()) {
        // A quantity name this release does not know is skipped. The query's order gives each
        // quantity its marks by rising time.
        if (const auto index = quantity_index(q.text(0))) {
            marks[*index].push_back({q.number(1), q.number(2) != 0});
        }
    }
    return calibration_timeline(due, std::move(marks));
}

// Takes the four columns of flag_columns: the time at `column`, the two codes after it, then the
// stored flags, where NULL counts as 0. The calibration part is worked out from the timeline at
// each read, so a check added later needs no change to stored records.
unsigned flags_of_row(const statement& q, int column, const calibration_timeline& timeline) {
    return record_flags({q.text(column + 1), q.text(column + 2)},
                        q.is_null(column + 3) ? 0 : static_cast<int>(q.number(column + 3)),
                        local_time{q.number(column)}, timeline);
}

run_info find_run(database& db, std::int64_t id) {
    auto q = db.prepare(std::string(run_columns) + " WHERE id = ?");
    q.bind(1, id);
    // The refusal doubles as an existence test: checks() calls this only for that.
    if (!q.step()) throw refusal(refusal_kind::not_found, "no run " + std::to_string(id));
    return read_run(q);
}

// The first record's id of each run: a run's records have consecutive ids, so a position in
// the run is an id. Reads by position go by ranges of ids; their `+run` keeps SQLite from
// taking the run's index instead, which costs a second lookup for every row.
std::int64_t first_record_id(database& db, std::int64_t run) {
    // min() over no rows still returns one row, holding NULL, so the step alone does not show that
    // the run has records. Ids start at 1, which leaves 0 free to mean "none".
    auto q = db.prepare("SELECT min(id) FROM records WHERE run = ?");
    q.bind(1, run);
    return q.step() && !q.is_null(0) ? q.number(0) : 0;
}

record read_record(const statement& q, int column) {
    // Brace initialization follows the member order of record, and the query must name its columns
    // in that same order.
    return {local_time{q.number(column)}, read_reading(q, column + 1), read_reading(q, column + 2),
            read_reading(q, column + 3), read_reading(q, column + 4)};
}

namespace {

// Kept as text so that reading_pool can hold a prepared statement for it while read_blocks
// prepares one of its own.
constexpr std::string_view blocks_query =
    "SELECT data FROM summary WHERE run = ? AND level = ? AND idx >= ? AND idx < ? ORDER BY idx";

// A run's complete summary blocks of `level`, indexes [first, end), through `q` (blocks_query);
// `rows` counts them.
std::vector<summary::block> blocks_by(statement& q, std::int64_t run, int level,
                                      std::uint64_t first, std::uint64_t end, std::size_t& rows) {
    std::vector<summary::block> out;
    // The ranges are half open: first 2 and end 5 read the blocks 2, 3 and 4. The loop below
    // raises `rows` only after a successful step, so it counts rows actually read.
    q.bind(1, run)
        .bind(2, std::int64_t{level})
        .bind(3, static_cast<std::int64_t>(first))
        .bind(4, static_cast<std::int64_t>(end));
    while (q.step() && ++rows) out.push_back(summary::decode(q.text(0)));
    return out;
}

std::vector<summary::block> read_blocks(database& db, std::int64_t run, int level,
                                        std::uint64_t first, std::uint64_t end, std::size_t& rows) {
    // For callers on the writer's connection. The statement ends with the call, so nothing is left
    // to reset.
    auto q = db.prepare(blocks_query);
    return blocks_by(q, run, level, first, end, rows);
}

// A run's summary as it stands after its `records`, from the few blocks and records the file
// keeps of its open blocks; `rows` counts what was read.
summary::builder summary_of_run(database& db, std::int64_t run, std::int64_t first_id,
                                std::size_t records, std::size_t& rows) {
    // The builder itself says which blocks and records it needs to stand where it stood after that
    // many records, so the amount read does not grow with the length of the run's closed part.
    const auto inputs = summary::builder::restore_inputs(records);
    summary::block top;
    if (inputs.top_end > 0) {
        // The top block lies one level above the regular ones, at index 0.
        const auto found = read_blocks(db, run, summary::level_count, 0, 1, rows);
        // Reported as a damaged file: during load() this code makes the file be moved aside, just
        // as damage found by SQLite does.
        if (found.empty()) throw sqlite_error(SQLITE_CORRUPT, "a run's summary is missing");
        top = found.front();
    }
    std::vector<std::vector<summary::block>> children;
    for (const auto& range : inputs.children) {
        // The size of the list before the push is the level being read: the first range goes with
        // level 0, the next with level 1.
        children.push_back(
            read_blocks(db, run, static_cast<int>(children.size()), range.first, range.end, rows));
    }
    std::vector<record> tail;
    auto q = db.prepare(
        "SELECT time, ph, temperature, salinity, conductivity FROM records WHERE +run = ? AND id "
        ">= ? AND id < ? ORDER BY id");
    q.bind(1, run)
        .bind(2, first_id + static_cast<std::int64_t>(inputs.tail.first))
        .bind(3, first_id + static_cast<std::int64_t>(inputs.tail.end));
    while (q.step() && ++rows) tail.push_back(read_record(q, 0));
    return summary::builder::restore(records, top, children, tail);
}

// The position of the first record at or after `time` of a run whose clock never went back, by
// halving over its ids.
std::size_t position_of_time(database& db, std::int64_t first_id, std::size_t records,
                             std::int64_t time) {
    // With the times 10, 20, 30 and a search for 20, position 1 is not before 20, so high becomes
    // 1. Position 0 is before it, so low becomes 1 and the answer is 1. If all records are
    // earlier, the answer is the number of records, which serves as an end.
    auto q = db.prepare("SELECT time FROM records WHERE id = ?");
    std::size_t low = 0;
    std::size_t high = records;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        q.bind(1, first_id + static_cast<std::int64_t>(mid));
        const bool before = q.step() && q.number(0) < time;
        // Needed before the next bind: SQLite refuses to bind to a statement that is still in the
        // middle of its rows.
        q.reset();
        if (before) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

}  // namespace

// Turns the request into one half-open range of positions. Limits by position and by time may be
// combined, and the narrower one wins at each end.
export_rows resolve_rows(database& db, run_info& run, const csv_options& options) {
    const auto records = static_cast<std::size_t>(run.records);
    if (options.to && options.from > *options.to) {
        throw refusal(refusal_kind::invalid, "from must not be above to");
    }
    // Position 0 is let through even for a run without records, so exporting an empty run gives a
    // heading and no refusal.
    if (options.from > 0 && options.from >= records) {
        throw refusal(refusal_kind::invalid, "from is past the run's last record (it holds " +
                                                 std::to_string(records) + ")");
    }
    // An open run's row has no sensor data yet, since that is written when the run is closed, so
    // the caller's current values stand in. A closed run keeps what was stored.
    if (!run.ended) {
        if (!run.serial_number) run.serial_number = options.serial_number;
        if (!run.firmware) run.firmware = options.firmware;
    }
    export_rows rows;
    rows.first_id = first_record_id(db, run.id);
    std::size_t from = options.from;
    // `to` is inclusive and `end` is not: with to 9 the end is 10, or 5 if the run holds only 5
    // records.
    std::size_t end = options.to ? std::min(*options.to + 1, records) : records;
    if (options.from_time || options.to_time) {
        std::size_t read = 0;
        // Halving by time gives a meaningful answer only if the times never go back. The run's
        // summary already knows that, so no scan over the records is needed.
        if (!summary_of_run(db, run.id, rows.first_id, records, read).total().ordered) {
            throw refusal(refusal_kind::invalid,
                          "the sensor's clock went back in this run: ask by record position");
        }
        if (options.from_time) {
            from = std::max(from, position_of_time(db, rows.first_id, records, *options.from_time));
        }
        if (options.to_time) {
            // Times are whole seconds, so the first record at or after to_time + 1 is the first
            // one behind the window, and records at to_time itself stay in.
            end = std::min(end, position_of_time(db, rows.first_id, records, *options.to_time + 1));
        }
        // A period between two records, or one that ends before it starts, becomes an empty range
        // here instead of a negative one.
        end = std::max(end, from);
    }
    rows.from = from;
    rows.end = end;
    if (options.from > 0 || options.to || options.from_time || options.to_time) {
        // The window's last position is inclusive again: [10, 20) is shown as 10 to 19. With
        // nothing in it, first and last are both `from`, and the empty flag says that neither is
        // meant.
        rows.window = export_window{from, end > from ? end - 1 : from, end <= from};
    }
    return rows;
}

namespace {

// Reads a part at a time, each with a statement of its own that ends with the part: a download
// that is never read holds no snapshot of the file, so the write-ahead log is still checkpointed.
class csv_cursor final : public csv_reader {
  public:
    csv_cursor(const std::filesystem::path& file, std::int64_t id, const csv_options& options,
               const calibration_due& due)
        : db_(file, database::access::read_only),
          rows_(db_.prepare("SELECT time, ph, temperature, salinity, conductivity, "
                            "transducer_health_code, sensor_diagnostics_code, flags FROM records "
                            "WHERE +run = ? AND id >= ? AND id < ? ORDER BY id")) {
        // Finding the run, resolving the range and reading the checks happen in one snapshot. The
        // transaction ends before the constructor returns, so a slow reader blocks nothing.
        db_.exec("BEGIN");
        run_info run = find_run(db_, id);
        const export_rows rows = resolve_rows(db_, run, options);
        window_ = rows.window;
        // Kept until the first call of next(), which sends it in front of the first rows.
        header_ = csv_header(run, window_);
        // Read once here, so a check entered during the download does not change the flags halfway
        // down the file.
        timeline_ = read_timeline(db_, due);
        run_ = id;
        next_ = rows.first_id + static_cast<std::int64_t>(rows.from);
        end_ = rows.first_id + static_cast<std::int64_t>(rows.end);
        db_.exec("COMMIT");
    }

    // An empty string tells the caller that the export is over, so a part with nothing in it is
    // returned only behind the last row.
    std::string next() override {
        std::string part = std::move(header_);
        header_.clear();
        // Also the way out for a run or window without records: the first call still returns the
        // heading, the second nothing.
        if (next_ >= end_) return part;
        // With ids 1 to 2000 the parts are 1 to 768, 769 to 1536 and 1537 to 2000.
        rows_.bind(1, run_).bind(2, next_).bind(3, std::min(end_, next_ + rows_per_part));
        while (rows_.step()) {
            const record_codes codes{rows_.text(5), rows_.text(6)};
            const int marks = rows_.is_null(7) ? 0 : static_cast<int>(rows_.number(7));
            const record r = read_record(rows_, 0);
            part += csv_row(r, codes, record_flags(codes, marks, r.time, timeline_));
        }
        // Ends the read, and with it the snapshot, until the next part is asked for.
        rows_.reset();
        next_ = std::min(end_, next_ + rows_per_part);
        // Rows were due but none came: the run was deleted between two parts. Returning the empty
        // part would look like a regular end and pass a cut file off as complete.
        if (part.empty()) throw std::runtime_error("the run's records are gone");
        return part;
    }

    std::optional<export_window> window() const override { return window_; }

  private:
    // Rows of about 75 bytes with their flags: parts of 56 KiB.
    static constexpr std::int64_t rows_per_part = 768;

    // Declared before the statement, which is therefore destroyed first; a statement must not
    // outlive its connection.
    database db_;
    std::string header_;
    statement rows_;
    calibration_timeline timeline_;
    std::optional<export_window> window_;
    std::int64_t run_ = 0;
    std::int64_t next_ = 0;  // the next record's id
    std::int64_t end_ = 0;   // past the last one's
};

// Connections that read for the store's replies, one thread at a time each; every read is one
// statement, reset when done, so no snapshot outlives the call.
class reading_pool {
  public:
    // Opens nothing yet: connections are made when they are first needed, by which time the file
    // has been created and migrated.
    explicit reading_pool(std::filesystem::path file) : file_(std::move(file)) {}

    struct connection {
        explicit connection(const std::filesystem::path& file)
            : db(file, database::access::read_only) {}
        // Comes before the statements so that those are destroyed first.
        database db;
        // The transparent comparison lets find() take a string_view without building a string. Map
        // nodes do not move, so a reference returned by get() stays valid when another statement
        // is added.
        std::map<std::string, statement, std::less<>> statements;

        // The statement for `sql`, prepared once, reset when the lease of it ends.
        statement& get(std::string_view sql) {
            auto it = statements.find(sql);
            if (it == statements.end()) {
                // Prepared on this connection and kept with it; a second caller on another
                // connection gets its own copy, so the bindings of two threads cannot mix.
                it = statements.emplace(std::string(sql), db.prepare(sql)).first;
            }
            return it->second;
        }
    };

    // Sole use of one connection for as long as it lives. Callers use the statements in place and
    // need not clean up, even when a read throws.
    class lease {
      public:
        lease(reading_pool& pool, std::unique_ptr<connection> c) : pool_(pool), c_(std::move(c)) {}
        lease(const lease&) = delete;
        lease& operator=(const lease&) = delete;
        ~lease() {
            // Every statement is reset before the connection goes back. One left in the middle of
            // its rows would hold a snapshot open and keep the write-ahead log from being
            // checkpointed in full.
            for (auto& [sql, st] : c_->statements) st.reset();
            std::lock_guard lock(pool_.mutex_);
            pool_.idle_.push_back(std::move(c_));
        }
        connection* operator->() { return c_.get(); }

      private:
        reading_pool& pool_;
        std::unique_ptr<connection> c_;
    };

    // A connection in use is not in idle_, so no two threads hold the same one. The pool grows to
    // the largest number of leases held at once and keeps those connections.
    lease take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return lease(*this, std::move(c));
            }
        }
        // Opening a file takes time, so it happens with the mutex already released.
        return lease(*this, std::make_unique<connection>(file_));
    }

    // A run's first record id, remembered: a run's records never move.
    std::int64_t first_id(std::int64_t run) {
        {
            std::lock_guard lock(mutex_);
            if (const auto it = first_ids_.find(run); it != first_ids_.end()) return it->second;
        }
        // The mutex is free again at this point, as take() locks it too.
        auto c = take();
        auto& q = c->get("SELECT min(id) FROM records WHERE run = ?");
        q.bind(1, run);
        const std::int64_t id = q.step() && !q.is_null(0) ? q.number(0) : 0;
        q.reset();
        // Declared after the lease, so it is unlocked before the lease's destructor takes the same
        // mutex. In the other order the thread would wait for itself.
        std::lock_guard lock(mutex_);
        // An answer of 0 is not remembered: the run may still get its first record.
        if (id != 0) first_ids_[run] = id;
        return id;
    }

    // Called once a run's deletion is committed, so that later reads do not start from an id that
    // no longer holds its records.
    void forget_run(std::int64_t run) {
        std::lock_guard lock(mutex_);
        first_ids_.erase(run);
    }

  private:
    const std::filesystem::path file_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<connection>> idle_;
    std::map<std::int64_t, std::int64_t> first_ids_;
};

// Plays three parts: history for the layers above, sink for each new record's codes, and archive
// for what the store no longer holds in memory. The history calls work on db_ under writing_; most
// archive calls need neither and use readers_, so a long write does not hold up the store's
// replies.
class sqlite_history final : public history, public store_sink, public store_archive {
  public:
    sqlite_history(sensor_store& store, std::filesystem::path file, history_options options)
        : store_(store),
          file_(std::move(file)),
          options_(options),
          lock_(std::in_place, file_),
          readers_(file_) {}

    ~sqlite_history() override {
        // The order matters: first the periodic writer ends, then the store stops calling this
        // object, and only then does the last flush write what is left.
        thread_.stop();  // stops and joins the writer
        store_.remove_sink(*this);
        flush();
    }

    // Opens the file and loads it into the store; a damaged file is moved aside first.
    void load() {
        // After an error that does not point to damage, such as a missing folder or a full disk,
        // the file stays where it is and the service runs on from memory; flush_locked tries to
        // open it again later.
        try {
            open();
            load_all();
        } catch (const sqlite_error& e) {
            // Closed before set_aside renames the file, since Windows does not rename one that is
            // open without sharing for it.
            close();
            if (e.code() != SQLITE_NOTADB && e.code() != SQLITE_CORRUPT) {
                fail(e.what());
                return;
            }
            set_aside(e.what());
            // The failed load may have put part of the file's contents into the store; they go, so
            // that the second load starts from nothing.
            store_.forget_everything();
            try {
                // The old lock followed the renamed file. The file about to be created under the
                // usual name needs a lock of its own.
                lock_.reset();
                lock_.emplace(file_);
                open();
                load_all();
            } catch (const sqlite_error& again) {
                close();
                fail(again.what());
            }
        }
    }

    // Runs after load(), so data restored from the file does not come back through the sink as
    // new. The thread is started last, when everything it uses is in place.
    void start() {
        store_.set_archive(*this);
        store_.add_sink(*this);
        thread_ = stoppable_thread([this](stop_signal& stop) { run(stop); });
    }

    // For callers that do not hold writing_; those that already do call flush_locked, as the mutex
    // cannot be taken twice by one thread.
    bool flush() override {
        std::lock_guard writing(writing_);
        return flush_locked();
    }

    storage_status status() const override {
        // Only the short lock is taken, so the status can be asked for while a flush waits for the
        // disk.
        std::lock_guard lock(progress_mutex_);
        return {file_.string(), error_};
    }

    void record_added(const record&, const sensor_status& status, const record_codes& codes,
                      int marks) override {
        std::lock_guard lock(progress_mutex_);
        // The numbers of the status are reduced to one bit each. A sensor status of 5, a
        // transducer status of 0 and marks of 4 give 1 | 0 | 4 = 5. The entry waits in the queue
        // until its record is written.
        progress_.codes.push_back({codes, (status.sensor_status != 0 ? 1 : 0) |
                                              (status.transducer_status != 0 ? 2 : 0) | marks});
    }

    void sync() override {
        // Unlike flush(), which reports failure by its result, this throws, for callers that must
        // not go on unless the data is on the disk.
        if (flush()) return;
        throw refusal(refusal_kind::failed,
                      "the history cannot be written: " + status().error.value_or("unknown"));
    }

    std::vector<run_info> runs() override {
        std::lock_guard writing(writing_);
        // Brings the record counts up to date. Its result is not used: if writing fails, the list
        // shows what the file holds.
        flush_locked();
        require_open();
        std::vector<run_info> list;
        auto q = db_->prepare(std::string(run_columns) + " ORDER BY id");
        while (q.step()) list.push_back(read_run(q));
        return list;
    }

    run_info new_run(std::optional<std::string> serial_number, std::optional<std::string> firmware,
                     run_details details) override {
        // Held to the end, so no flush can run between closing the old run and resetting the
        // counters for the new one.
        std::lock_guard writing(writing_);
        // The first flush moves the bulk of the data while records may still arrive, which leaves
        // little to write under the store's lock below. If it fails, the file must at least be
        // open.
        if (!flush_locked()) require_open();
        auto count = db_->prepare("SELECT COUNT(*) FROM runs");
        // Checked before anything changes, so a refusal leaves the current run going.
        if (count.step() && count.number(0) >= max_runs) {
            throw refusal(refusal_kind::conflict,
                          "the history file holds " + std::to_string(max_runs) +
                              " runs, its most: delete runs that are over to start another");
        }
        // What arrived since is stored with the closed run, and the series emptied, all while
        // no record can come in between.
        std::int64_t next = 0;
        std::int64_t next_first_id = 0;
        std::size_t entries = 0;
        store_.new_run([&](const store_view& view) {
            const pending p = collect(view);
            try {
                // Closing the old run, storing its last rows and creating the new one succeed or
                // fail together: there is no state in the file with two open runs or none.
                transaction t(*db_);
                // current_run_ still names the old run here, so the last records and events are
                // stored with it.
                write_rows(p);
                auto close = db_->prepare(
                    "UPDATE runs SET ended = ?, serial_number = ?, firmware = ? WHERE id = ?");
                close.bind(1, now_local().seconds);
                bind_optional(close, 2, serial_number);
                bind_optional(close, 3, firmware);
                close.bind(4, current_run_).run();
                // The new run takes the units as they stand.
                db_->prepare("INSERT INTO runs(started, units, info) VALUES (?, ?, ?)")
                    .bind(1, now_local().seconds)
                    .bind_text(2, units_json(view.units()))
                    .bind_text(3, details_json(details))
                    .run();
                // The id column is the table's row id, so this is the new run's id. It has to be
                // read before another insert.
                next = sqlite3_last_insert_rowid(db_->handle());
                // Record ids go on across runs: if the last stored record has id 5000, the new
                // run's position 0 gets id 5001.
                next_first_id = db_->query_number("SELECT coalesce(max(id), 0) + 1 FROM records");
                t.commit();
            } catch (const sqlite_error& e) {
                // Thrown out of the store's callback before any member has changed, so this object
                // still works on the old run.
                throw refusal(refusal_kind::failed,
                              std::string("the history cannot be written: ") + e.what());
            }
            // Changed only after the commit, so memory and file agree on which run is current.
            current_run_ = next;
            run_first_id_ = next_first_id;
            // Must come before the counters are set to zero, since it adds the sizes of `p` to
            // them.
            applied(p);
            std::lock_guard lock(progress_mutex_);
            // These count within the current run and start again. The sensor log and the change
            // counts go on across runs and are left as applied() set them.
            progress_.records = 0;
            progress_.events = 0;
            progress_.checks = 0;
            progress_.blocks = {};
            progress_.codes.clear();
            // Copied out because the store is told only after its callback, when the locks taken
            // in here are free again.
            entries = progress_.log;
            return sensor_store::next_run{next, "Run " + std::to_string(next) + " started",
                                          details};
        });
        store_.archived(0, entries);
        return find_run(next);
    }

    void delete_run(std::int64_t id) override {
        std::lock_guard writing(writing_);
        require_open();
        // Records are still written to the current run, and the counters describe it, so it has to
        // be closed by new_run first.
        if (id == current_run_)
            throw refusal(refusal_kind::conflict, "the current run cannot be deleted");
        try {
            transaction t(*db_);
            db_->prepare("DELETE FROM records WHERE run = ?").bind(1, id).run();
            db_->prepare("DELETE FROM events WHERE run = ?").bind(1, id).run();
            db_->prepare("DELETE FROM calibrations WHERE run = ?").bind(1, id).run();
            db_->prepare("DELETE FROM summary WHERE run = ?").bind(1, id).run();
            db_->prepare("DELETE FROM runs WHERE id = ?").bind(1, id).run();
            // sqlite3_changes tells only about the latest statement, so the run's own row must be
            // deleted last. For an unknown id the refusal leaves the scope without a commit, and
            // the transaction is undone.
            if (sqlite3_changes(db_->handle()) == 0) {
                throw refusal(refusal_kind::not_found, "no run " + std::to_string(id));
            }
            t.commit();
            // Only after the commit: on a failure the run is still there and its remembered first
            // id still holds.
            readers_.forget_run(id);
        } catch (const sqlite_error& e) {
            throw refusal(refusal_kind::failed,
                          std::string("the run cannot be deleted: ") + e.what());
        }
    }

    std::unique_ptr<csv_reader> open_csv(std::int64_t id, const csv_options& options) override {
        std::lock_guard writing(writing_);
        // A closed run is complete in the file; only the current one can have rows still waiting.
        // If the flush fails, the export holds what was stored before.
        if (id == current_run_) flush_locked();
        require_open();
        try {
            // The cursor has its own connection, so its parts are read later without writing_ and
            // without holding up the writer.
            return std::make_unique<csv_cursor>(file_, id, options, store_.due());
        } catch (const sqlite_error& e) {
            throw refusal(refusal_kind::failed,
                          std::string("the history file cannot be read: ") + e.what());
        }
    }

    run_info set_details(std::int64_t id, const run_details& details) override {
        std::lock_guard writing(writing_);
        require_open();
        try {
            // Replaces the whole JSON object; merging with earlier details is left to
            // apply_details, before this call.
            db_->prepare("UPDATE runs SET info = ? WHERE id = ?")
                .bind_text(1, details_json(details))
                .bind(2, id)
                .run();
            // An UPDATE that matches no row is no error for SQLite, so the count of changed rows
            // is what shows an unknown run.
            if (sqlite3_changes(db_->handle()) == 0) {
                throw refusal(refusal_kind::not_found, "no run " + std::to_string(id));
            }
        } catch (const sqlite_error& e) {
            throw refusal(refusal_kind::failed,
                          std::string("the history cannot be written: ") + e.what());
        }
        // The store has its own copy of the current run's details; it is told once the file has
        // them.
        if (id == current_run_) store_.details_stored(details);
        return find_run(id);
    }

    std::vector<calibration_check> checks(std::int64_t run) override {
        std::lock_guard writing(writing_);
        flush_locked();
        require_open();
        // The result is not used: the call is there to refuse an unknown run, which would
        // otherwise look like one without checks.
        find_run(run);
        return read_checks(*db_, run);
    }

    std::vector<unsigned> record_flags(std::int64_t run, std::size_t first,
                                       std::size_t end) override {
        std::lock_guard writing(writing_);
        if (run == current_run_) flush_locked();
        require_open();
        const auto records = static_cast<std::size_t>(find_run(run).records);
        // For a run of 100 records, [100, 100) gives an empty list while [100, 101) is refused.
        // That lets a caller which has read everything ask again from its end.
        if (first > records || (first == records && end > first)) {
            throw refusal(
                refusal_kind::invalid,
                "from is past the run's last record (it holds " + std::to_string(records) + ")",
                "from");
        }
        // An end behind the last record is cut back, so the answer may hold fewer flags than were
        // asked for.
        return flags_of(*db_, run, first, std::min(end, records));
    }

    std::string events_csv(std::int64_t id) override {
        std::lock_guard writing(writing_);
        if (id == current_run_) flush_locked();
        require_open();
        return events_csv_of(*db_, find_run(id));
    }

    std::unique_ptr<csv_reader> open_xlsx(std::int64_t id, const csv_options& options) override {
        std::lock_guard writing(writing_);
        // In a build without spreadsheets this call throws its refusal, before any flush or lookup
        // is done for nothing.
        if (!xlsx_available()) return xlsx_reader(file_, {}, {}, {});
        if (id == current_run_) flush_locked();
        require_open();
        run_info run = find_run(id);
        // Resolved at once, so a wrong window is refused here. The spreadsheet itself is made
        // later, on the first read and without writing_.
        const export_rows rows = resolve_rows(*db_, run, options);
        return xlsx_reader(file_, std::move(run), rows, store_.due());
    }

    std::size_t rows_read_at_start() const override { return rows_loaded_; }

    void set_max_pages(std::optional<int> pages) override {
        std::lock_guard writing(writing_);
        // Kept in the options too, so that the limit is applied again when the file is reopened.
        options_.max_pages = pages;
        if (db_) apply_max_pages();
    }

    // --- The store's archive: reads on connections of their own, never the writer's.
    std::vector<record> records(std::int64_t run, std::uint64_t first, std::uint64_t end) override {
        std::vector<record> out;
        if (first >= end) return out;
        const std::int64_t base = readers_.first_id(run);
        // A run without stored records has no first id, and the ids worked out from 0 would be
        // those of another run.
        if (base == 0) return out;
        auto c = readers_.take();
        auto& q = c->get(
            "SELECT time, ph, temperature, salinity, conductivity FROM records WHERE id >= ? AND "
            "id < ? AND +run = ? ORDER BY id");
        q.bind(1, base + static_cast<std::int64_t>(first))
            .bind(2, base + static_cast<std::int64_t>(end))
            .bind(3, run);
        // The subtraction is unsigned; the test at the top keeps it from wrapping round to a huge
        // size.
        out.reserve(end - first);
        while (q.step()) out.push_back(read_record(q, 0));
        return out;
    }

    std::vector<double> field(std::int64_t run, int field, std::uint64_t first,
                              std::uint64_t end) override {
        // A column name cannot be bound as a parameter, so each field has its fixed query. Being
        // constant texts, they are also good keys for the connection's prepared statements.
        static constexpr const char* queries[] = {
            "SELECT ph FROM records WHERE id >= ? AND id < ? AND +run = ? ORDER BY id",
            "SELECT temperature FROM records WHERE id >= ? AND id < ? AND +run = ? ORDER BY id",
            "SELECT salinity FROM records WHERE id >= ? AND id < ? AND +run = ? ORDER BY id",
            "SELECT conductivity FROM records WHERE id >= ? AND id < ? AND +run = ? ORDER BY id",
            "SELECT time FROM records WHERE id >= ? AND id < ? AND +run = ? ORDER BY id"};
        std::vector<double> out;
        // Field numbers run from 0 to 4 and index the table above, so others must be turned away
        // before it is used.
        if (first >= end || field < 0 || field > 4) return out;
        const std::int64_t base = readers_.first_id(run);
        if (base == 0) return out;
        auto c = readers_.take();
        auto& q = c->get(queries[field]);
        q.bind(1, base + static_cast<std::int64_t>(first))
            .bind(2, base + static_cast<std::int64_t>(end))
            .bind(3, run);
        out.reserve(end - first);
        // Field 4 is the time, an integer in the file. As a double it stays exact, since seconds
        // are far below 2^53.
        if (field == 4) {
            while (q.step()) out.push_back(static_cast<double>(q.number(0)));
        } else {
            while (q.step()) out.push_back(read_reading(q, 0));
        }
        return out;
    }

    std::vector<summary::block> blocks(std::int64_t run, int level, std::uint64_t first,
                                       std::uint64_t end) override {
        auto c = readers_.take();
        std::size_t rows = 0;
        // The count is needed only at load; here it goes into a variable that nobody reads.
        return blocks_by(c->get(blocks_query), run, level, first, end, rows);
    }

    // Goes by id across all runs, not by position in one. `after` is excluded, so a caller passes
    // the id of the last record it got to read on without gaps or repeats.
    std::vector<archived_record> records_after(std::int64_t after, std::size_t limit) override {
        std::vector<archived_record> out;
        auto c = readers_.take();
        auto& q = c->get(
            "SELECT id, time, ph, temperature, salinity, conductivity, transducer_health_code, "
            "sensor_diagnostics_code, flags FROM records WHERE id > ? ORDER BY id LIMIT ?");
        q.bind(1, after).bind(2, static_cast<std::int64_t>(limit));
        while (q.step()) {
            const std::int64_t flags = q.number(8);
            out.push_back({q.number(0),
                           read_record(q, 1),
                           {q.text(6), q.text(7)},
                           (flags & 1) != 0 ? 1 : 0,
                           (flags & 2) != 0 ? 1 : 0});
        }
        return out;
    }

    std::vector<unsigned> filed_flags(std::int64_t run, std::uint64_t first,
                                      std::uint64_t end) override {
        auto c = readers_.take();
        // Reads the file as it is, without a flush, so it can be called where taking writing_
        // could wait on a write.
        return flags_of(c->db, run, static_cast<std::size_t>(first), static_cast<std::size_t>(end));
    }

    std::int64_t last_record_id() override {
        auto c = readers_.take();
        auto& q = c->get("SELECT coalesce(max(id), 0) FROM records");
        q.step();
        return q.number(0);
    }

    // A mark set since the last flush wins over the one in the file, so a caller reads back what
    // it has just set.
    std::optional<std::int64_t> mark(const std::string& name) override {
        {
            std::lock_guard lock(progress_mutex_);
            if (const auto it = progress_.marks.find(name); it != progress_.marks.end()) {
                return it->second;
            }
        }
        auto c = readers_.take();
        auto& q = c->get("SELECT record FROM marks WHERE name = ?");
        q.bind_text(1, name);
        if (!q.step()) return std::nullopt;
        return q.number(0);
    }

    void set_mark(const std::string& name, std::int64_t id) override {
        std::lock_guard lock(progress_mutex_);
        // Only noted in memory; the next flush stores it. Of several values set in between, the
        // last one counts.
        progress_.marks[name] = id;
    }

    std::vector<output_entry> output(std::uint64_t first, std::uint64_t end) override {
        std::vector<output_entry> out;
        auto c = readers_.take();
        auto& q =
            c->get("SELECT text, at, esc, carry FROM output WHERE id > ? AND id <= ? ORDER BY id");
        // Entry indexes start at 0 and ids at 1, so the indexes [0, 3) are the ids 1, 2 and 3.
        // Hence the "above first, up to end" in the query.
        q.bind(1, static_cast<std::int64_t>(first)).bind(2, static_cast<std::int64_t>(end));
        while (q.step()) out.push_back({q.text(0), place_of(q, 1)});
        return out;
    }

    // `at` is the entry's place in the joined log, `esc` in the reply that carries the whole
    // output. The two searches differ only in that column and in how they treat a cut character.
    std::uint64_t output_holding_char(std::uint64_t at) override {
        return last_output_at_most("at", at, false);
    }

    std::uint64_t output_holding_reply_byte(std::uint64_t esc) override {
        return last_output_at_most("esc", esc, true);
    }

    std::optional<std::string> latest_output_with(std::string_view text, std::uint64_t first,
                                                  std::uint64_t end) override {
        auto c = readers_.take();
        auto& q = c->get(
            "SELECT text FROM output WHERE id > ? AND id <= ? AND instr(text, ?) > 0 ORDER BY id "
            "DESC LIMIT 1");
        q.bind(1, static_cast<std::int64_t>(first))
            .bind(2, static_cast<std::int64_t>(end))
            .bind_blob(3, text);
        if (!q.step()) return std::nullopt;
        return q.text(0);
    }

  private:
    // The flags of records [first, end) of `run`, with every run's checks as the file holds them.
    std::vector<unsigned> flags_of(database& db, std::int64_t run, std::size_t first,
                                   std::size_t end) {
        std::vector<unsigned> out;
        // Covers an empty range before anything is read, and keeps the subtraction in reserve()
        // from wrapping.
        if (first >= end) return out;
        const std::int64_t base = first_record_id(db, run);
        // The due periods come from the store and the checks from the file, so a changed period
        // shows in the flags at once.
        const calibration_timeline timeline = read_timeline(db, store_.due());
        auto q = db.prepare(flag_columns);
        q.bind(1, run)
            .bind(2, base + static_cast<std::int64_t>(first))
            .bind(3, base + static_cast<std::int64_t>(end));
        out.reserve(end - first);
        while (q.step()) out.push_back(flags_of_row(q, 0, timeline));
        return out;
    }

    static output_place place_of(const statement& q, int column) {
        // Three columns in a row: at, esc, carry. Queries that use it must select them in this
        // order.
        return {static_cast<std::uint64_t>(q.number(column)),
                static_cast<std::uint64_t>(q.number(column + 1)),
                static_cast<std::uint32_t>(q.number(column + 2))};
    }

    // The index of the last entry whose `column` is at most `value` (with no cut character at
    // its start when `whole`), by halving over the entries' ids, which run from 1 without a gap.
    std::uint64_t last_output_at_most(std::string_view column, std::uint64_t value, bool whole) {
        auto c = readers_.take();
        auto& count = c->get("SELECT coalesce(max(id), 0) FROM output");
        count.step();
        // As the ids have no gaps, the largest one is also the number of entries.
        std::int64_t high = count.number(0);
        count.reset();
        // The column is chosen between two fixed texts, as it cannot be bound. A name other than
        // "at" means "esc".
        auto& probe = c->get(column == "at" ? "SELECT at, carry FROM output WHERE id = ?"
                                            : "SELECT esc, carry FROM output WHERE id = ?");
        auto read = [&](std::int64_t id, std::int64_t& carry) {
            probe.bind(1, id);
            const std::int64_t v = probe.step() ? probe.number(0) : 0;
            carry = probe.number(1);
            probe.reset();
            return v;
        };
        std::int64_t low = 1;
        std::int64_t found = 1;
        std::int64_t carry = 0;
        while (low <= high) {
            // With places 0, 100 and 250 and the value 120, entry 2 fits (100), entry 3 does not
            // (250). So found is 2 and the index returned is 1. With an empty log the loop does
            // not run and the result is 0.
            const std::int64_t mid = low + (high - low) / 2;
            if (static_cast<std::uint64_t>(read(mid, carry)) <= value) {
                found = mid;
                low = mid + 1;
            } else {
                high = mid - 1;
            }
        }
        // An entry with a carry begins inside a character, so the search walks back to one that
        // starts on a whole character, or to the first entry.
        if (whole) {
            read(found, carry);
            while (found > 1 && carry != 0) read(--found, carry);
        }
        // From an id, counted from 1, to an index, counted from 0.
        return static_cast<std::uint64_t>(found - 1);
    }

    // Expects writing_ to be held. Returns false if the file could not be opened or written; the
    // data then stays in the store and is collected again by the next call.
    bool flush_locked() {
        // The copy is made under the store's lock and written without it, so new records do not
        // wait for the disk.
        const pending p = store_.read([this](const store_view& view) { return collect(view); });
        // The status is not looked at here: a change of it alone causes no write and goes along
        // with the next one.
        if (p.log.empty() && p.records.empty() && p.events.empty() && !p.alarms && !p.resume &&
            p.blocks.empty() && p.marks.empty() && !p.units && p.checks.empty() && !p.due) {
            return true;
        }
        try {
            // The file may have failed to open at start or later; each flush is another attempt.
            if (!db_) open();
            transaction t(*db_);
            write_rows(p);
            t.commit();
        } catch (const sqlite_error& e) {
            fail(e.what());
            return false;
        }
        // Only after the commit. Counting rows as stored before it would lose them if the commit
        // failed.
        applied(p);
        std::size_t records = 0;
        std::size_t entries = 0;
        {
            // Copied under the lock and passed on after it is released, because the store's lock
            // must not be asked for while this one is held.
            std::lock_guard lock(progress_mutex_);
            records = progress_.records;
            entries = progress_.log;
        }
        // Tells the store how much is in the file now, in records of the current run and entries
        // of the log.
        store_.archived(records, entries);
        return true;
    }

    // What the file does not hold yet; runs with the store's lock held.
    pending collect(const store_view& view) const {
        std::lock_guard lock(progress_mutex_);
        pending p;
        // The counter is the index of the first entry not stored yet: with 120 stored and 123 in
        // the store, the entries 120, 121 and 122 are copied.
        for (std::size_t i = progress_.log; i < view.output_entries(); ++i) {
            p.log.push_back({view.output_entry(i), view.output_place_of(i)});
        }
        for (std::size_t i = progress_.records; i < view.records(); ++i) {
            p.records.push_back(view.record_at(i));
        }
        for (int level = 0; level < summary::level_count; ++level) {
            // Only complete blocks are copied. The open block of each level is left out;
            // summary_of_run rebuilds it from the level below.
            for (std::size_t i = progress_.blocks[level]; i < view.blocks(level); ++i) {
                p.blocks.emplace_back(level, i, view.block_at(level, i));
                if (level == summary::level_count - 1) p.top = view.summary_top();
            }
        }
        p.marks = progress_.marks;
        // Takes exactly as many codes as records. The store keeps none, so the queue must hold one
        // for each record not yet stored, in the same order.
        p.codes.assign(progress_.codes.begin(),
                       progress_.codes.begin() + static_cast<std::ptrdiff_t>(p.records.size()));
        p.status = view.status();
        p.last_record = view.last_record();
        p.last_output = view.last_output();
        p.events.assign(view.events().begin() + static_cast<std::ptrdiff_t>(progress_.events),
                        view.events().end());
        // Comparing change counts avoids comparing the limits themselves, and catches a change
        // back to an earlier value too.
        if (view.alarm_changes() != progress_.alarm_changes) {
            p.alarms = view.alarms();
            p.alarm_changes = view.alarm_changes();
        }
        if (view.resume_changes() != progress_.resume_changes) {
            p.resume = view.resume();
            p.resume_changes = view.resume_changes();
        }
        collect_lab(view, p);
        return p;
    }

    // The lab's units, checks and due periods the file does not hold yet.
    void collect_lab(const store_view& view, pending& p) const {
        if (view.units_changes() != progress_.units_changes) {
            p.units = view.units();
            p.units_changes = view.units_changes();
        }
        // These are the current run's checks only; the ones already stored are skipped by their
        // count.
        p.checks.assign(view.checks().begin() + static_cast<std::ptrdiff_t>(progress_.checks),
                        view.checks().end());
        if (view.due_changes() != progress_.due_changes) {
            p.due = view.due();
            p.due_changes = view.due_changes();
        }
    }

    void write_lab(const pending& p) {
        if (p.units) {
            // Units belong to a run, so only the current run's row changes; earlier runs keep the
            // units they were recorded in.
            db_->prepare("UPDATE runs SET units = ? WHERE id = ?")
                .bind_text(1, units_json(*p.units))
                .bind(2, current_run_)
                .run();
        }
        auto insert = db_->prepare(
            "INSERT INTO calibrations(id, run, record, time, quantity, standard, reading, "
            "temperature, tolerance, passed, operator, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?)");
        for (const auto& c : p.checks) {
            // The id comes from the store, not from SQLite, so that the check has the same id in
            // memory and in the file.
            insert.bind(1, c.id)
                .bind(2, c.run)
                .bind(3, static_cast<std::int64_t>(c.record))
                .bind(4, c.time.seconds)
                .bind_text(5, quantity_keys[c.quantity])
                .bind(6, c.standard)
                .bind(7, c.reading);
            if (c.temperature) {
                insert.bind(8, *c.temperature);
            } else {
                insert.bind_null(8);
            }
            insert.bind(9, c.tolerance).bind(10, std::int64_t{c.passed});
            bind_optional(insert, 11, c.operator_name);
            bind_optional(insert, 12, c.note);
            insert.run();
        }
        if (p.due) {
            // Written anew as a whole: a quantity without a period gets no row, and its old row,
            // if any, has to go.
            db_->exec("DELETE FROM calibration_due");
            auto due = db_->prepare("INSERT INTO calibration_due(quantity, days) VALUES (?, ?)");
            for (std::size_t q = 0; q < quantities; ++q) {
                if (!p.due->days[q]) continue;
                due.bind_text(1, quantity_keys[q]).bind(2, std::int64_t{*p.due->days[q]}).run();
            }
        }
    }

    // Layout 5, self-contained: the runs' units and metadata, the calibration checks and the
    // due periods (a file of an older layout gets the default periods).
    void migrate_lab(int from) {
        for (const char* column : {"units", "info"}) {
            // SQLite has no ADD COLUMN IF NOT EXISTS, so the table is asked first. The test also
            // makes it harmless to run this on a file that has the columns.
            if (db_->query_number(std::string("SELECT count(*) FROM pragma_table_info('runs') "
                                              "WHERE name = '") +
                                  column + "'") == 0) {
                db_->exec(std::string("ALTER TABLE runs ADD COLUMN ") + column + " TEXT");
            }
        }
        db_->exec(lab_schema);
        // Only for files from before layout 5. In a newer one a missing row says that the quantity
        // has no due period, and the defaults must not bring it back.
        if (from < 5) {
            auto insert =
                db_->prepare("INSERT OR IGNORE INTO calibration_due(quantity, days) VALUES (?, ?)");
            const calibration_due defaults;
            for (std::size_t q = 0; q < quantities; ++q) {
                if (defaults.days[q]) {
                    insert.bind_text(1, quantity_keys[q])
                        .bind(2, std::int64_t{*defaults.days[q]})
                        .run();
                }
            }
        }
    }

    // The current run's units, metadata and checks, every run's checks for when the next is
    // due, and the due periods.
    void load_lab(sensor_store::restorer& to, const run_info& run) {
        to.units(run.units);
        to.details(run.details);
        calibration_due due;
        // Clears the default periods first, so that a quantity without a row ends up without a
        // period, as write_lab stored it.
        due.days = {};
        auto periods = db_->prepare("SELECT quantity, days FROM calibration_due");
        // The counter goes up only after a successful step; it feeds rows_read_at_start().
        while (periods.step() && ++rows_loaded_) {
            if (const auto q = quantity_index(periods.text(0))) {
                due.days[*q] = static_cast<int>(periods.number(1));
            }
        }
        to.due(due);
        std::size_t current = 0;
        auto checks = db_->prepare(std::string(check_columns) + " ORDER BY time, id");
        while (checks.step() && ++rows_loaded_) {
            auto c = read_check(checks);
            const bool mine = c.run == current_run_;
            // Counts the current run's checks alone, since that is what progress_.checks is
            // compared with.
            current += mine ? 1 : 0;
            // Checks of earlier runs are handed over too, as the next due date may depend on one
            // of them; `mine` tells the store which belong to the current run.
            to.check(std::move(c), mine);
        }
        checks_read_ = current;
    }

    // `p` is in the file now.
    void applied(const pending& p) {
        std::lock_guard lock(progress_mutex_);
        // Adds what was written instead of taking the store's present size, because more may have
        // arrived during the write.
        progress_.log += p.log.size();
        progress_.records += p.records.size();
        progress_.events += p.events.size();
        // A mark is dropped only if it still has the value that was stored. If 40 was written and
        // set_mark has put in 45 meanwhile, 45 stays for the next flush.
        for (const auto& [name, id] : p.marks) {
            if (const auto it = progress_.marks.find(name);
                it != progress_.marks.end() && it->second == id) {
                progress_.marks.erase(it);
            }
        }
        // Each stored block moves its level's count on by one; collect() always hands them over by
        // rising index without a gap.
        for (const auto& b : p.blocks) progress_.blocks[static_cast<std::size_t>(std::get<0>(b))]++;
        if (p.alarms) progress_.alarm_changes = p.alarm_changes;
        if (p.resume) progress_.resume_changes = p.resume_changes;
        if (p.units) progress_.units_changes = p.units_changes;
        if (p.due) progress_.due_changes = p.due_changes;
        progress_.checks += p.checks.size();
        // The codes of the stored records leave from the front, and those of records that came
        // during the write stay behind them.
        progress_.codes.erase(
            progress_.codes.begin(),
            progress_.codes.begin() + static_cast<std::ptrdiff_t>(p.records.size()));
        // The first success after a failure is reported once, the counterpart of the single line
        // in fail().
        if (error_) {
            spdlog::info("The history is written to {} again", file_.string());
            error_.reset();
        }
    }

    // For calls that read db_ directly. If the file is not open it tries once more, and turns the
    // failure into a refusal the caller can pass on.
    void require_open() {
        try {
            if (!db_) open();
        } catch (const sqlite_error& e) {
            fail(e.what());
            throw refusal(refusal_kind::failed,
                          std::string("the history file cannot be opened: ") + e.what());
        }
    }

    run_info find_run(std::int64_t id) { return storage::find_run(*db_, id); }

    // Opens the file with its statements ready, or leaves nothing open.
    void open() {
        // A failure halfway, say while a statement is prepared, must not leave db_ set: other
        // methods take a set db_ as a file with all its statements ready.
        try {
            open_statements();
        } catch (...) {
            close();
            throw;
        }
    }

    // The statements go before the connection they were prepared on. Doing this on an object with
    // nothing open has no effect.
    void close() {
        insert_output_.reset();
        insert_record_.reset();
        write_status_.reset();
        count_records_.reset();
        insert_event_.reset();
        insert_block_.reset();
        db_.reset();
    }

    void open_statements() {
        db_.emplace(file_);
        // Read before anything is written: a newer release's file is left exactly as it is.
        const auto version = static_cast<int>(db_->query_number("PRAGMA user_version"));
        if (version > schema_version) {
            throw history_too_new(fmt::format(
                "{} was written by a newer release of QEL Sensors (layout {}, this release reads "
                "up to {}); it is left unchanged",
                file_.string(), version, schema_version));
        }
        // In this mode readers and the writer do not block each other, which the reading
        // connections rely on.
        db_->exec("PRAGMA journal_mode=WAL");
        // Each drain's transaction is on the disk before the next: a power cut keeps it.
        db_->exec("PRAGMA synchronous=FULL");
        // Set before the migration, so the limit holds for the pages that adds too.
        apply_max_pages();
        if (version < schema_version) migrate(version);
        // After the migration, because the tables must exist.
        index_by_run();
        // A run without an end is the one to go on with after a restart; of several, the newest.
        // The query gives 0 if there is none.
        current_run_ =
            db_->query_number("SELECT id FROM runs WHERE ended IS NULL ORDER BY id DESC");
        if (current_run_ == 0) {
            // A new file, or one whose runs are all closed, gets a fresh run, so there is a
            // current run whenever the file is open.
            db_->prepare("INSERT INTO runs(started) VALUES (?)").bind(1, now_local().seconds).run();
            current_run_ = sqlite3_last_insert_rowid(db_->handle());
        }
        run_first_id_ = first_record_id(*db_, current_run_);
        if (run_first_id_ == 0) {
            // A current run without records starts behind the last id of all runs, by the same
            // rule as in new_run.
            run_first_id_ = db_->query_number("SELECT coalesce(max(id), 0) + 1 FROM records");
        }
        // Prepared last, since the statements name columns that only the migration adds to an
        // older file.
        insert_output_.emplace(
            db_->prepare("INSERT INTO output(id, text, at, esc, carry) VALUES (?, ?, ?, ?, ?)"));
        insert_record_.emplace(db_->prepare(
            "INSERT INTO records(id, run, time, ph, temperature, salinity, conductivity, "
            "transducer_health_code, sensor_diagnostics_code, flags) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?)"));
        write_status_.emplace(db_->prepare(
            "INSERT OR REPLACE INTO status(id, transducer_health, sensor_diagnostics, "
            "sensor_status, transducer_status, transducer_health_code, last_record, last_output) "
            "VALUES (1, ?, ?, ?, ?, ?, ?, ?)"));
        // Adds to the count instead of setting it, which fits write_rows: it knows how many
        // records it adds in its transaction.
        count_records_.emplace(db_->prepare("UPDATE runs SET records = records + ? WHERE id = ?"));
        insert_block_.emplace(db_->prepare(
            "INSERT OR REPLACE INTO summary(run, level, idx, data) VALUES (?, ?, ?, ?)"));
        insert_event_.emplace(
            db_->prepare("INSERT INTO events(run, time, record, kind, text, account) VALUES (?, ?, "
                         "?, ?, ?, ?)"));
    }

    // Every read of one run (its CSV, the current run at start, a deletion) finds its rows
    // through these instead of passing every earlier run's. Made once, for files of any layout
    // (older releases ignore them); without room for them the file is still used, only slower.
    void index_by_run() {
        for (const char* table : {"records", "events"}) {
            const std::string name = std::string(table) + "_by_run";
            // Asked first so that a large file is not indexed again at each start, and so that the
            // warning below appears only for a real failure.
            if (db_->query_number("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                                  "name = '" +
                                  name + "'") > 0) {
                continue;
            }
            try {
                db_->exec("CREATE INDEX " + name + " ON " + table + "(run)");
            } catch (const sqlite_error& e) {
                spdlog::warn("{}: the {} cannot be indexed by run: {}", file_.string(), table,
                             e.what());
            }
        }
    }

    // Brings a file of an older layout (or a new, empty one) up to this release's, in one
    // transaction: a failure leaves it as it was.
    void migrate(int from) {
        transaction t(*db_);
        // Creates what is missing and leaves existing tables alone, columns included. That is why
        // columns added later are checked one by one below.
        db_->exec(schema);
        // Layout 3: events name who asked for them (a table of an older layout lacks the column).
        if (db_->query_number(
                "SELECT count(*) FROM pragma_table_info('events') WHERE name = 'account'") == 0) {
            db_->exec("ALTER TABLE events ADD COLUMN account TEXT");
        }
        // Layout 4: each sensor-log entry knows where it sits in the joined log and in the
        // whole-output reply, so that a reply can start anywhere without reading what is before.
        if (db_->query_number(
                "SELECT count(*) FROM pragma_table_info('output') WHERE name = 'at'") == 0) {
            db_->exec(
                "ALTER TABLE output ADD COLUMN at INTEGER; ALTER TABLE output ADD COLUMN esc "
                "INTEGER; ALTER TABLE output ADD COLUMN carry INTEGER");
        }
        if (db_->query_number(
                "SELECT count(*) FROM pragma_table_info('records') WHERE name = 'flags'") == 0) {
            // Older records keep NULL in the new column, which the readers here count as no flags.
            db_->exec("ALTER TABLE records ADD COLUMN flags INTEGER");
        }
        migrate_lab(from);
        // Needs the columns added above, and fills them for the entries that are there already.
        if (from < 4) place_output();
        // Both conditions are needed: only a file without a layout number can hold the old times,
        // and the threshold shows whether it really does. A new, empty file has no run and is left
        // alone.
        if (from == 0 && db_->query_number("SELECT count(*) FROM runs WHERE started > " +
                                           std::to_string(old_epoch_threshold)) > 0) {
            // The first releases counted seconds from 0001-01-01, not from 1970-01-01.
            const std::string shift = std::to_string(old_epoch_offset);
            // Each text is the first half of an update: the first becomes UPDATE runs SET started
            // = started - 62135596800. A time that is NULL stays NULL.
            for (const char* column :
                 {"runs SET started = started", "runs SET ended = ended", "records SET time = time",
                  "events SET time = time", "status SET last_record = last_record",
                  "status SET last_output = last_output"}) {
                db_->exec(std::string("UPDATE ") + column + " - " + shift);
            }
            spdlog::info(
                "{}: times moved from the first releases' count (from year 1) to this "
                "release's (from 1970)",
                file_.string());
        }
        // Part of the transaction: if anything above fails, the old number stays with the old
        // tables and the next start tries again.
        db_->exec("PRAGMA user_version = " + std::to_string(schema_version));
        t.commit();
    }

    // Gives every sensor-log entry its place, in one pass over the log.
    void place_output() {
        auto rows = db_->prepare("SELECT id, text FROM output ORDER BY id");
        auto update =
            db_->prepare("UPDATE output SET id = ?, at = ?, esc = ?, carry = ? WHERE id = ?");
        output_place place;
        std::string held;
        std::int64_t index = 0;
        while (rows.step()) {
            const std::string text = rows.text(1);
            // Entries are numbered from 1 without a gap, as this release writes them.
            update.bind(1, ++index)
                .bind(2, static_cast<std::int64_t>(place.at))
                .bind(3, static_cast<std::int64_t>(place.esc))
                .bind(4, std::int64_t{place.carry})
                .bind(5, rows.number(0))
                .run();
            // Moves on to where the next entry starts. `held` carries the bytes of a character cut
            // between two entries, so the order of the rows matters.
            place = follow_output(place, held, text);
        }
    }

    void apply_max_pages() {
        if (options_.max_pages) {
            db_->exec("PRAGMA max_page_count=" + std::to_string(*options_.max_pages));
        }
    }

    // Reads into the store (which nothing else uses yet) the newest records of the current run
    // and the newest log entries, with where they stand; the rest stays in the file.
    void load_all() {
        std::size_t log = 0;
        std::size_t records_read = 0;
        std::size_t events_read = 0;
        store_.restore([&](sensor_store::restorer& to) {
            // Ids run from 1 without a gap, so the largest is the number of entries stored.
            log = static_cast<std::size_t>(
                db_->query_number("SELECT coalesce(max(id), 0) FROM output"));
            const std::size_t first_entry =
                log > sensor_store::kept_entries ? log - sensor_store::kept_entries : 0;
            // With all entries loaded the log starts at its very beginning, and the store needs no
            // starting place.
            if (first_entry > 0) {
                auto first = db_->prepare("SELECT at, esc, carry FROM output WHERE id = ?");
                // The entry at index first_entry has the id first_entry + 1; its place is where
                // the part held in memory begins.
                first.bind(1, static_cast<std::int64_t>(first_entry + 1)).step();
                const output_place place{static_cast<std::uint64_t>(first.number(0)),
                                         static_cast<std::uint64_t>(first.number(1)),
                                         static_cast<std::uint32_t>(first.number(2))};
                // If the first loaded entry begins inside a character, the store needs the bytes
                // of it that came before.
                to.output_from(first_entry, place, cut_before(first_entry, place.carry));
            }
            auto output = db_->prepare("SELECT text FROM output WHERE id > ? ORDER BY id");
            output.bind(1, static_cast<std::int64_t>(first_entry));
            while (output.step() && ++rows_loaded_) to.output(output.text(0));

            const auto run = find_run(current_run_);
            load_lab(to, run);
            // The count in the run's row is changed in the same transaction as the records, so it
            // can be used without counting them.
            records_read = static_cast<std::size_t>(run.records);
            const std::size_t first_record = records_read > sensor_store::kept_records
                                                 ? records_read - sensor_store::kept_records
                                                 : 0;
            // Must run before load_summary, which reports a missing summary as damage and would
            // have a good older file moved aside.
            summarize_if_missing(records_read);
            load_summary(to, first_record, records_read);
            auto records = db_->prepare(
                "SELECT time, ph, temperature, salinity, conductivity FROM records WHERE +run = ? "
                "AND id >= ? ORDER BY id");
            // Only the newest records are read, from position first_record to the run's end.
            records.bind(1, current_run_)
                .bind(2, run_first_id_ + static_cast<std::int64_t>(first_record));
            while (records.step() && ++rows_loaded_) to.held_record(read_record(records, 0));
            // The last record's codes, so that a health change across the restart is told.
            auto codes = db_->prepare(
                "SELECT transducer_health_code, sensor_diagnostics_code FROM records WHERE run = "
                "? ORDER BY id DESC LIMIT 1");
            if (codes.bind(1, current_run_).step()) {
                // A run without records has no last codes, and the store is then told nothing.
                to.last_codes(record_codes{codes.text(0), codes.text(1)});
            }
            auto events = db_->prepare(
                "SELECT time, record, kind, text, account FROM events WHERE run = ? ORDER BY id");
            events.bind(1, current_run_);
            while (events.step() && ++rows_loaded_) {
                to.event(local_time{events.number(0)}, static_cast<std::size_t>(events.number(1)),
                         events.text(2), events.text(3), read_text(events, 4));
                // Becomes progress_.events, so that the restored events are not written a second
                // time.
                ++events_read;
            }
            auto alarms = db_->prepare("SELECT quantity, low, high FROM alarm_limits");
            while (alarms.step() && ++rows_loaded_) {
                auto limit = [&](int column) -> std::optional<double> {
                    if (alarms.is_null(column)) return std::nullopt;
                    return alarms.real(column);
                };
                // NULL means no limit on that side; either side may be missing.
                to.alarm(alarms.text(0), {limit(1), limit(2)});
            }
            auto resume = db_->prepare("SELECT port, connected, scanning, kind, baud FROM resume");
            if (resume.step()) {
                to.resume({resume.text(0), resume.number(1) != 0, resume.number(2) != 0,
                           resume.text(3), static_cast<int>(resume.number(4))});
            }
            auto status = db_->prepare(
                "SELECT transducer_health, sensor_diagnostics, sensor_status, transducer_status, "
                "transducer_health_code, last_record, last_output FROM status WHERE id = 1");
            if (status.step()) {
                to.status(
                    {read_text(status, 0), read_text(status, 1), static_cast<int>(status.number(2)),
                     static_cast<int>(status.number(3)), read_text(status, 4), std::nullopt},
                    read_time(status, 5), read_time(status, 6));
            }
        });
        // Read after the restore, because restoring limits, units and periods may count as
        // changes. Taken as stored here, they keep the first flush from writing back what was just
        // read.
        const auto [alarm_changes, resume_changes] = store_.read(
            [](const store_view& v) { return std::pair(v.alarm_changes(), v.resume_changes()); });
        const auto [units_changes, due_changes] = store_.read(
            [](const store_view& v) { return std::pair(v.units_changes(), v.due_changes()); });
        // Taken after the calls to the store, not around them, to keep the order of the locks.
        std::lock_guard lock(progress_mutex_);
        progress_.resume_changes = resume_changes;
        progress_.units_changes = units_changes;
        progress_.due_changes = due_changes;
        progress_.checks = checks_read_;
        progress_.log = log;
        progress_.records = records_read;
        progress_.events = events_read;
        progress_.alarm_changes = alarm_changes;
        // The loaded records are all in the file, so no codes wait for them.
        progress_.codes.clear();
    }

    // The last `count` bytes of the log before entry `entry`: a character cut there.
    std::string cut_before(std::size_t entry, std::uint32_t count) {
        std::string cut;
        auto q = db_->prepare("SELECT text FROM output WHERE id <= ? ORDER BY id DESC");
        // Goes back from the newest of the earlier entries until enough bytes are together, since
        // a character may be spread over several short entries. For two bytes before "ab", "c" it
        // joins "abc" and keeps "bc".
        q.bind(1, static_cast<std::int64_t>(entry));
        while (cut.size() < count && q.step()) cut.insert(0, q.text(0));
        // The smaller of the two counts keeps substr in range if the log is shorter than asked.
        return cut.substr(cut.size() - std::min<std::size_t>(count, cut.size()));
    }

    // The current run's summary goes on from what the file keeps: a few blocks of each level and
    // the records of the open lowest block; the levels held in memory are read whole.
    void load_summary(sensor_store::restorer& to, std::size_t first_record, std::size_t records) {
        summary::builder builder =
            summary_of_run(*db_, current_run_, run_first_id_, records, rows_loaded_);
        std::array<std::vector<summary::block>, summary::level_count> held;
        std::array<std::size_t, summary::level_count> first_blocks{};
        // Runs inside the store's restore, so this lock is again taken after the store's.
        std::lock_guard lock(progress_mutex_);
        for (int level = 0; level < summary::level_count; ++level) {
            // If a block of some level held 64 records, 200 records would make 3 complete ones;
            // the remaining 8 are in the open block the builder restores.
            const std::size_t complete = records / summary::block_size(level);
            progress_.blocks[static_cast<std::size_t>(level)] = complete;
            // Low levels have many blocks and stay in the file: the first block held is the one
            // after the last complete one. From held_levels_from up all blocks are in memory, so
            // it is 0.
            first_blocks[static_cast<std::size_t>(level)] =
                level < sensor_store::held_levels_from ? complete : 0;
            if (level >= sensor_store::held_levels_from) {
                held[static_cast<std::size_t>(level)] =
                    read_blocks(*db_, current_run_, level, 0, complete, rows_loaded_);
            }
        }
        to.series_from(current_run_, first_record, std::move(builder), std::move(held),
                       first_blocks);
    }

    // A file of an older layout has no summary of its current run: it is made once, in one pass.
    void summarize_if_missing(std::size_t records) {
        const std::size_t blocks = records / summary::block_size(0);
        // A run too short for one complete block has nothing stored to miss.
        if (blocks == 0) return;
        // Looks only at the newest complete block of the lowest level. Blocks are stored in the
        // same transaction as their records, so if this one is there the earlier ones are too.
        if (!read_blocks(*db_, current_run_, 0, blocks - 1, blocks, rows_loaded_).empty()) return;
        spdlog::info("{}: summarizing the current run's {} records for its charts (once)",
                     file_.string(), records);
        transaction t(*db_);
        // Clears any partial summary first; it and the new blocks are one transaction, so an
        // interrupted pass is done again at the next start.
        db_->prepare("DELETE FROM summary WHERE run = ?").bind(1, current_run_).run();
        summary::builder builder;
        auto q = db_->prepare(
            "SELECT time, ph, temperature, salinity, conductivity FROM records WHERE +run = ? AND "
            "id >= ? ORDER BY id");
        q.bind(1, current_run_).bind(2, run_first_id_);
        bool top = false;
        while (q.step()) {
            // One record can complete blocks on several levels at once, hence a loop over what
            // push returns.
            for (const auto& done : builder.push(read_record(q, 0))) {
                write_block(done.level, done.index, done.summary);
                top = top || done.level == summary::level_count - 1;
            }
        }
        // The top changes with each block of the highest level, so it is written once, after the
        // last.
        if (top) write_block(summary::level_count, 0, builder.top());
        t.commit();
    }

    // Needs writing_ held and a transaction open. It changes nothing in memory, so the caller may
    // roll back and try again; the counters move in applied().
    void write_rows(const pending& p) {
        std::int64_t entry = 0;
        std::int64_t position = 0;
        {
            std::lock_guard lock(progress_mutex_);
            entry = static_cast<std::int64_t>(progress_.log);
            position = static_cast<std::int64_t>(progress_.records);
        }
        for (const auto& e : p.log) {
            // Log ids start at 1, so the number is raised before use: with 120 entries stored, the
            // next gets id 121.
            insert_output_->bind(1, ++entry)
                .bind_blob(2, e.text)
                .bind(3, static_cast<std::int64_t>(e.place.at))
                .bind(4, static_cast<std::int64_t>(e.place.esc))
                .bind(5, std::int64_t{e.place.carry})
                .run();
        }
        for (std::size_t i = 0; i < p.records.size(); ++i) {
            const record& r = p.records[i];
            auto& s = *insert_record_;
            // Positions start at 0 and are raised after use: with first id 5001 and 40 records
            // stored, the next gets id 5041. Consecutive ids are what every read by position
            // depends on.
            s.bind(1, run_first_id_ + position++).bind(2, current_run_).bind(3, r.time.seconds);
            int column = 4;
            for (const double value : {r.ph, r.temperature, r.salinity, r.conductivity}) {
                // Bound as NULL on purpose, and read_reading turns it back into NaN.
                if (std::isnan(value)) {
                    s.bind_null(column++);
                } else {
                    s.bind(column++, value);
                }
            }
            // Fixed column numbers that follow the four readings in 4 to 7; they must match the
            // order in insert_record_.
            s.bind_text(8, p.codes[i].codes.transducer_health)
                .bind_text(9, p.codes[i].codes.sensor_diagnostics)
                .bind(10, std::int64_t{p.codes[i].flags});
            s.run();
        }
        for (const auto& [level, index, block] : p.blocks) {
            write_block(level, index, block);
        }
        if (p.top) write_block(summary::level_count, 0, *p.top);
        for (const auto& [name, id] : p.marks) {
            // Replaces the earlier row of the same name, so the table keeps one value for each
            // mark.
            db_->prepare("INSERT OR REPLACE INTO marks(name, record) VALUES (?, ?)")
                .bind_text(1, name)
                .bind(2, id)
                .run();
        }
        // The table has a single row, replaced as a whole, so each value must be bound each time,
        // NULLs included.
        auto& s = *write_status_;
        bind_optional(s, 1, p.status.transducer_health);
        bind_optional(s, 2, p.status.sensor_diagnostics);
        s.bind(3, std::int64_t{p.status.sensor_status});
        s.bind(4, std::int64_t{p.status.transducer_status});
        bind_optional(s, 5, p.status.transducer_health_code);
        bind_optional(s, 6, p.last_record);
        bind_optional(s, 7, p.last_output);
        s.run();
        if (!p.records.empty()) {
            // In the same transaction as the records themselves, so the count cannot differ from
            // the rows after a crash.
            count_records_->bind(1, static_cast<std::int64_t>(p.records.size()))
                .bind(2, current_run_)
                .run();
        }
        for (const auto& e : p.events) {
            // No id is given: SQLite hands out rising ones, and the readers sort by them to get
            // the events in the order they happened.
            insert_event_->bind(1, current_run_)
                .bind(2, e.time.seconds)
                .bind(3, static_cast<std::int64_t>(e.record))
                .bind_text(4, e.kind)
                .bind_text(5, e.text);
            bind_optional(*insert_event_, 6, e.account);
            insert_event_->run();
        }
        if (p.alarms) write_alarms(*p.alarms);
        write_lab(p);
        if (p.resume) {
            db_->prepare(
                   "INSERT OR REPLACE INTO resume(id, port, connected, scanning, kind, baud) "
                   "VALUES (1, ?, ?, ?, ?, ?)")
                .bind_text(1, p.resume->port)
                .bind(2, std::int64_t{p.resume->connected})
                .bind(3, std::int64_t{p.resume->scanning})
                .bind_text(4, p.resume->kind)
                .bind(5, std::int64_t{p.resume->baud})
                .run();
        }
    }

    // Blocks always go to the current run. Replacing an existing row is needed for the top block,
    // which is stored again under the same key each time it changes.
    void write_block(int level, std::size_t index, const summary::block& block) {
        insert_block_->bind(1, current_run_)
            .bind(2, std::int64_t{level})
            .bind(3, static_cast<std::int64_t>(index))
            .bind_blob(4, summary::encode(block))
            .run();
    }

    // Few rows, set rarely: written whole.
    void write_alarms(const std::map<std::string, alarm_limits>& alarms) {
        // A quantity whose limits were removed is not in the map, so its old row can only go this
        // way.
        db_->exec("DELETE FROM alarm_limits");
        auto insert =
            db_->prepare("INSERT INTO alarm_limits(quantity, low, high) VALUES (?, ?, ?)");
        for (const auto& [quantity, limits] : alarms) {
            insert.bind_text(1, quantity);
            int column = 2;
            // Low first, then high, into the columns 2 and 3 in that order.
            for (const auto& limit : {limits.low, limits.high}) {
                if (limit) {
                    insert.bind(column++, *limit);
                } else {
                    insert.bind_null(column++);
                }
            }
            insert.run();
        }
    }

    // One console line when writing starts to fail, none for each retry after it.
    void fail(const std::string& reason) {
        std::lock_guard lock(progress_mutex_);
        if (!error_) {
            spdlog::error("Cannot write the history to {}: {}. Kept in memory and tried again.",
                          file_.string(), reason);
        }
        // Updated at each failure, although only the first is logged, so status() shows the latest
        // reason.
        error_ = reason;
    }

    // Keeps the damaged file for rescue instead of deleting it. The time in the name, such as
    // .damaged-20240305-070809, keeps an earlier one from being replaced.
    void set_aside(const std::string& reason) {
        const civil_time now = to_civil(now_local());
        const std::string suffix =
            fmt::format(".damaged-{:04}{:02}{:02}-{:02}{:02}{:02}", now.year, now.month, now.day,
                        now.hour, now.minute, now.second);
        // The write-ahead log and its index must go along: left behind, they would lie beside the
        // new database under the names SQLite looks for, and the damaged file would lack its
        // latest changes.
        for (const char* companion : {"", "-wal", "-shm"}) {
            const std::filesystem::path from = file_.string() + companion;
            std::error_code ignored;
            if (!std::filesystem::exists(from, ignored)) continue;
            // Failures are not thrown: the caller tries to open the file again anyway, and that
            // attempt shows whether the way is clear.
            std::filesystem::rename(from, file_.string() + suffix + companion, ignored);
        }
        spdlog::error("{} is not a usable history file ({}); moved aside as {}, starting empty",
                      file_.string(), reason, file_.string() + suffix);
    }

    // Sleeps first and then flushes, until it is told to stop. The flush after the last sleep is
    // left to the destructor.
    void run(stop_signal& stop) {
        while (sleep_unless_stopped(stop, options_.period)) flush();
    }

    sensor_store& store_;
    const std::filesystem::path file_;
    history_options options_;
    // Optional so that load() can give it up and take it anew on another file.
    std::optional<file_lock> lock_;
    // What the file holds of the store, and the codes of the records it does not hold yet (the
    // store keeps no codes). Taken inside the store's lock, never the other way round.
    mutable std::mutex progress_mutex_;
    // Each count is also the index of the first item not stored yet. The counts may only grow
    // after a commit, except when new_run starts them afresh.
    struct {
        std::size_t log = 0;                                     // entries of the sensor log
        std::size_t records = 0;                                 // records of the current run
        std::size_t events = 0;                                  // events of the current run
        std::uint64_t alarm_changes = 0;                         // the alarm limits' change
        std::uint64_t resume_changes = 0;                        // where to go on after a restart
        std::uint64_t units_changes = 0;                         // the current run's units
        std::size_t checks = 0;                                  // the current run's checks
        std::uint64_t due_changes = 0;                           // the due periods
        std::array<std::size_t, summary::level_count> blocks{};  // of the current run's summary
        std::deque<stored_codes> codes;
        std::map<std::string, std::int64_t> marks;  // set since stored
    } progress_;
    std::optional<std::string> error_;  // why writing fails now, while it does
    // Guards db_, the prepared statements and the current run's ids as well, since all of them
    // belong to the one writing connection.
    std::mutex writing_;                // one flush at a time: the writer's, or a caller's
    // Empty while the file cannot be opened, so it is tested or opened before each use.
    std::optional<database> db_;
    std::int64_t current_run_ = 0;
    // The id of position 0 in the current run, added to each position on writing and loading.
    std::int64_t run_first_id_ = 0;
    std::size_t rows_loaded_ = 0;
    std::size_t checks_read_ =
        0;  // the current run's checks, at load  // read when the file was loaded  // the id of the
            // current run's first record, stored or to be
    reading_pool readers_;
    // Declared after db_, so these statements are destroyed before the connection they belong to.
    std::optional<statement> insert_output_;
    std::optional<statement> insert_record_;
    std::optional<statement> write_status_;
    std::optional<statement> count_records_;
    std::optional<statement> insert_event_;
    std::optional<statement> insert_block_;
    // Last of the members, so it is destroyed first, before anything its loop uses.
    stoppable_thread thread_;
};

}  // namespace

// An SQLite error does not stop the service: the history is returned all the same and keeps trying
// to write. A file held by another service does, as the lock in the constructor throws. The store
// must outlive the returned object, which keeps a reference to it.
std::unique_ptr<history> start_history(sensor_store& store, const std::filesystem::path& file,
                                       history_options options) {
    auto history = std::make_unique<sqlite_history>(store, file, options);
    history->load();
    history->start();
    return history;
}

}  // namespace qel::storage
