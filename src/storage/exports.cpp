/*
 * Turns a run's units and details into JSON objects and back, and writes two exports: the events
 * as CSV and the whole run as a spreadsheet. The spreadsheet is made lazily: xlsx_reader only
 * checks the row count, and the first call of next() has write_workbook read the history file on a
 * connection of its own, fill a temporary file and hand its bytes back. The sheets are filled
 * strictly row by row, top down, because the workbook streams its rows out. A build without the
 * spreadsheet library gets the same two functions, with xlsx_reader refusing.
 */
#include "storage/exports.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/refusal.hpp"
#include "base/text.hpp"
#include "store/parser.hpp"
#include "store/summary.hpp"

#if QEL_HAVE_XLSX
#include <xlsxwriter.h>
#endif

namespace qel::storage {

// Keyed by quantity_keys, so the result can be read back by units_from_object.
nlohmann::json units_object(const run_units& units) {
    nlohmann::json all = nlohmann::json::object();
    for (std::size_t q = 0; q < quantities; ++q) all[std::string(quantity_keys[q])] = units.of[q];
    return all;
}

// Lenient on purpose of reading stored data: a value that is no object, a missing key or a value
// that is no string leaves the default unit in place, and nothing is thrown.
run_units units_from_object(const nlohmann::json& object) {
    run_units units;
    if (!object.is_object()) return units;
    for (std::size_t q = 0; q < quantities; ++q) {
        const auto it = object.find(quantity_keys[q]);
        if (it != object.end() && it->is_string()) units.of[q] = it->get<std::string>();
    }
    return units;
}

namespace {

// The members of run_details by their JSON names.
struct detail_member {
    // Exactly one of the two member pointers is set in each entry of the table. It tells both
    // where the value lives and whether it is text or a number, so details_object and
    // apply_details need no code for a single field.
    const char* name;
    std::optional<std::string> run_details::*text = nullptr;
    std::optional<double> run_details::*number = nullptr;
};
constexpr detail_member detail_members[] = {{"name", &run_details::name},
                                            {"site", &run_details::site},
                                            {"latitude", nullptr, &run_details::latitude},
                                            {"longitude", nullptr, &run_details::longitude},
                                            {"depth", nullptr, &run_details::depth},
                                            {"operator", &run_details::operator_name},
                                            {"description", &run_details::description}};

}  // namespace

// Unset details are left out instead of being written as null, so details with nothing set give an
// empty object.
nlohmann::json details_object(const run_details& d) {
    nlohmann::json info = nlohmann::json::object();
    for (const auto& m : detail_members) {
        if (m.text && d.*m.text) info[m.name] = *(d.*m.text);
        if (m.number && d.*m.number) info[m.name] = *(d.*m.number);
    }
    return info;
}

// Merges the object into a copy of base: a missing key keeps the old value, null clears it, and a
// value of the wrong type is refused with the field's name. With site "A" in base, {"depth": 3}
// keeps the site and {"site": null} removes it. Keys outside detail_members are ignored, because
// the loop goes over the table and not over the object. As base is a copy, a refusal leaves the
// caller's details as they were.
run_details apply_details(const nlohmann::json& object, run_details base) {
    if (object.is_null()) return base;
    if (!object.is_object()) throw refusal(refusal_kind::invalid, "the body must be a JSON object");
    auto refuse = [](const std::string& field, const std::string& why) {
        throw refusal(refusal_kind::invalid, field + " " + why, field);
    };
    for (const auto& m : detail_members) {
        const auto it = object.find(m.name);
        if (it == object.end()) continue;
        if (m.text) {
            auto& into = base.*m.text;
            if (it->is_null()) {
                into.reset();
            } else if (!it->is_string()) {
                refuse(m.name, "must be text");
            } else {
                const std::string text(trim(it->get_ref<const std::string&>()));
                // A text with nothing left after trimming clears the field just as null does, so
                // no empty text is kept.
                into = text.empty() ? std::nullopt : std::optional<std::string>(text);
            }
        } else {
            auto& into = base.*m.number;
            if (it->is_null()) {
                into.reset();
            } else if (!it->is_number()) {
                refuse(m.name, "must be a number");
            } else {
                into = it->get<double>();
            }
        }
    }
    // The check runs on the merged result, so values kept from base are judged together with the
    // new ones.
    check_details(base);
    return base;
}

// Rows come in the order of the event ids, which is the order they were stored in, even where the
// sensor's clock went back.
std::string events_csv_of(database& db, const run_info& run) {
    std::string out = csv_comment(run) + "time,record,kind,text,account\r\n";
    auto q = db.prepare(
        "SELECT time, record, kind, text, account FROM events WHERE run = ? ORDER BY id");
    q.bind(1, run.id);
    while (q.step()) {
        out += iso_local(local_time{q.number(0)});
        out += ',' + std::to_string(q.number(1)) + ',';
        out += csv_text_cell(q.text(2)) + ',' + csv_text_cell(q.text(3)) + ',';
        // An event without an account ends in an empty cell, so each row has five.
        if (const auto account = read_text(q, 4)) out += csv_text_cell(*account);
        out += "\r\n";
    }
    return out;
}

#if QEL_HAVE_XLSX

bool xlsx_available() { return true; }

namespace {

// Spreadsheet rows at most, the heading included.
constexpr std::size_t max_sheet_rows = 1'048'576;

// The sheet's date for a local time: days from 1899-12-30, as spreadsheets count them.
double sheet_date(local_time t) { return static_cast<double>(t.seconds) / 86'400.0 + 25'569.0; }

// A cursor over one worksheet: cells go into the current row, and next_row moves on for good.
// There is no way back up, which suits the constant-memory mode write_workbook asks for, where a
// row is gone from memory once a later one is begun.
class sheet_writer {
  public:
    // The worksheet and the format belong to the workbook, which frees them when it is closed; a
    // sheet_writer must not be used after that.
    sheet_writer(lxw_workbook* book, const char* name, lxw_format* date)
        : sheet_(workbook_add_worksheet(book, name)), date_(date) {}

