#pragma once
// Inside the history: the reads the exports share, and the exports besides the run's CSV (the
// events CSV and the spreadsheet). Not for the layers above, which ask `history`.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/history.hpp"
#include "storage/sqlite.hpp"
#include "store/lab_book.hpp"

namespace qel::storage {

std::optional<local_time> read_time(const statement& s, int column);
std::optional<std::string> read_text(const statement& s, int column);
double read_reading(const statement& s, int column);
// Columns time, ph, temperature, salinity, conductivity from `column` on.
record read_record(const statement& q, int column);
// Refused (not found) for an unknown run.
run_info find_run(database& db, std::int64_t id);
// The id of the run's first record (a position plus it is an id); 0 without records.
std::int64_t first_record_id(database& db, std::int64_t run);
std::vector<calibration_check> read_checks(database& db, std::int64_t run);
calibration_timeline read_timeline(database& db, const calibration_due& due);

// A run's records by id: time, transducer_health_code, sensor_diagnostics_code, flags.
inline constexpr std::string_view flag_columns =
    "SELECT time, transducer_health_code, sensor_diagnostics_code, flags FROM records WHERE +run "
    "= ? AND id >= ? AND id < ? ORDER BY id";
// The flags of a row of `flag_columns` from `column` on.
unsigned flags_of_row(const statement& q, int column, const calibration_timeline& timeline);

// The records an export holds: positions [from, end) of the run, ids from first_id; the window
// when one was asked for.
struct export_rows {
    std::int64_t first_id = 0;
    std::size_t from = 0;
    std::size_t end = 0;
    std::optional<export_window> window;
};
// Refused (invalid) as open_csv says; names the current run's sensor in `run` from `options`.
export_rows resolve_rows(database& db, run_info& run, const csv_options& options);

// The run's events as CSV: time, record, kind, text, account.
std::string events_csv_of(database& db, const run_info& run);

// Whether this build writes spreadsheets.
bool xlsx_available();
// The spreadsheet of `rows` of `run`, made from `file` on the first read: the whole file, then
// nothing.
std::unique_ptr<csv_reader> xlsx_reader(std::filesystem::path file, run_info run, export_rows rows,
                                        calibration_due due);

}  // namespace qel::storage
