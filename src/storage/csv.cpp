#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <string>

#include "sensor/parser.hpp"
#include "storage/history.hpp"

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

void append_number(std::string& out, double value) {
    // As the page's export writes numbers (JavaScript's String): shortest, no ".0".
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
    } else {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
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

std::string iso_local(local_time t) {
    const civil_time c = to_civil(t);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = -1;
    // The offset is the local civil time less the UTC civil time of the same instant.
    long offset = 0;
    const std::time_t instant = std::mktime(&tm);
    std::tm utc{};
#ifdef _WIN32
    const bool have_utc = instant != static_cast<std::time_t>(-1) && gmtime_s(&utc, &instant) == 0;
#else
    const bool have_utc = instant != static_cast<std::time_t>(-1) && gmtime_r(&instant, &utc);
#endif
    const auto utc_time = have_utc
                              ? make_local_time({utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                                 utc.tm_hour, utc.tm_min, utc.tm_sec})
                              : std::nullopt;
    if (utc_time) offset = static_cast<long>(t.seconds - utc_time->seconds);
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", c.year, c.month, c.day,
                       c.hour, c.minute, c.second, offset < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
}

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
    for (const double value : {r.ph, r.temperature, r.salinity, r.conductivity}) {
        row += ',';
        append_number(row, value);
    }
    row += ',';
    append_code(row, codes.transducer_health, transducer_health_text);
    row += ',';
    append_code(row, codes.sensor_diagnostics, sensor_diagnostics_text);
    return row + "\r\n";
}

}  // namespace qel::storage
