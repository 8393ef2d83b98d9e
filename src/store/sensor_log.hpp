#pragma once
// Answers read from what the sensor printed: its version block, its data-file listing.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

class sensor_store;

// Position of the last entry at or after `from` holding `text` (plain, case-sensitive),
// scanning from the end; `text_of(entry)` is the entry's text.
template <typename Entries, typename TextOf>
std::optional<std::size_t> find_most_recent_occurrence(const Entries& entries,
                                                       std::string_view text, std::size_t from,
                                                       TextOf text_of) {
    for (std::size_t i = entries.size(); i-- > from;) {
        if (std::string_view(text_of(entries[i])).find(text) != std::string_view::npos) return i;
    }
    return std::nullopt;
}
inline std::optional<std::size_t> find_most_recent_occurrence(
    const std::vector<std::string>& entries, std::string_view text, std::size_t from = 0) {
    return find_most_recent_occurrence(
        entries, text, from, [](const std::string& e) -> const std::string& { return e; });
}

using version_info = std::vector<std::pair<std::string, std::string>>;  // in first-seen order

// The name/value lines of one sensor-log entry. "System Time: 14:07:09" keeps its colons.
version_info read_version_block(std::string_view entry);
// Every line holding ".CSV", trimmed.
std::vector<std::string> read_file_listing(std::string_view entry);
// The file name and number a listing line names: "DATA07.CSV 512" => {"DATA07.CSV", "07"}.
// Nullopt without a first word or without digits in it.
std::optional<std::pair<std::string, std::string>> data_file_number(std::string_view f);
// Split at every line feed, pieces unchanged, the last one included even when empty.
std::vector<std::string> split_at_line_feeds(std::string_view entry);

// What a piece of the sensor's output says of its scan and settings, the last word winning:
// "Current Status: Idle" in a version report, "Scan started", "Scan stopped", "Rebooting";
// "Interval (sec): 5", "Interval set to 5"; a refusal such as "Invalid time".
struct sensor_words {
    std::optional<std::string> scan;       // "scanning" or "idle"
    bool from_report = false;              // the scan word was a version report's "Current Status"
    bool report = false;                   // the text holds a version report
    std::optional<int> interval;           // seconds
    std::optional<std::string> refusal;    // the line, trimmed
    std::optional<std::string> clock_set;  // "Clock set", as the sensor confirmed it
};
sensor_words read_sensor_words(std::string_view text);

// The latest version block the sensor printed; empty without one.
version_info get_version(const sensor_store& store);

// Follows the sensor log for the latest version block, looking only at the entries added since
// the last call, so that it can be asked often however long the log grows.
class version_follower {
  public:
    // A named line of the latest version block seen, such as "Serial Number"; nullopt without.
    std::optional<std::string> field(const sensor_store& store, std::string_view name);

  private:
    std::size_t seen_ = 0;
    version_info latest_;
};
// The latest data-file listing the sensor printed.
std::vector<std::string> get_datafiles(const sensor_store& store);

}  // namespace qel
