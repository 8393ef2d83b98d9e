#pragma once
// Data sentences:
// "$QEL,<crc>,<YYYY:MM:DD:HH:MM:SS>,<ph>,<temp>,<sal>,<cond>,<health>,<diag>,r,r,r,r"
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "store/records.hpp"

namespace qel {

constexpr std::string_view parse_failure_note = "Failed to parse data!\r\n";

using sentence_fields = std::array<std::string_view, 13>;

// The 13 comma-separated fields when `line` is a data sentence.
std::optional<sentence_fields> split_data_sentence(std::string_view line);

// Nullopt for a code that is not in its table.
std::optional<std::string_view> transducer_health_text(std::string_view code);
std::optional<std::string_view> sensor_diagnostics_text(std::string_view code);

// "2024-03-05 14:07:09 pH=8.05 Temp=12.3 Salinity=35.1 Conductivity=52.7"
std::string summary_line(local_time t, const sentence_fields& fields);

// What a data sentence gives: its reading, or none when a reading is not a number (the
// sentence is refused whole); and the console's summary line either way.
struct parsed_sentence {
    std::optional<sentence_reading> reading;
    std::string summary;
};

// Nullopt when `line` is not a data sentence. A sentence without a clock of its own is placed
// at `now`.
std::optional<parsed_sentence> parse_sentence(std::string_view line, local_time now);

// "Transducer health: Good → Needs Abrasion Now (code 0 → 2)"; a code not in its table reads
// "unknown", and a long one is cut. Empty when the codes are the same.
std::string transducer_health_change(std::string_view from, std::string_view to);
std::string sensor_diagnostics_change(std::string_view from, std::string_view to);

}  // namespace qel