    // Takes the first row and freezes it, so it has to be called before any other cell is written.
    void heading(const std::vector<std::string>& cells) {
        for (std::size_t c = 0; c < cells.size(); ++c) text(c, cells[c]);
        worksheet_freeze_panes(sheet_, 1, 0);
        next_row();
    }
    // Always a string cell: a text that looks like a formula stays words.
    void text(std::size_t column, const std::string& value) {
        worksheet_write_string(sheet_, row_, col(column), value.c_str(), nullptr);
    }
    void number(std::size_t column, double value) {
        // A number cell has no form for NaN or infinity, so such a reading is written as the text
        // append_reading gives for it.
        if (std::isfinite(value)) {
            worksheet_write_number(sheet_, row_, col(column), value, nullptr);
        } else {
            std::string shown;
            append_reading(shown, value, 0);
            text(column, shown);
        }
    }
    // One day after 1970-01-01 00:00:00, 86'400 seconds, becomes 1.0 + 25'569.0 = 25'570.0. The
    // date format makes the cell show as a time instead of that number.
    void date(std::size_t column, local_time t) {
        worksheet_write_number(sheet_, row_, col(column), sheet_date(t), date_);
    }
    void next_row() { ++row_; }
    void widths(std::size_t first, std::size_t last, double width) {
        worksheet_set_column(sheet_, col(first), col(last), width, nullptr);
    }

