#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/timestamp.hpp"
#include "storage/history.hpp"
#include "store/parser.hpp"

namespace qel::storage {
namespace {

// A cell quoted when it holds a comma, a quote or a line break.
std::string csv_cell(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// As the page shows and exports readings: the shortest text that reads back as the same number,
// but with at least the sensor's resolution in decimals, so that 8.00 does not read "8".
void append_number(std::string& out, double value, int min_decimals) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
    } else {
        char text[64];
        auto end = std::to_chars(text, text + sizeof text, value).ptr;
        const std::string_view shortest(text, static_cast<std::size_t>(end - text));
        const auto point = shortest.find('.');
        const int decimals =
            point == std::string_view::npos ? 0 : static_cast<int>(shortest.size() - point - 1);
        if (shortest.find('e') == std::string_view::npos && decimals < min_decimals) {
            end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                min_decimals)
                      .ptr;
        }
        out.append(text, end);
    }
}

// A code and its text, as two cells: "1,Requires Abrasion Soon".
void append_code(std::string& out, const std::string& code,
                 std::optional<std::string_view> (*text_of)(std::string_view)) {
    out += csv_cell(code);
    out += ',';
    if (const auto text = text_of(code)) out += csv_cell(*text);
}

}  // namespace

std::string csv_header(const run_info& run) {
    std::string comment = fmt::format("# QEL Sensors run {}", run.id);
    if (run.started) comment += ", from " + iso_local(*run.started);
    if (run.ended) comment += " to " + iso_local(*run.ended);
    if (run.serial_number) comment += ", sensor serial number " + *run.serial_number;
    if (run.firmware) comment += ", firmware " + *run.firmware;
    for (char& c : comment) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return comment +
           "\r\ntime,pH,Temperature,Salinity,Conductivity,Transducer Health Code,Transducer "
           "Health,Sensor Diagnostics Code,Sensor Diagnostics\r\n";
}

std::string csv_row(const record& r, const record_codes& codes) {
    std::string row = iso_local(r.time);
    // pH to the hundredth, the others to the tenth.
    const std::pair<double, int> cells[] = {
        {r.ph, 2}, {r.temperature, 1}, {r.salinity, 1}, {r.conductivity, 1}};
    for (const auto& [value, decimals] : cells) {
        row += ',';
        append_number(row, value, decimals);
    }
    row += ',';
    append_code(row, codes.transducer_health, transducer_health_text);
    row += ',';
    append_code(row, codes.sensor_diagnostics, sensor_diagnostics_text);
    return row + "\r\n";
}

}  // namespace qel::storage
