// qel-make-history: a history file holding a long series, for measuring the service on it.
//
//   qel-make-history --file F --records N [--start "2026-01-01 00:00:00"] [--interval 1]
//                    [--layout3]
//
// Each record is a data sentence as the simulated sensor writes it, line end included, kept in
// the sensor log and read as a record. By default the file is written by the service's own code
// (the store with the history file as its sink), so it is whatever this build writes. With
// --layout3 the same content goes straight into the file by SQL in layout 3 (the 1.1 releases'),
// in large transactions: for a release whose store holds the whole series in memory, which a
// year of records would not fit into quickly.
#include <sqlite3.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "storage/history.hpp"
#include "store/parser.hpp"
#include "store/sensor_store.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// What the command line asks for. An empty `file` and zero `records` stand for options not given,
// which parse_options refuses; the interval is in seconds, and parse_options replaces the blank
// `start` before it reads any argument.
struct options {
    std::filesystem::path file;
    std::int64_t records = 0;
    qel::local_time start{};
    std::int64_t interval = 1;
    bool layout3 = false;
};

// Ends the process with status 2, while a failure once the work has begun makes main return 1.
// Callers lean on it not returning: the `*start` in parse_options is read right after the check
// that calls it.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "qel-make-history: %s\n"
                 "usage: qel-make-history --file F --records N [--start \"YYYY-MM-DD HH:MM:SS\"] "
                 "[--interval SECONDS] [--layout3]\n",
                 why);
    std::exit(2);
}

std::optional<qel::local_time> parse_start(const std::string& text) {
    qel::civil_time c{};
    // Catches anything after the seconds. "2026-01-01 00:00:00" fills six fields and passes; the
    // same text with an "x" or a space behind it fills seven, and a date without a time only
    // three, so both are refused.
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &c.year, &c.month, &c.day, &c.hour,
                    &c.minute, &c.second, &tail) != 6) {
        return std::nullopt;
    }
    return qel::make_local_time(c);
}

options parse_options(int argc, char** argv) {
    options o;
    // The default start, which a later --start overwrites.
    o.start = *qel::make_local_time({2026, 1, 1, 0, 0, 0});
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the argument after the current one and moves `i` past it, so that the loop does
        // not read a value as an option of its own.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("a value is missing");
            return argv[++i];
        };
        if (arg == "--file") {
            o.file = value();
        } else if (arg == "--records") {
            // Text that does not begin with a number gives 0 here, which the check after the loop
            // refuses along with negative counts; the interval works the same way.
            o.records = std::strtoll(value().c_str(), nullptr, 10);
        } else if (arg == "--start") {
            const auto start = parse_start(value());
            if (!start) usage("--start must read YYYY-MM-DD HH:MM:SS");
            o.start = *start;
        } else if (arg == "--interval") {
            o.interval = std::strtoll(value().c_str(), nullptr, 10);
        } else if (arg == "--layout3") {
            o.layout3 = true;
        } else if (arg == "-h" || arg == "--help") {
            usage("writes a history file of N records");
        } else {
            usage("unknown argument");
        }
    }
    // Both fill functions rely on at least one record: the last one triggers the closing flush or
    // supplies the status row, and main divides by the count.
    if (o.file.empty() || o.records <= 0 || o.interval <= 0) {
        usage("--file, and --records and --interval above 0, are needed");
    }
    return o;
}

// Sentence number `i` at sensor time `t`, as the simulator writes it: the readings follow i, the
// checksum is the XOR of the text after the second comma.
std::string sentence(std::int64_t i, qel::local_time t) {
    const qel::civil_time c = qel::to_civil(t);
    // Readings are kept as whole hundredths and tenths, so no floating-point rounding reaches the
    // text. For i = 57, ph is 807 and temperature 127, written as 8.07 and 12.7; the %02d keeps
    // the zero in 8.07. The pH repeats after 50 sentences, the temperature after 10.
    const int ph = 800 + static_cast<int>(i % 50);
    const int temperature = 120 + static_cast<int>(i % 10);
    char body[80];
    const int length = std::snprintf(body, sizeof body,
                                     "%04d:%02d:%02d:%02d:%02d:%02d,%d.%02d,%d.%d,35.1,52.7,0,0,"
                                     "0,0,0,0",
                                     c.year, c.month, c.day, c.hour, c.minute, c.second, ph / 100,
                                     ph % 100, temperature / 10, temperature % 10);
    // Computed over the body alone, before the head exists, because the head carries the result.
    // The XOR of single bytes stays within one byte, so two hex digits hold it.
    unsigned crc = 0;
    for (int k = 0; k < length; ++k) crc ^= static_cast<unsigned char>(body[k]);
    char head[16];
    std::snprintf(head, sizeof head, "$QEL,%02X,", crc);
    std::string text = head;
    text.append(body, static_cast<std::size_t>(length)).append("\r\n");
    return text;
}

