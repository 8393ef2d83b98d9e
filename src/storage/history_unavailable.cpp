// Builds without SQLite keep the history in memory only.
#include <spdlog/spdlog.h>

#include "storage/history.hpp"

namespace qel::storage {

std::unique_ptr<history> start_history(sensor_state&, const std::filesystem::path& file,
                                       history_options) {
    spdlog::warn(
        "This build keeps no history file ({} is not used): history is kept in memory "
        "only",
        file.string());
    return nullptr;
}

}  // namespace qel::storage
