/*
 * Builds the text of a run's CSV: comment lines about the run, a heading row, then one row for a
 * record at a time, with CR LF line ends. csv_header puts the lines of csv_comment before the
 * column names, and csv_row has to write its cells in the order of that heading. Texts go through
 * csv_text_cell and readings through append_reading. The functions keep no state between calls, so
 * a caller can ask for the rows in parts.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "base/timestamp.hpp"
#include "storage/history.hpp"
#include "store/parser.hpp"
#include "store/summary.hpp"

namespace qel::storage {
namespace {

// A cell quoted when it holds a comma, a quote or a line break.
std::string csv_cell(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside the cell is doubled: the text a"b becomes "a""b" once the outer quotes
        // are on.
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// A code and its text, as two cells: "1,Requires Abrasion Soon".
void append_code(std::string& out, const std::string& code,
                 std::optional<std::string_view> (*text_of)(std::string_view)) {
    out += csv_text_cell(code);
    out += ',';
    // A code without a known text leaves its second cell empty. The comma is already written, so
    // the columns after it keep their place.
    if (const auto text = text_of(code)) out += csv_text_cell(*text);
}

// One line of a comment: its line breaks would end it.
std::string comment_line(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return "# " + text + "\r\n";
}

}  // namespace

std::string csv_text_cell(std::string_view text) {
    // A spreadsheet runs a cell starting so as a formula: "=HYPERLINK(...)" stays words.
    if (!text.empty() &&
        std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        // The apostrophe goes in before the quoting: =A1,B1 turns into '=A1,B1 and is then quoted
        // for its comma.
        return csv_cell("'" + std::string(text));
    }
    return csv_cell(text);
}

std::string csv_comment(const run_info& run, const std::optional<export_window>& window) {
    std::string first = fmt::format("QEL Sensors run {}", run.id);
    if (window) {
        first += window->empty ? ", window holding no record"
                               : fmt::format(", window of records {} to {} of {}", window->first,
                                             window->last, run.records);
    }
    if (run.started) first += ", from " + iso_local(*run.started);
    if (run.ended) first += " to " + iso_local(*run.ended);
    if (run.serial_number) first += ", sensor serial number " + *run.serial_number;
    if (run.firmware) first += ", firmware " + *run.firmware;
    std::string comment = comment_line(std::move(first));
    for (const std::string_view name : detail_names) {
        const auto text = detail_text(run.details, name);
        if (!text) continue;
        // A description of several lines goes on one comment line each.
        bool first_line = true;
        for_each_line(*text, [&](std::string_view line) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The first line carries the detail's name; later ones start with two spaces instead,
            // which marks them as its continuation.
            comment += comment_line((first_line ? std::string(name) + ": " : std::string("  ")) +
                                    std::string(line));
            first_line = false;
        });
    }
    return comment;
}

std::string csv_header(const run_info& run, const std::optional<export_window>& window) {
    std::string header = csv_comment(run, window) + "time";
    for (std::size_t q = 0; q < quantities; ++q) {
        header += ',';
        header += csv_text_cell(quantity_heading(q, run.units));
    }
    return header +
           ",Transducer Health Code,Transducer Health,Sensor Diagnostics Code,Sensor "
           "Diagnostics,Flags\r\n";
}

std::string csv_row(const record& r, const record_codes& codes, unsigned flags) {
    std::string row = iso_local(r.time);
    for (std::size_t q = 0; q < quantities; ++q) {
        row += ',';
        // Readings bypass csv_text_cell, which would put an apostrophe before a negative number
        // and turn it into text.
        append_reading(row, summary::reading(r, static_cast<int>(q)), reading_decimals(q));
    }
    row += ',';
    append_code(row, codes.transducer_health, transducer_health_text);
    row += ',';
    append_code(row, codes.sensor_diagnostics, sensor_diagnostics_text);
    row += ',';
    row += flags_text(flags);
    return row + "\r\n";
}

std::string export_file_name(std::int64_t run, const std::optional<export_window>& window,
                             std::string_view suffix) {
    std::string name = fmt::format("qel-run-{}", run);
    // Run 7 with a window from 100 to 199 gives qel-run-7-window-100-199 and then the suffix.
    if (window) name += fmt::format("-window-{}-{}", window->first, window->last);
    return name + std::string(suffix);
}

}  // namespace qel::storage
