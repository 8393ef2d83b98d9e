#pragma once
// The run's event log: what happened to the sensor, and the user's notes, for marks on a chart.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame.hpp"
#include "store/records.hpp"

namespace qel {
class sensor_store;
}

namespace qel::api {

// "/getEvents" and "/addNote", for version 1.1.
std::vector<route> lab_routes(sensor_store& store);

constexpr std::size_t max_note_characters = 500;

// Why `text` (already trimmed) cannot be a note, or nullopt when it can: 1 to 500 characters of
// UTF-8 without control characters. "" => "text must not be empty"
std::optional<std::string> note_text_error(std::string_view text);

}  // namespace qel::api
