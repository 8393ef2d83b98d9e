/*
 * Holds the rules for what accompanies a run's readings: how numbers and units are written, which
 * metadata is accepted, when a calibration check passes or falls due, and which quality flags a
 * record gets. Quantities are handled by index, and the names, keys, units and check periods all
 * share that order. The functions work on their arguments alone and refuse bad input by throwing a
 * refusal that names the field. For flags, a calibration_timeline is built first and record_flags
 * then asks it about each record's time.
 */
#include "store/lab_book.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/refusal.hpp"
#include "base/text.hpp"
#include "store/alarms.hpp"

namespace qel {

// Matches exactly, case included, against either spelling.
std::optional<std::size_t> quantity_index(std::string_view key_or_name) {
    for (std::size_t q = 0; q < quantities; ++q) {
        if (key_or_name == quantity_keys[q] || key_or_name == quantity_names[q]) return q;
    }
    return std::nullopt;
}

void append_reading(std::string& out, double value, int min_decimals) {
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
        // The shortest text that reads back as the same double is kept unless it has too few
        // decimals: with a minimum of 2, 8.1 becomes "8.10" and 35 becomes "35.00", while 8.123
        // stays. Text with an exponent is left as it is, which also keeps the fixed form well
        // within the buffer.
        if (shortest.find('e') == std::string_view::npos && decimals < min_decimals) {
            end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                min_decimals)
                      .ptr;
        }
        out.append(text, end);
    }
}

// Index 0 is pH. These are minimums for append_reading, so further decimals are not rounded away.
int reading_decimals(std::size_t quantity) { return quantity == 0 ? 2 : 1; }

namespace {

std::string reading_text(double value, int decimals) {
    std::string out;
    append_reading(out, value, decimals);
    return out;
}

// Refused unless UTF-8 of at most `most` characters without control characters (but line
// breaks where `lines`).
void check_text(std::string_view field, std::string_view text, std::size_t most, bool lines) {
    auto refuse = [&](const std::string& why) {
        throw refusal(refusal_kind::invalid, std::string(field) + " " + why, std::string(field));
    };
    // Comes first, because the character count below needs valid UTF-8.
    if (!is_valid_utf8(text)) refuse("must be UTF-8");
    // Line breaks become spaces in a copy, so the control character check lets them through while
    // the text itself stays unchanged.
    std::string plain(text);
    if (lines)
        std::replace_if(
            plain.begin(), plain.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    if (holds_control_character(plain)) {
        refuse(lines ? "must not hold control characters other than line breaks"
                     : "must not hold control characters");
    }
    // Counts characters, not bytes: "°C" is two characters in three bytes.
    if (utf8_characters(text) > most) {
        refuse("must be at most " + std::to_string(most) + " characters");
    }
}

}  // namespace

void check_unit(std::string_view key, std::string_view unit) {
    check_text(key, unit, max_unit_characters, false);
}

// Gives "Temperature (°C)", or the bare name when the unit is empty. The index is not checked and
// must be below `quantities`.
std::string quantity_heading(std::size_t quantity, const run_units& units) {
    std::string heading(quantity_names[quantity]);
    if (!units.of[quantity].empty()) heading += " (" + units.of[quantity] + ")";
    return heading;
}

std::optional<std::string> units_change_text(const run_units& before, const run_units& after) {
    std::string text;
    for (std::size_t q = 0; q < quantities; ++q) {
        if (before.of[q] == after.of[q]) continue;
        if (!text.empty()) text += ", ";
        auto shown = [](const std::string& unit) { return unit.empty() ? "none" : unit; };
        text += fmt::format("{} unit: {} -> {}", quantity_names[q], shown(before.of[q]),
                            shown(after.of[q]));
    }
    if (text.empty()) return std::nullopt;
    return text;
}

void check_details(const run_details& d) {
    auto range = [](std::string_view field, const std::optional<double>& value, double low,
                    double high, const std::string& words) {
        // NaN needs the isfinite test, since it compares false with both bounds. An absent value
        // passes, and so do the bounds themselves.
        if (value && (!std::isfinite(*value) || *value < low || *value > high)) {
            throw refusal(refusal_kind::invalid, std::string(field) + " must be " + words,
                          std::string(field));
        }
    };
    range("latitude", d.latitude, -90, 90, "-90 to 90 (decimal degrees)");
    range("longitude", d.longitude, -180, 180, "-180 to 180 (decimal degrees)");
    range("depth", d.depth, 0, 1e6, "at least 0 (metres)");
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"name", &d.name}, {"site", &d.site}, {"operator", &d.operator_name}};
    for (const auto& [field, text] : texts) {
        if (*text) check_text(field, **text, max_detail_characters, false);
    }
    if (d.description) {
        check_text("description", *d.description, max_description_characters, true);
    }
}

std::optional<std::string> detail_text(const run_details& d, std::string_view name) {
    auto number = [](const std::optional<double>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return reading_text(*v, 0);
    };
    if (name == "name") return d.name;
    if (name == "site") return d.site;
    if (name == "latitude") return number(d.latitude);
    if (name == "longitude") return number(d.longitude);
    if (name == "depth") return number(d.depth);
    if (name == "operator") return d.operator_name;
    if (name == "description") return d.description;
    // An unknown name gives the same answer as a detail that is not set.
    return std::nullopt;
}

bool check_passes(double standard, double reading, double tolerance) {
    // 7.05 against 7.00 with 0.05 passes, though the difference of the doubles is a little more.
    const double room = 1e-9 * std::max({1.0, std::fabs(standard), std::fabs(reading)});
    // The extra room grows with the size of the values, as the rounding error of doubles does:
    // 1e-9 up to a magnitude of 1, 5e-5 at 50000. A NaN reading fails, because the comparison is
    // then false.
    return std::fabs(reading - standard) <= tolerance + room;
}