// Runs the generated sentence through the parser the service uses, so the values stored are those
// it reads from the text, not the numbers the text was made from. A sentence without a reading
// throws, which ends the run through the handler in main.
qel::sentence_reading reading_of(const std::string& text, qel::local_time t) {
    auto parsed = qel::parse_sentence(text, t);
    if (!parsed || !parsed->reading) throw std::runtime_error("not a data sentence: " + text);
    return std::move(*parsed->reading);
}

// Progress lines on stderr, which leaves stdout to the figures main prints at the end. The rate is
// the average since construction, not since the previous line, so build it just before the loop it
// measures.
class progress {
  public:
    explicit progress(std::int64_t total) : total_(total) {}
    void report(std::int64_t done) const {
        const double seconds = std::chrono::duration<double>(clock_type::now() - started_).count();
        std::fprintf(stderr, "%" PRId64 " / %" PRId64 " records, %.1f s, %.0f records/s\n", done,
                     total_, seconds, seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    }

  private:
    std::int64_t total_;
    clock_type::time_point started_ = clock_type::now();
};

// Records between progress lines, and between flushes when writing through the store. With 250,000
// records the steps fall at 100,000, 200,000 and, as the last record also counts, 250,000.
constexpr std::int64_t flush_every = 100'000;

// Through the store, as the service stores what the sensor sends.
void fill_through_store(const options& o) {
    // Declared before the history that is attached to it, so the history is destroyed first, also
    // when an exception leaves this function.
    qel::sensor_store store;
    auto history = qel::storage::start_history(store, o.file);
    const progress shown(o.records);
    for (std::int64_t i = 0; i < o.records; ++i) {
        // Sensor time comes from the record number, not the clock: with an interval of 60, record
        // i = 2 lies 120 seconds after the start.
        const qel::local_time t{o.start.seconds + i * o.interval};
        std::string text = sentence(i, t);
        // The reading must be taken before the text is moved into the store on the next line.
        const auto reading = reading_of(text, t);
        store.output_drained(std::move(text));
        store.apply(reading);
        if ((i + 1) % flush_every == 0 || i + 1 == o.records) {
            if (!history->flush()) throw std::runtime_error("the history file cannot be written");
            shown.report(i + 1);
        }
    }
    // Done here and not left to the end of the scope, so the write comes at a visible point; main
    // measures the file as soon as this function returns.
    history.reset();  // the last write, and the file closed
}

// --- Layout 3 by SQL

class sql_file {
  public:
    explicit sql_file(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) fail("open");
    }
    // SQLite refuses to close a connection that still has unfinalized statements, so each
    // statement_owner must be declared after its sql_file and thus be destroyed before it.
    ~sql_file() { sqlite3_close(db_); }
    sql_file(const sql_file&) = delete;
    sql_file& operator=(const sql_file&) = delete;

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
    }
    // The caller owns the statement returned and must finalize it; here a statement_owner takes it
    // at once.
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail(sql);
        return s;
    }
    // For statements that return no rows: one step must finish them. The reset makes the statement
    // ready for the next record, and clearing the bindings turns a parameter left unbound next
    // time into NULL instead of the previous record's value.
    void run(sqlite3_stmt* s) {
        if (sqlite3_step(s) != SQLITE_DONE) fail("step");
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    std::int64_t last_id() const { return sqlite3_last_insert_rowid(db_); }
    // sqlite3_errmsg describes the latest call on the connection, so this has to be called before
    // any other call on it.
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db_));
    }

  private:
    sqlite3* db_ = nullptr;
};

