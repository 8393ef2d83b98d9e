/*
 * Turns the sensor's printed text into values by walking it line by line and matching fixed
 * wordings. The parsers work on text alone and copy what they keep into owned strings, so their
 * results outlive the entry. get_version and get_datafiles ask the store for the latest entry
 * holding a marker and hand it to the matching parser. version_follower does the same but keeps
 * its last parsed block between calls.
 */
#include "store/sensor_log.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "serial/protocol.hpp"
#include "store/sensor_store.hpp"

namespace qel {

// Splits at the first colon and skips lines without one. A repeated name takes the newer value but
// keeps its first position, so names stay unique.
version_info read_version_block(std::string_view entry) {
    version_info info;
    auto put = [&info](std::string_view name, std::string_view value) {
        const auto it = std::find_if(info.begin(), info.end(),
                                     [&](const auto& item) { return item.first == name; });
        if (it != info.end()) {
            it->second = value;
        } else {
            info.emplace_back(name, value);
        }
    };
    for_each_line(entry, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        // A clock value has colons of its own, so this test must come before the one that drops
        // lines with a second colon. "System Time: 14:07:09" gives the value "14:07:09".
        if (line.find("System Time") != std::string_view::npos) {
            put(name, value);
        } else if (line.find(':', colon + 1) == std::string_view::npos &&
                   name != "Current Status") {
            put(name, value);
        }
    });
    return info;
}

sensor_words read_sensor_words(std::string_view text) {
    sensor_words said;
    said.report = text.find(protocol::version_marker) != std::string_view::npos;
    auto number = [](std::string_view value) -> std::optional<int> {
        const auto n = parse_whole_number(trim(value));
        // The upper bound is checked before the cast, so the value fits an int. Zero, negative and
        // unparsable numbers leave the earlier interval in place.
        if (!n || *n <= 0 || *n > 1'000'000) return std::nullopt;
        return static_cast<int>(*n);
    };
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = trim(raw);
        const std::size_t colon = line.find(':');
        const std::string_view name = trim(line.substr(0, colon));
        if (colon != std::string_view::npos && name == "Current Status") {
            const std::string_view value = trim(line.substr(colon + 1));
            if (value == "Idle") said.scan = "idle";
            if (value == "Scanning") said.scan = "scanning";
            said.from_report = true;
        } else if (colon != std::string_view::npos && name == "Interval (sec)") {
            if (auto n = number(line.substr(colon + 1))) said.interval = n;
        } else if (line.starts_with("Interval set to ")) {
            // 16 is the length of "Interval set to ", so "Interval set to 5" passes on "5".
            if (auto n = number(line.substr(16))) said.interval = n;
        } else if (line == "Scan started") {
            said.scan = "scanning";
            // The flag describes the latest scan word: "Current Status: Idle" followed by "Scan
            // started" ends as "scanning" with the flag false.
            said.from_report = false;
        } else if (line == "Scan stopped" || line == "Rebooting" || line == "Shutting down") {
            said.scan = "idle";
            said.from_report = false;
        } else if (line.starts_with("Invalid ") || line == "Unknown command") {
            // The first refusal says why; what follows it is often a consequence.
            if (!said.refusal) said.refusal = std::string(line);
        } else if (line == "Clock set") {
            said.clock_set = std::string(line);
        }
    });
    return said;
}

std::vector<std::string> read_file_listing(std::string_view entry) {
    std::vector<std::string> files;
    for_each_line(entry, [&](std::string_view line) {
        if (line.find(protocol::data_file_mark) != std::string_view::npos) {
            files.emplace_back(trim(line));
        }
    });
    return files;
}

// Takes the first run of digits in the first word and keeps it as text, so the leading zero of
// "07" survives. "A1B22.CSV" would give "1".
std::optional<std::pair<std::string, std::string>> data_file_number(std::string_view f) {
    const auto words = split_words(f);
    if (words.empty()) return std::nullopt;
    const std::string_view name = words.front();
    const auto first =
        std::find_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (first == name.end()) return std::nullopt;
    const auto last = std::find_if(first, name.end(), [](char c) { return c < '0' || c > '9'; });
    return std::pair{std::string(name), std::string(first, last)};
}

std::vector<std::string> split_at_line_feeds(std::string_view entry) {
    std::vector<std::string> pieces;
    for_each_line(entry, [&](std::string_view line) { pieces.emplace_back(line); });
    return pieces;
}

version_info get_version(const sensor_store& store) {
    const auto entry = store.latest_output_with(protocol::version_marker);
    return entry ? read_version_block(*entry) : version_info{};
}

// Without a newer entry, the answer comes from the block already held. A new block replaces the
// old one whole, so names it lacks give nullopt. The held position and block belong to one log, so
// keep a separate follower for each store.
std::optional<std::string> version_follower::field(const sensor_store& store,
                                                   std::string_view name) {
    const auto entry = store.latest_output_with_since(protocol::version_marker, seen_);
    if (entry) latest_ = read_version_block(*entry);
    for (const auto& [key, value] : latest_) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::vector<std::string> get_datafiles(const sensor_store& store) {
    const auto entry = store.latest_output_with(protocol::listing_marker);
    return entry ? read_file_listing(*entry) : std::vector<std::string>{};
}

}  // namespace qel