std::string check_text(const calibration_check& c) {
    const int decimals = reading_decimals(c.quantity);
    // Reports the verdict stored with the check and does not judge it again: "pH check against
    // 7.00: 7.05, passed".
    return fmt::format("{} check against {}: {}, {}", quantity_names[c.quantity],
                       reading_text(c.standard, decimals), reading_text(c.reading, decimals),
                       c.passed ? "passed" : "failed");
}

void calibration_standing::add(local_time time, bool passed) {
    // Checks may be added in any order; of two at the same second, the one added later counts.
    // After a pass at 100, a failure at 200 and then a pass at 150, the latest check is the
    // failure at 200 and the last pass is at 150.
    if (!latest || time.seconds >= latest->seconds) {
        latest = time;
        latest_passed = passed;
    }
    if (passed && (!last_passed || time.seconds >= last_passed->seconds)) last_passed = time;
}

due_state due_of(const calibration_standing& standing, int days, local_time now) {
    due_state state{days, standing.last_passed, std::nullopt, false};
    // Without any check there is no due time, and the quantity is not overdue.
    if (!standing.latest) return state;
    if (!standing.latest_passed) {
        // A failed check makes the next one due from the moment of the failure, however recent the
        // last pass.
        state.due = standing.latest;
    } else if (standing.last_passed) {
        // Widened before multiplying, since the seconds of 24856 days or more overflow a 32-bit
        // int. A period of 7 days adds 604800.
        state.due = local_time{standing.last_passed->seconds + std::int64_t{days} * 86'400};
    }
    state.overdue = state.due && now.seconds >= state.due->seconds;
    return state;
}

std::string due_alarm_text(std::size_t quantity, const due_state& state,
                           const calibration_standing& standing) {
    // A failure is named ahead of the period. `state` must come from due_of on this same standing,
    // or the message mixes two quantities.
    if (!standing.latest_passed && standing.latest) {
        return fmt::format("{} check failed at {}: check again", quantity_names[quantity],
                           format_timestamp(*standing.latest));
    }
    return fmt::format("{} check due since {} (every {} days)", quantity_names[quantity],
                       state.due ? format_timestamp(*state.due) : "now", state.days);
}

std::string flags_text(unsigned flags) {
    if (flags == 0) return "ok";
    std::string text;
    const std::pair<unsigned, const char*> names[] = {{record_flag::health, "health"},
                                                      {record_flag::uncalibrated, "uncalibrated"},
                                                      {record_flag::alarm, "alarm"},
                                                      {record_flag::gap, "gap"}};
    // The table fixes the order: alarm and health together always give "health|alarm".
    for (const auto& [bit, name] : names) {
        if ((flags & bit) == 0) continue;
        if (!text.empty()) text += '|';
        text += name;
    }
    return text;
}

bool code_is_bad(std::string_view code) {
    const auto number = parse_whole_number(trim(code));
    // A code that does not parse as a whole number counts as bad, just like a number other than 0.
    return !number || *number != 0;
}

bool after_gap(local_time before, local_time time, int interval) {
    const std::int64_t step = time.seconds - before.seconds;
    // Both conditions must hold. At an interval of 2 s, a step of 8 s exceeds three intervals but
    // not the 10 s floor, so only 10 s or more is a gap; at 60 s, 180 s is none and 181 s is one.
    // An interval of 0 counts as 1, and a clock that went back gives no gap.
    return step > std::int64_t{quiet_intervals} * std::max(interval, 1) &&
           step >= min_quiet_seconds;
}

// Each quantity's marks must already be sorted by time, oldest first: they are not sorted here,
// and the search in uncalibrated relies on it.
calibration_timeline::calibration_timeline(const calibration_due& due,
                                           std::array<std::vector<mark>, quantities> marks)
    : due_(due), marks_(std::move(marks)) {}

bool calibration_timeline::uncalibrated(local_time time) const {
    for (std::size_t q = 0; q < quantities; ++q) {
        if (!due_.days[q]) continue;
        const auto& marks = marks_[q];
        // The latest check at or before the record.
        const auto after =
            std::upper_bound(marks.begin(), marks.end(), time.seconds,
                             [](std::int64_t t, const mark& m) { return t < m.time; });
        if (after == marks.begin()) return true;
        const mark& latest = *std::prev(after);
        if (!latest.passed) return true;
        // The end of the period is included: with 7 days, a record 604800 s after the pass is
        // still calibrated and one at 604801 s is not.
        if (time.seconds - latest.time > std::int64_t{*due_.days[q]} * 86'400) return true;
    }
    return false;
}

// Health and calibration are worked out afresh from the codes and the checks, so a different
// timeline can change a record's flags. Alarm and gap are only carried over from the stored marks,
// bit by bit, because marks and flags are separate sets of bits.
unsigned record_flags(const record_codes& codes, int stored_marks, local_time time,
                      const calibration_timeline& calibration) {
    unsigned flags = 0;
    if (code_is_bad(codes.transducer_health) || code_is_bad(codes.sensor_diagnostics)) {
        flags |= record_flag::health;
    }
    if (calibration.uncalibrated(time)) flags |= record_flag::uncalibrated;
    if ((stored_marks & record_marks::alarm) != 0) flags |= record_flag::alarm;
    if ((stored_marks & record_marks::gap) != 0) flags |= record_flag::gap;
    return flags;
}

}  // namespace qel
