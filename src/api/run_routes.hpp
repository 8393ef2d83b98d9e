#pragma once
// What the lab says of its runs: units, metadata, calibration checks, the records' quality
// flags, and the exports a report uses (events CSV, spreadsheet).
#include <nlohmann/json.hpp>
#include <vector>

#include "api/frame.hpp"
#include "storage/history.hpp"
#include "store/lab_book.hpp"

namespace qel {
class sensor_store;
}

namespace qel::api {

// For version 1.1; `history` may be none (data_file=): the routes that need it refuse.
std::vector<route> run_routes(sensor_store& store, storage::history* history);

// {"id", "started", "ended", "current", "records", "serial_number", "firmware", "units",
//  "info"}
nlohmann::json run_json(const storage::run_info& run);

// The history, or a refusal (conflict) when it is off.
storage::history& history_of(storage::history* history);

// "qel-run-3.csv" as an attachment's file name.
std::string attachment(const std::string& file_name);

}  // namespace qel::api
