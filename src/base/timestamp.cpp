/*
 * Converts between a count of seconds on the local clock and calendar fields, and writes and reads
 * both as text. Fields from the system clock and from the sensor's text pass through
 * make_local_time, which checks them before days_from_civil does its arithmetic; to_civil goes the
 * other way through civil_from_days. The time zone comes in only when an offset, an instant or the
 * zone's name is asked for. The offset is derived by comparing localtime_r's fields with the
 * instant they were made from.
 */
#include "base/timestamp.hpp"

#include <fmt/format.h>

#include <ctime>

namespace qel {
namespace {

constexpr std::int64_t seconds_per_day = 86400;

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1 to 12, as it indexes the table.
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 (Howard Hinnant's civil algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day comes last; January and February belong to the
    // year before.
    y -= m <= 2;
    // An era is 400 years or 146097 days, after which the calendar repeats. Subtracting 399 makes
    // the division round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0: 1 March gives 2 / 5 + 0 = 0, 1 April gives 155 / 5 + 0
    // = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of the day count first, so that dividing by 365 gives the year of
    // the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Month 0 is March here, so 10 and 11 are January and February, which the next line moves into
    // the following year.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

void write_digits(char* out, int value, int width) {
    // Fills from the right with leading zeros and writes no terminator: 7 in width 2 gives "07".
    // `value` must not be negative, and digits beyond `width` are lost.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Reads `min`..`max` digits at `pos`; advances `pos`.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, int min, int max) {
    int value = 0;
    int count = 0;
    while (pos < text.size() && count < max && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++count;
    }
    // `pos` has moved past the digits read even when there were too few.
    if (count < min) return std::nullopt;
    return value;
}

}  // namespace

std::optional<local_time> make_local_time(const civil_time& c) {
    // The month is checked before days_in_month uses it as an index.
    if (c.year < 1 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > days_in_month(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
        c.minute > 59 || c.second < 0 || c.second > 59) {
        return std::nullopt;
    }
    const std::int64_t days =
        days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
    return local_time{days * seconds_per_day + c.hour * 3600 + c.minute * 60 + c.second};
}

civil_time to_civil(local_time t) {
    std::int64_t days = t.seconds / seconds_per_day;
    std::int64_t rest = t.seconds % seconds_per_day;
    // Division rounds toward zero, so times before 1970 need moving back a day: -1 gives day 0 and
    // rest -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += seconds_per_day;
        --days;
    }
    civil_time c{};
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    return c;
}

local_time now_local() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm counts years from 1900 and months from 0. A leap second, reported as 60, is held at 59
    // because make_local_time would refuse it.
    return make_local_time({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                            tm.tm_sec > 59 ? 59 : tm.tm_sec})
        .value_or(local_time{});
}

// `out` needs room for timestamp_length characters; no terminator is written.
void write_timestamp(local_time t, char* out) {
    const civil_time c = to_civil(t);
    write_digits(out, c.year, 4);
    out[4] = '-';
    write_digits(out + 5, c.month, 2);
    out[7] = '-';
    write_digits(out + 8, c.day, 2);
    out[10] = ' ';
    write_digits(out + 11, c.hour, 2);
    out[13] = ':';
    write_digits(out + 14, c.minute, 2);
    out[16] = ':';
    write_digits(out + 17, c.second, 2);
}

std::string format_timestamp(local_time t) {
    std::string text(timestamp_length, ' ');
    write_timestamp(t, text.data());
    return text;
}

std::optional<local_time> parse_sentence_time(std::string_view text) {
    std::size_t pos = 0;
    int fields[6];
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != ':') return std::nullopt;
            ++pos;
        }
        const auto value = i == 0 ? read_digits(text, pos, 4, 4) : read_digits(text, pos, 1, 2);
        if (!value) return std::nullopt;
        fields[i] = *value;
    }
    // Anything left after the seconds refuses the whole text.
    if (pos != text.size()) return std::nullopt;
    return make_local_time({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
}

namespace {

// The local time zone's offset from UTC, in seconds, at local time `t`.
std::int64_t utc_offset(local_time t) {
    // mktime would read the time zone afresh on every call, racing with every other thread's
    // clock reading; localtime_r reads it once. The civil time is taken as UTC first, then moved
    // by the offset found there, and the offset is asked again at the instant that gives.
    auto offset_at = [](std::int64_t unix_seconds) -> std::optional<std::int64_t> {
        const auto instant = static_cast<std::time_t>(unix_seconds);
        std::tm tm{};
        if (!localtime_r(&instant, &tm)) return std::nullopt;
        const auto local = make_local_time(
            {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
        if (!local) return std::nullopt;
        // The local fields are counted as if they were UTC, so the difference is the offset: at
        // +01:00, instant 0 reads 01:00:00, giving 3600.
        return local->seconds - unix_seconds;
    };
    const std::int64_t as_utc = t.seconds;
    const std::int64_t first = offset_at(as_utc).value_or(0);
    // For 14:07:09 at +01:00 the first question is put at 14:07:09 UTC, the second at 13:07:09
    // UTC, the instant meant. Near a daylight-saving change the two answers can differ. A failed
    // second look keeps the first offset.
    return offset_at(as_utc - first).value_or(first);
}

}  // namespace

std::string iso_local(local_time t) {
    const std::int64_t offset = utc_offset(t);
    const civil_time c = to_civil(t);
    // Taking the sign off first keeps it out of both parts: -19800 gives 330 minutes, printed as
    // "-05:30".
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", c.year, c.month, c.day,
                       c.hour, c.minute, c.second, offset < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
}

std::int64_t unix_seconds(local_time t) { return t.seconds - utc_offset(t); }

std::string zone_name_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&now, &tm)) return "";
    char name[64] = {};
    // strftime returns 0 when the name does not fit, which gives an empty text.
    const std::size_t n = std::strftime(name, sizeof name, "%Z", &tm);
    return std::string(name, n);
}

}  // namespace qel
