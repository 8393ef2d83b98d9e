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
// Notes a minute from one client of another computer, and from all of them.
constexpr std::size_t notes_per_client = 30;
constexpr std::size_t notes_in_all = 120;

// Refuses (invalid, saying why) a `text` (already trimmed) that cannot be a note: it must be 1 to
// 500 characters of UTF-8 without control characters. "" => "text must not be empty"
void check_note_text(std::string_view text);

}  // namespace qel::api
