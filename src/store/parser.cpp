/*
 * Splits a comma-separated sentence into views, reads its time, four measurements and two codes,
 * and builds both a stored reading and a console line. The split decides whether the line is a
 * data sentence at all; number parsing afterwards decides only whether a reading comes with the
 * summary. The views point into the caller's line, so what outlives the call is copied into
 * strings. The code tables serve a separate path, which turns codes into words and describes a
 * change from one code to another.
 */
#include "store/parser.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/text.hpp"

namespace qel {
namespace {

// The values are positions in sentence_fields, so the order must follow the sentence: health is
// field 7 and diagnostics field 8, counted from 0. The last four fields have no name here.
enum field : std::size_t {
    f_tag,
    f_crc,
    f_dte,
    f_ph,
    f_temp,
    f_sal,
    f_cond,
    f_trans_health,
    f_sensor_diag,
};

// The position is the code: "2" gives "Needs Abrasion Now". Inserting or reordering entries
// changes what the codes mean.
constexpr std::array<std::string_view, 7> tHealth = {
    "Good",
    "Requires Abrasion Soon",
    "Needs Abrasion Now",
    "Needs Replacing",
    "Not immersed",
    "No valid reference tracker measurement",
    "No valid pH measurement",
};

constexpr std::array<std::string_view, 4> sDiagnostics = {
    "Good",
    "Clock Battery Error",
    "SD Card Error",
    "System Error",
};

// The table's size sets the valid range: "4" has a text among the seven health codes but none
// among the four diagnostics codes.
template <std::size_t N>
std::optional<std::string_view> code_text(const std::array<std::string_view, N>& table,
                                          std::string_view code) {
    // Codes are single digits exactly as they arrive: " 1" and "01" are not in the table.
    if (code.size() != 1 || code[0] < '0' || static_cast<std::size_t>(code[0] - '0') >= N) {
        return std::nullopt;
    }
    return table[static_cast<std::size_t>(code[0] - '0')];
}

std::optional<double> read_reading(std::string_view field) { return parse_decimal(trim(field)); }

// Spaces are trimmed here but not in code_text, so " 1" still sets a status flag although it has
// no text.
std::optional<std::int64_t> read_code(std::string_view field) {
    return parse_whole_number(trim(field));
}

std::string one_decimal(std::string_view field) {
    const auto value = read_reading(field);
    // A temperature that is not a number is shown as it arrived.
    if (!value) return std::string(field);
    // Gives one spelling, since fmt writes a NaN with its sign bit set as "-nan".
    if (std::isnan(*value)) return "nan";
    return fmt::format("{:.1f}", *value);
}

// "Transducer health: Good → Needs Abrasion Now (code 0 → 2)"; a code not in its table reads
// "unknown", and a long one is cut.
std::string code_change_text(std::string_view what, std::string_view from, std::string_view to,
                             std::optional<std::string_view> (*text_of)(std::string_view)) {
    constexpr std::size_t longest_code = 16;
    auto name = [text_of](std::string_view code) { return text_of(code).value_or("unknown"); };
    return fmt::format("{}: {} \u2192 {} (code {} \u2192 {})", what, name(from), name(to),
                       from.substr(0, longest_code), to.substr(0, longest_code));
}

}  // namespace

std::optional<sentence_fields> split_data_sentence(std::string_view line) {
    sentence_fields fields;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        // Checked before the write, so a fourteenth field ends the split instead of running past
        // the array.
        if (count == fields.size()) return std::nullopt;
        // Empty fields count too: "a,,b" gives three, the middle one empty. A line without commas
        // is a single field.
        fields[count++] =
            line.substr(start, comma == std::string_view::npos ? line.npos : comma - start);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Too few fields, or another tag, also mean this is no data sentence.
    if (count != fields.size() || fields[f_tag] != "$QEL") return std::nullopt;
    return fields;
}

std::optional<std::string_view> transducer_health_text(std::string_view code) {
    return code_text(tHealth, code);
}

std::optional<std::string_view> sensor_diagnostics_text(std::string_view code) {
    return code_text(sDiagnostics, code);
}

// Only the temperature is reformatted, 12.34 to "12.3"; the other readings appear exactly as they
// arrived.
std::string summary_line(local_time t, const sentence_fields& fields) {
    return fmt::format("{} pH={} Temp={} Salinity={} Conductivity={}", format_timestamp(t),
                       fields[f_ph], one_decimal(fields[f_temp]), fields[f_sal], fields[f_cond]);
}

std::string transducer_health_change(std::string_view from, std::string_view to) {
    // The raw codes are compared, so "1" and " 1" count as a change.
    if (from == to) return {};
    return code_change_text("Transducer health", from, to, transducer_health_text);
}

std::string sensor_diagnostics_change(std::string_view from, std::string_view to) {
    if (from == to) return {};
    return code_change_text("Sensor diagnostics", from, to, sensor_diagnostics_text);
}

std::optional<parsed_sentence> parse_sentence(std::string_view line, local_time now) {
    const auto fields = split_data_sentence(line);
    if (!fields) return std::nullopt;
    const sentence_fields& f = *fields;
    const local_time time = parse_sentence_time(f[f_dte]).value_or(now);
    // Built before the readings are checked, so a refused sentence still has its console line.
    parsed_sentence parsed{std::nullopt, summary_line(time, f)};
    const auto ph = read_reading(f[f_ph]);
    const auto temperature = read_reading(f[f_temp]);
    const auto salinity = read_reading(f[f_sal]);
    const auto conductivity = read_reading(f[f_cond]);
    if (!ph || !temperature || !salinity || !conductivity) return parsed;
    // Reduces a code to a status: 0 or less gives 0, and anything higher, such as 3, gives 1. An
    // unreadable code stays absent and is not taken for 0.
    auto flag = [](std::optional<std::int64_t> code) -> std::optional<int> {
        if (!code) return std::nullopt;
        return *code > 0 ? 1 : 0;
    };
    // The transducer flag comes before the sensor flag. Both have the same type, so the compiler
    // would not notice a swap.
    parsed.reading =
        sentence_reading{{time, *ph, *temperature, *salinity, *conductivity},
                         {std::string(f[f_trans_health]), std::string(f[f_sensor_diag])},
                         flag(read_code(f[f_trans_health])),
                         flag(read_code(f[f_sensor_diag]))};
    return parsed;
}

}  // namespace qel
