#pragma once
// The history file: everything the sensor store gathers (the sensor log, the records with their
// codes, the latest status, each run's events, the alarm limits) kept in an SQLite file, so that
// a restart, a crash or a power cut loses nothing that was stored. Loaded before the service
// serves; written by a thread of its own a few times a second, never under the request lock, so
// a slow disk holds up no reading; a request that changes what the file keeps waits until it is
// written.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "store/lab_book.hpp"
#include "store/records.hpp"

namespace qel {
class sensor_store;
}

namespace qel::storage {

// Another service holds the file.
struct history_in_use : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file was written by a newer release: it is left as it is.
struct history_too_new : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The layout of the history file this release writes, kept in the file's user_version. Files
// of an older layout are brought up to it when opened.
constexpr int schema_version = 5;
// Runs a file holds at most: a script starting runs in a loop stops here, not at a full disk.
constexpr std::int64_t max_runs = 10'000;

// How the file stands, for /health.
struct storage_status {
    std::string file;
    std::optional<std::string> error;  // why writing fails now, while it does
};

struct history_options {
    // How often the writer looks for what is new: well inside one drain.
    std::chrono::milliseconds period{250};
    // A ceiling on the file's pages, to play a full disk in tests.
    std::optional<int> max_pages;
};

// One run: the history from one "new run" to the next.
struct run_info {
    std::int64_t id = 0;
    std::optional<local_time> started;
    std::optional<local_time> ended;  // none for the current run
    std::int64_t records = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware;
    run_units units;  // as the run started, or as changed during it
    run_details details;
};

// The JSON objects of a run's units and metadata, as the file keeps them and the routes answer
// them: {"ph": "", "temperature": "°C", ...}; {"site": "Pier 3", "depth": 2.5} (members absent
// when not set).
nlohmann::json units_object(const run_units& units);
nlohmann::json details_object(const run_details& details);
// The units an object names, the defaults for the rest.
run_units units_from_object(const nlohmann::json& object);
// `base` with the members of `object` applied (null or "" clears one, texts are trimmed); refused
// (invalid, naming the member) for a member of the wrong type or out of its range.
run_details apply_details(const nlohmann::json& object, run_details base = {});

// Which records of a run a window export holds: positions, both included.
struct export_window {
    std::size_t first = 0;
    std::size_t last = 0;
    bool empty = false;  // no record in the window
};

// The CSV's header comment and columns; the first five are those of the page's own export,
// with the run's units.
// "2024-03-05T14:07:09+01:00,8.05,12.3,35.1,52.7,0,Good,0,Good,ok"
// The comment names the run, its metadata ("# site: Pier 3") and, for a window, the window.
std::string csv_comment(const run_info& run, const std::optional<export_window>& window = {});
std::string csv_header(const run_info& run, const std::optional<export_window>& window = {});
std::string csv_row(const record& r, const record_codes& codes, unsigned flags);
// A text cell as a spreadsheet reads it as text: quoted when it holds a comma, a quote or a line
// break, and with a leading apostrophe when it starts as a formula would (= + - @ tab CR).
std::string csv_text_cell(std::string_view text);
// "qel-run-3.csv", "qel-run-3-window-120-150.csv"
std::string export_file_name(std::int64_t run, const std::optional<export_window>& window,
                             std::string_view suffix);

// A run's export from a snapshot of the file, on a connection of its own: reading it never
// holds up the writer. Used by one thread at a time.
class csv_reader {
  public:
    virtual ~csv_reader() = default;
    // The next part (about 64 KiB), empty at the end.
    virtual std::string next() = 0;
    // The records it holds, when a window was asked for.
    virtual std::optional<export_window> window() const { return std::nullopt; }
};

// Which rows of a run's CSV, and who the sensor is for a run that has not stored it yet.
struct csv_options {
    std::size_t from = 0;           // record positions within the run, 0-based, inclusive
    std::optional<std::size_t> to;  // none: to the last record
    // Named in the current run's header when the run holds none (they are stored at its close).
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware;
    // And a window of the sensor's clock, in seconds as the chart's times, both ends included;
    // refused (invalid) for a run whose clock went back.
    std::optional<std::int64_t> from_time;
    std::optional<std::int64_t> to_time;
};

class history {
  public:
    virtual ~history() = default;
    // Every run, oldest first; the last one is the current run.
    virtual std::vector<run_info> runs() = 0;
    // Closes the current run (with the sensor's serial number and firmware when known) and
    // starts a new one: the series and the status start empty, the sensor log stays. Refused
    // (failed) when what is in memory cannot be stored first.
    virtual run_info new_run(std::optional<std::string> serial_number,
                             std::optional<std::string> firmware, run_details details = {}) = 0;
    // Sets a run's metadata (the current run's in the store too); refused (not found) for an
    // unknown run.
    virtual run_info set_details(std::int64_t id, const run_details& details) = 0;
    // A run's calibration checks, oldest first.
    virtual std::vector<calibration_check> checks(std::int64_t run) = 0;
    // The flags of the run's records [first, end) by position (record_flag bits).
    virtual std::vector<unsigned> record_flags(std::int64_t run, std::size_t first,
                                               std::size_t end) = 0;
    // The run's events and notes as CSV, with the run's header comment.
    virtual std::string events_csv(std::int64_t id) = 0;
    // The run as a spreadsheet (sheets Records, Events, Calibration and Run), made as it is
    // read; refused (unavailable) where this build has no spreadsheet writer. The window as
    // for open_csv.
    virtual std::unique_ptr<csv_reader> open_xlsx(std::int64_t id,
                                                  const csv_options& options = {}) = 0;
    // Deletes a closed run with its records and events; refused for the current run (conflict)
    // or an unknown one (not found).
    virtual void delete_run(std::int64_t id) = 0;
    // The run's CSV as it stands now, read a part at a time as it is sent, so that a long run
    // is never held whole. Refused for an unknown run (not found) and a window that is not in
    // it (invalid: `from` above `to` or past the last record; `to` past it is the last).
    virtual std::unique_ptr<csv_reader> open_csv(std::int64_t id,
                                                 const csv_options& options = {}) = 0;
    // Writes what the file does not hold yet; false when that failed (the reason is in
    // status().error, and it is tried again later).
    virtual bool flush() = 0;
    virtual storage_status status() const = 0;
    // The rows the start read from the file (for tests and benchmarks: it does not grow with the
    // history's length).
    virtual std::size_t rows_read_at_start() const = 0;
    // Test hook: moves the page ceiling (a disk that has room again).
    virtual void set_max_pages(std::optional<int> pages) = 0;
};

// Loads `file` into `store` (empty until now) and writes what the store gathers from then on,
// as a sink of the store, until destroyed (after a last write). A file that is not a database
// or is damaged is moved aside as "<file>.damaged-<time>" and a new one started; a file that
// cannot be opened leaves the store in memory and is tried again. Throws history_in_use when
// another service uses the same file (by any name), and history_too_new for a file of a newer
// release.
std::unique_ptr<history> start_history(sensor_store& store, const std::filesystem::path& file,
                                       history_options options = {});

}  // namespace qel::storage
