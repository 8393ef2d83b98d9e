#pragma once
// Local date and time to the whole second, as the sensor and the computer's clock give it. Held as
// seconds since 1970-01-01 00:00:00 of the same clock (proleptic calendar), without any time-zone
// arithmetic, so what the sensor printed is exactly what is shown back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

struct local_time {
    std::int64_t seconds = 0;
    friend bool operator==(local_time, local_time) = default;
};

struct civil_time {
    int year, month, day, hour, minute, second;
};

// Nullopt for a date or time that does not exist (2024-02-30, 24:00:00, year 0).
std::optional<local_time> make_local_time(const civil_time& c);
civil_time to_civil(local_time t);

// The computer's local time, cut to the whole second.
local_time now_local();

// "%Y-%m-%d %H:%M:%S": always 19 characters.
constexpr std::size_t timestamp_length = 19;
void write_timestamp(local_time t, char* out);
std::string format_timestamp(local_time t);

// "%Y:%m:%d:%H:%M:%S" as the sensor writes it: four-digit year, the other fields one or two
// digits, the whole text matched. "2024:3:5:14:07:09" => 2024-03-05 14:07:09
std::optional<local_time> parse_sentence_time(std::string_view text);

// A local time with the offset this computer's time zone has at that time:
// "2024-03-05T14:07:09+01:00".
std::string iso_local(local_time t);
// The instant local time `t` names in this computer's time zone, as seconds since 1970 UTC.
std::int64_t unix_seconds(local_time t);
// This computer's time zone as it names itself now: "CET", "UTC" (Windows: "W. Europe Standard
// Time").
std::string zone_name_now();

}  // namespace qel
