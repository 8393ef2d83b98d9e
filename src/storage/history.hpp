#pragma once
// The history file: everything the sensor state gathers (the sensor log, the records with their
// codes, the latest status) kept in an SQLite file, so that a restart, a crash or a power cut
// loses nothing that was stored. Loaded before the service serves; written after each drain by a
// thread of its own, never under the request lock, so a slow disk holds up nobody.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "sensor/state.hpp"

namespace qel::storage {

// Another service holds the file.
struct history_in_use : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct history_options {
    // How often the writer looks for what is new: well inside one drain.
    std::chrono::milliseconds period{250};
    // A ceiling on the file's pages, to play a full disk in tests.
    std::optional<int> max_pages;
};

class history {
  public:
    virtual ~history() = default;
    // Writes what the file does not hold yet; false when that failed (the reason is in
    // state.storage.error, and it is tried again later).
    virtual bool flush() = 0;
    // Test hook: moves the page ceiling (a disk that has room again).
    virtual void set_max_pages(std::optional<int> pages) = 0;
};

// Loads `file` into `state` (empty until now) and starts writing to it. A file that is not a
// database or is damaged is moved aside as "<file>.damaged-<time>" and a new one started; a file
// that cannot be opened leaves the state in memory and is tried again. Throws history_in_use
// when another service uses the same file.
std::unique_ptr<history> start_history(sensor_state& state, const std::filesystem::path& file,
                                       history_options options = {});

}  // namespace qel::storage
