#pragma once
// The user interface's files, served from one folder and nothing outside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/message.hpp"

namespace qel::api {

// The file under `root` (canonical) that `url_path` names, or nullopt when the path is refused
// or names nothing. "/" and folders give their "index.html"; "..", NUL bytes and symlinks that
// lead outside `root` are refused.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view url_path);

// "app.js" => "text/javascript; charset=utf-8"; unknown kinds are "application/octet-stream".
std::string content_type_for(const std::filesystem::path& file);

// The file `url_path` names under `root`, whole, or 404.
response static_file(const std::filesystem::path& root, std::string_view url_path);

}  // namespace qel::api