  private:
    // Narrows to the library's column type; the columns used here stay far below its limit.
    static lxw_col_t col(std::size_t c) { return static_cast<lxw_col_t>(c); }
    lxw_worksheet* sheet_;
    lxw_format* date_;
    lxw_row_t row_ = 0;
};

// A file of its own in the temporary folder, removed when done.
std::filesystem::path temporary_file() {
    // The counter keeps two exports apart that start within the same clock tick of this process.
    // Only a name is made here; the file itself appears when the workbook is written.
    static std::atomic<std::uint64_t> made{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::filesystem::temp_directory_path() /
           fmt::format("qel-sensors-export-{}-{}.xlsx", ticks, ++made);
}

void write_workbook(const std::filesystem::path& file, const std::filesystem::path& to,
                    const run_info& run, const export_rows& rows, const calibration_due& due) {
    database db(file, database::access::read_only);
    // One read transaction covers all four sheets, so the records, events and checks come from the
    // same state of the file while the writer goes on.
    db.exec("BEGIN");
    const calibration_timeline timeline = read_timeline(db, due);
    lxw_workbook_options options{};
    // Rows are streamed to a temporary file instead of being held, which keeps a run of a million
    // records from filling memory. The price is that cells must be written in row order.
    options.constant_memory = LXW_TRUE;
    // Held in a variable because tmpdir is a plain pointer, which a temporary string would leave
    // dangling.
    const std::string tmp = std::filesystem::temp_directory_path().string();
    options.tmpdir = const_cast<char*>(tmp.c_str());
    lxw_workbook* book = workbook_new_opt(to.string().c_str(), &options);
    if (!book) throw std::runtime_error("the spreadsheet cannot be started");
    lxw_format* date = workbook_add_format(book);
    format_set_num_format(date, "yyyy-mm-dd hh:mm:ss");

    sheet_writer records(book, "Records", date);
    std::vector<std::string> heading{"Time"};
    for (std::size_t q = 0; q < quantities; ++q) heading.push_back(quantity_heading(q, run.units));
    // These names head columns 5 to 9, which the loop below fills by fixed numbers. They follow
    // the time and the four readings, so another quantity would move them all.
    for (const char* h : {"Transducer Health Code", "Transducer Health", "Sensor Diagnostics Code",
                          "Sensor Diagnostics", "Flags"}) {
        heading.emplace_back(h);
    }
    records.heading(heading);
    records.widths(0, 0, 20);
    records.widths(5, 9, 18);
    auto q = db.prepare(
        "SELECT time, ph, temperature, salinity, conductivity, transducer_health_code, "
        "sensor_diagnostics_code, flags FROM records WHERE +run = ? AND id >= ? AND id < ? ORDER "
        "BY id");
    // Positions become ids by adding the first id: with first_id 1001, positions [10, 20) are the
    // ids 1011 to 1020.
    q.bind(1, run.id)
        .bind(2, rows.first_id + static_cast<std::int64_t>(rows.from))
        .bind(3, rows.first_id + static_cast<std::int64_t>(rows.end));
    while (q.step()) {
        const record r = read_record(q, 0);
        const record_codes codes{q.text(5), q.text(6)};
        records.date(0, r.time);
        for (std::size_t k = 0; k < quantities; ++k) {
            records.number(1 + k, summary::reading(r, static_cast<int>(k)));
        }
        records.text(5, codes.transducer_health);
        // An unknown code leaves the text cell empty while the code itself still shows beside it.
        records.text(6, std::string(transducer_health_text(codes.transducer_health).value_or("")));
        records.text(7, codes.sensor_diagnostics);
        records.text(8,
                     std::string(sensor_diagnostics_text(codes.sensor_diagnostics).value_or("")));
        // Records from an older layout have NULL here and count as having no status flag.
        const int marks = q.is_null(7) ? 0 : static_cast<int>(q.number(7));
        records.text(9, flags_text(record_flags(codes, marks, r.time, timeline)));
        records.next_row();
    }

    sheet_writer events(book, "Events", date);
    events.heading({"Time", "Record", "Kind", "Text", "Account"});
    events.widths(0, 0, 20);
    events.widths(3, 3, 60);
    auto e = db.prepare(
        "SELECT time, record, kind, text, account FROM events WHERE run = ? ORDER BY id");
    e.bind(1, run.id);
    while (e.step()) {
        events.date(0, local_time{e.number(0)});
        events.number(1, static_cast<double>(e.number(1)));
        events.text(2, e.text(2));
        events.text(3, e.text(3));
        if (const auto account = read_text(e, 4)) events.text(4, *account);
        events.next_row();
    }

    sheet_writer checks(book, "Calibration", date);
    checks.heading({"Time", "Record", "Quantity", "Standard", "Reading", "Temperature", "Tolerance",
                    "Passed", "Operator", "Note"});
    checks.widths(0, 0, 20);
    for (const auto& c : read_checks(db, run.id)) {
        checks.date(0, c.time);
        checks.number(1, static_cast<double>(c.record));
        checks.text(2, std::string(quantity_names[c.quantity]));
        checks.number(3, c.standard);
        checks.number(4, c.reading);
        if (c.temperature) checks.number(5, *c.temperature);
        checks.number(6, c.tolerance);
        checks.text(7, c.passed ? "passed" : "failed");
        if (c.operator_name) checks.text(8, *c.operator_name);
        if (c.note) checks.text(9, *c.note);
        checks.next_row();
    }

    sheet_writer about(book, "Run", date);
    about.heading({"Field", "Value"});
    about.widths(0, 0, 22);
    about.widths(1, 1, 60);
    // Writes one line of the Run sheet: the field's name first, then whatever fill puts in column
    // 1, then the step to the next row. Each fill must write only to the current row.
    auto line = [&](const std::string& field, auto&& fill) {
        about.text(0, field);
        fill();
        about.next_row();
    };
    line("Run", [&] { about.number(1, static_cast<double>(run.id)); });
    if (run.started) line("Started", [&] { about.date(1, *run.started); });
    if (run.ended) line("Ended", [&] { about.date(1, *run.ended); });
    line("Records", [&] { about.number(1, static_cast<double>(run.records)); });
    if (rows.window) {
        line("Window", [&] {
            about.text(1, rows.window->empty ? "no record"
                                             : fmt::format("records {} to {}", rows.window->first,
                                                           rows.window->last));
        });
    }
    if (run.serial_number) line("Serial number", [&] { about.text(1, *run.serial_number); });
    if (run.firmware) line("Firmware", [&] { about.text(1, *run.firmware); });
    for (const std::string_view name : detail_names) {
        std::string field(name);
        // Raises the first letter by ASCII arithmetic, which needs a lowercase first letter:
        // "depth" becomes "Depth", and then "Depth (m)".
        field.front() = static_cast<char>(field.front() - 'a' + 'A');
        if (name == "latitude" || name == "longitude") field += " (decimal degrees)";
        if (name == "depth") field += " (m)";
        const auto& d = run.details;
        const std::optional<double> number = name == "latitude"    ? d.latitude
                                             : name == "longitude" ? d.longitude
                                             : name == "depth"     ? d.depth
                                                                   : std::nullopt;
        // Coordinates and depth stay number cells, so a spreadsheet can calculate with them; other
        // details are written as text, and unset ones get no line.
        if (number) {
            line(field, [&] { about.number(1, *number); });
        } else if (const auto text = detail_text(d, name)) {
            line(field, [&] { about.text(1, *text); });
        }
    }
    for (std::size_t k = 0; k < quantities; ++k) {
        line(std::string(quantity_names[k]) + " unit", [&] { about.text(1, run.units.of[k]); });
    }
    // The reading is over, so the snapshot ends before the workbook is packed, which can take long
    // for a large run.
    db.exec("COMMIT");
    // The spreadsheet file is put together only here, so this is where a full disk shows. The call
    // also frees the workbook, its sheets and its formats.
    if (const lxw_error error = workbook_close(book); error != LXW_NO_ERROR) {
        throw std::runtime_error(std::string("the spreadsheet cannot be written: ") +
                                 lxw_strerror(error));
    }
}

// Hands the whole spreadsheet over as a single part, through the same interface as the CSV's many
// parts. An empty string marks the end.
class xlsx_file final : public csv_reader {
  public:
    xlsx_file(std::filesystem::path file, run_info run, export_rows rows, calibration_due due)
        : file_(std::move(file)), run_(std::move(run)), rows_(rows), due_(due) {
        // The 1 added is the heading row: 1'048'575 records just fit, one more is refused.
        // Checking in the constructor refuses the request before any part has been sent.
        if (rows_.end - rows_.from + 1 > max_sheet_rows) {
            throw refusal(refusal_kind::invalid,
                          fmt::format("a spreadsheet holds at most {} records: export a window, "
                                      "or the CSV",
                                      max_sheet_rows - 1));
        }
    }

    std::string next() override {
        if (done_) return {};
        // Set before the writing starts, so later calls return the empty string however that ends.
        done_ = true;
        const auto to = temporary_file();
        // Declared before the file is written and before the stream that reads it. The file is
        // therefore removed when writing throws too, and the stream is closed first, which Windows
        // needs for a removal.
        struct removed {
            std::filesystem::path path;
            ~removed() {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        } cleanup{to};
        write_workbook(file_, to, run_, rows_, due_);
        // Binary, since the file is a ZIP archive and translated line ends would break it.
        std::ifstream in(to, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::optional<export_window> window() const override { return rows_.window; }

  private:
    std::filesystem::path file_;
    run_info run_;
    export_rows rows_;
    calibration_due due_;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<csv_reader> xlsx_reader(std::filesystem::path file, run_info run, export_rows rows,
                                        calibration_due due) {
    return std::make_unique<xlsx_file>(std::move(file), std::move(run), rows, due);
}

#else

bool xlsx_available() { return false; }

std::unique_ptr<csv_reader> xlsx_reader(std::filesystem::path, run_info, export_rows,
                                        calibration_due) {
    // Callers need no build switch of their own: they get a refusal that names the CSV as the way
    // out.
    throw refusal(refusal_kind::unavailable,
                  "this build writes no spreadsheets: export the run's CSV instead");
}

#endif

}  // namespace qel::storage