// Finalizes its statement on every way out of the scope. Construct it in place and do not copy it:
// two copies would finalize the same statement twice.
struct statement_owner {
    sqlite3_stmt* s;
    ~statement_owner() { sqlite3_finalize(s); }
};

// The tables of layout 3 as the 1.1 releases create them, with the indexes by run they add.
constexpr const char* layout3_schema = R"(
CREATE TABLE runs(id INTEGER PRIMARY KEY, started INTEGER, ended INTEGER,
    records INTEGER NOT NULL DEFAULT 0, serial_number TEXT, firmware TEXT);
CREATE TABLE records(id INTEGER PRIMARY KEY, run INTEGER NOT NULL, time INTEGER NOT NULL,
    ph, temperature, salinity, conductivity, transducer_health_code TEXT,
    sensor_diagnostics_code TEXT);
CREATE TABLE output(id INTEGER PRIMARY KEY, text BLOB NOT NULL);
CREATE TABLE status(id INTEGER PRIMARY KEY CHECK (id = 1), transducer_health TEXT,
    sensor_diagnostics TEXT, sensor_status INTEGER NOT NULL, transducer_status INTEGER NOT NULL,
    transducer_health_code TEXT, last_record INTEGER, last_output INTEGER);
CREATE TABLE events(id INTEGER PRIMARY KEY, run INTEGER NOT NULL, time INTEGER NOT NULL,
    record INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL, account TEXT);
CREATE TABLE alarm_limits(quantity TEXT PRIMARY KEY, low, high);
CREATE TABLE resume(id INTEGER PRIMARY KEY CHECK (id = 1), port TEXT NOT NULL,
    connected INTEGER NOT NULL, scanning INTEGER NOT NULL, kind TEXT NOT NULL,
    baud INTEGER NOT NULL);
CREATE INDEX records_by_run ON records(run);
CREATE INDEX events_by_run ON events(run);
)";

// Stores NaN as NULL. `index` counts from 1, as SQLite numbers parameters.
void bind_reading(sqlite3_stmt* s, int index, double value) {
    if (std::isnan(value)) {
        sqlite3_bind_null(s, index);
    } else {
        sqlite3_bind_double(s, index, value);
    }
}

