/*
 * Turns a URL path into a file beneath one folder and reads that file into a response. static_file
 * makes the root canonical, resolve_static builds the path and checks where it really ends up, and
 * content_type_for chooses the type from the extension. A missing root, a refused path and a file
 * that cannot be opened all give the same 404.
 */
#include "api/static_files.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.hpp"

namespace qel::api {

std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view url_path) {
    namespace fs = std::filesystem;
    // On Windows a backslash separates folders, so "..\x" would pass the segment test below as one
    // harmless name. A NUL would cut the name short once it reaches the system as a C string.
    if (url_path.find('\0') != std::string_view::npos ||
        url_path.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    fs::path candidate = root;
    std::size_t start = 0;
    // "/a/b" gives the segments "", "a" and "b"; empty ones are skipped, so doubled and trailing
    // slashes change nothing. Without a further slash, min() puts the end at size(), and the next
    // start lies past it and ends the loop.
    while (start <= url_path.size()) {
        const std::size_t slash = std::min(url_path.find('/', start), url_path.size());
        const std::string_view segment = url_path.substr(start, slash - start);
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") candidate /= fs::path(std::string(segment));
        start = slash + 1;
    }
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) candidate /= "index.html";
    // canonical() fails on a path that does not exist, so a folder without an index.html ends here
    // too.
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    // Symlinks are followed, but the file they reach must still lie under the root.
    const auto [root_end, resolved_it] =
        std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    // The comparison goes by whole path components, so with the root /srv/ui the file /srv/ui2/x
    // does not count as inside. It only holds when `root` is itself canonical.
    if (root_end != root.end()) return std::nullopt;
    if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
    return resolved;
}

std::string content_type_for(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
    };
    // extension() keeps the dot and only the last part: "A.HTML" looks up ".html", "x.min.js"
    // looks up ".js".
    const auto it = types.find(ascii_lower(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

response static_file(const std::filesystem::path& root, std::string_view url_path) {
    std::error_code ec;
    const auto canonical_root = std::filesystem::canonical(root, ec);
    const auto file = ec ? std::nullopt : resolve_static(canonical_root, url_path);
    if (!file) return error_response(404, "not found");
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // A failed open shows up here. An empty file sets the fail bit on `content`, not on `in`, so
    // it is still served, with an empty body.
    if (!in) return error_response(404, "not found");
    response res;
    res.body = body_source(std::move(content).str());
    res.content_type = content_type_for(*file);
    return res;
}

}  // namespace qel::api
