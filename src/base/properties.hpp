#pragma once
// The "qel.properties" reader and the checks of its two settings.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

using properties = std::map<std::string, std::string>;

struct properties_read {
    properties values;
    std::optional<std::string> error;  // one-line description of the line reading stopped at
};

// Pure reading of the file's text; stops at the first failing line, keeping what came before.
properties_read read_properties(std::string_view content);

// Reads the file and writes the console lines for a missing or unreadable file. Never throws.
properties load_properties_file(const std::filesystem::path& path);

bool is_valid_port(std::string_view text);
bool is_valid_baud(std::string_view text);

}  // namespace qel