void fill_layout3(const options& o) {
    sql_file db(o.file);
    // Nothing to keep safe while the file is made: it is thrown away if this fails.
    db.exec("PRAGMA journal_mode=OFF");
    // Commits no longer wait for the disk. SQLite does not let this setting or the journal mode
    // change inside a transaction, so both come before BEGIN.
    db.exec("PRAGMA synchronous=OFF");
    // A negative size is in KiB: 262,144 KiB is a page cache of 256 MiB.
    db.exec("PRAGMA cache_size=-262144");
    db.exec("BEGIN");
    db.exec(layout3_schema);
    // The time of this run of the tool, used for the run's start and for the status row; the
    // records carry the sensor time counted from `o.start`.
    const qel::local_time now = qel::now_local();
    {
        statement_owner run{db.prepare("INSERT INTO runs(started) VALUES (?)")};
        sqlite3_bind_int64(run.s, 1, now.seconds);
        db.run(run.s);
    }
    // Must be read before the loop, since each insert there changes the connection's last row id.
    const std::int64_t run_id = db.last_id();
    statement_owner output{db.prepare("INSERT INTO output(text) VALUES (?)")};
    statement_owner insert{
        db.prepare("INSERT INTO records(run, time, ph, temperature, salinity, conductivity, "
                   "transducer_health_code, sensor_diagnostics_code) VALUES (?, ?, ?, ?, ?, ?, ?, "
                   "?)")};
    const progress shown(o.records);
    // Only the final reading is kept, for the status row. As there is at least one record, it
    // holds a value once the loop is done.
    std::optional<qel::sentence_reading> last;
    constexpr std::int64_t transaction_rows = 1'000'000;
    for (std::int64_t i = 0; i < o.records; ++i) {
        const qel::local_time t{o.start.seconds + i * o.interval};
        const std::string text = sentence(i, t);
        auto reading = reading_of(text, t);
        // Stored as a blob with its line end. In the new file, the output row and the record row
        // of one sentence get the same id, since both tables receive one row per pass.
        sqlite3_bind_blob(output.s, 1, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        db.run(output.s);
        sqlite3_bind_int64(insert.s, 1, run_id);
        sqlite3_bind_int64(insert.s, 2, reading.values.time.seconds);
        bind_reading(insert.s, 3, reading.values.ph);
        bind_reading(insert.s, 4, reading.values.temperature);
        bind_reading(insert.s, 5, reading.values.salinity);
        bind_reading(insert.s, 6, reading.values.conductivity);
        const auto& codes = reading.codes;
        sqlite3_bind_text(insert.s, 7, codes.transducer_health.data(),
                          static_cast<int>(codes.transducer_health.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.s, 8, codes.sensor_diagnostics.data(),
                          static_cast<int>(codes.sensor_diagnostics.size()), SQLITE_TRANSIENT);
        db.run(insert.s);
        // A transaction covers 1,000,000 records, which is two million rows. A new one is opened
        // at once, even after the last record, because the run's count, the status row and the
        // closing COMMIT need it.
        if ((i + 1) % transaction_rows == 0) {
            db.exec("COMMIT");
            db.exec("BEGIN");
        }
        if ((i + 1) % flush_every == 0 || i + 1 == o.records) shown.report(i + 1);
        // Moved only after its values and codes have been bound above.
        if (i + 1 == o.records) last = std::move(reading);
    }
    {
        statement_owner count{db.prepare("UPDATE runs SET records = ? WHERE id = ?")};
        sqlite3_bind_int64(count.s, 1, o.records);
        sqlite3_bind_int64(count.s, 2, run_id);
        db.run(count.s);
    }
    {
        // The status the last sentence leaves, as the store sets it.
        statement_owner status{db.prepare(
            "INSERT INTO status(id, transducer_health, sensor_diagnostics, sensor_status, "
            "transducer_status, transducer_health_code, last_record, last_output) VALUES (1, ?, "
            "?, ?, ?, ?, ?, ?)")};
        const auto health = qel::transducer_health_text(last->codes.transducer_health);
        const auto diagnostics = qel::sensor_diagnostics_text(last->codes.sensor_diagnostics);
        // A code without a text becomes an empty string. The copy into a std::string also provides
        // the terminating zero that the length of -1 below relies on.
        const std::string health_text(health.value_or(""));
        const std::string diagnostics_text(diagnostics.value_or(""));
        sqlite3_bind_text(status.s, 1, health_text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(status.s, 2, diagnostics_text.c_str(), -1, SQLITE_TRANSIENT);
        // The status columns are NOT NULL, so a status the sentence did not give goes in as 0.
        sqlite3_bind_int(status.s, 3, last->sensor_status.value_or(0));
        sqlite3_bind_int(status.s, 4, last->transducer_status.value_or(0));
        sqlite3_bind_text(status.s, 5, last->codes.transducer_health.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(status.s, 6, now.seconds);
        sqlite3_bind_int64(status.s, 7, now.seconds);
        db.run(status.s);
    }
    // Set inside the last transaction, together with the run's count and the status row. The
    // COMMIT has to follow before the switch to WAL, which SQLite does not allow within a
    // transaction.
    db.exec("PRAGMA user_version=3");
    db.exec("COMMIT");
    // The journal the service itself keeps, so that its first open changes nothing.
    db.exec("PRAGMA journal_mode=WAL");
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse_options(argc, argv);
    const auto started = clock_type::now();
    std::error_code exists;
    // The error_code form does not throw. If the check itself fails it yields false, and opening
    // the file then reports the problem.
    if (std::filesystem::exists(o.file, exists)) {
        std::fprintf(stderr, "qel-make-history: %s exists; a new file is written\n",
                     o.file.c_str());
        return 1;
    }
    try {
        if (o.layout3) {
            fill_layout3(o);
        } else {
            fill_through_store(o);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qel-make-history: %s\n", e.what());
        return 1;
    }
    std::uintmax_t bytes = 0;
    // Adds the write-ahead log when one is left beside the file. A missing companion sets `ec` and
    // is skipped, as the size returned with an error is not a real one.
    for (const char* companion : {"", "-wal"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(o.file.string() + companion, ec);
        if (!ec) bytes += size;
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    std::printf("records %" PRId64 "\nbytes %ju\nbytes_per_record %.1f\nseconds %.1f\n", o.records,
                bytes, static_cast<double>(bytes) / static_cast<double>(o.records), seconds);
    return 0;
}
