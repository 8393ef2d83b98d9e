#pragma once
// Data sentences:
// "$QEL,<crc>,<YYYY:MM:DD:HH:MM:SS>,<ph>,<temp>,<sal>,<cond>,<health>,<diag>,r,r,r,r"
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "sensor/state.hpp"
#include "sensor/timestamp.hpp"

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

// Hands one non-empty line to the parser: records a data sentence, or echoes any other line.
void handle_line(sensor_state& state, std::string_view line);

}  // namespace qel
