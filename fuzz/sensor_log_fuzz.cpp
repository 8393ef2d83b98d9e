// The sensor-log queries on arbitrary sensor output: the version block, the file listing, the
// file number of a listing line and the split of an entry into lines.
#include <fuzzer/FuzzedDataProvider.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "check.hpp"
#include "store/sensor_log.hpp"
#include "store/sensor_store.hpp"

namespace {

// Comparing with the ASCII range keeps the result independent of the locale and well defined for
// negative chars, which std::isdigit does not accept.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void check_entry(std::string_view entry) {
    const auto pieces = qel::split_at_line_feeds(entry);
    // An entry with n line feeds gives n + 1 pieces: "a\n" gives "a" and an empty piece, and an
    // empty entry gives one empty piece.
    QEL_FUZZ_CHECK(pieces.size() ==
                   static_cast<std::size_t>(std::count(entry.begin(), entry.end(), '\n')) + 1);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += '\n';
        joined += pieces[i];
    }
    // The join must restore the entry byte for byte, so a carriage return before a line feed has
    // to stay in its piece.
    QEL_FUZZ_CHECK(joined == entry);

    std::size_t listed_lines = 0;
    // Each comparison adds 0 or 1, so a line that holds ".CSV" twice still counts as one listed
    // file.
    for (const auto& piece : pieces) listed_lines += piece.find(".CSV") != std::string::npos;
    const auto files = qel::read_file_listing(entry);
    QEL_FUZZ_CHECK(files.size() == listed_lines);
    for (const auto& file : files) {
        QEL_FUZZ_CHECK(file.find(".CSV") != std::string::npos);
        QEL_FUZZ_CHECK(qel::trim(file) == file);
    }

    const auto version = qel::read_version_block(entry);
    for (std::size_t i = 0; i < version.size(); ++i) {
        const auto& [name, value] = version[i];
        QEL_FUZZ_CHECK(qel::trim(name) == name && qel::trim(value) == value);
        // A name may hold no colon, while a value may; neither may run over the end of its line.
        QEL_FUZZ_CHECK(name.find_first_of(":\n") == std::string::npos);
        QEL_FUZZ_CHECK(value.find('\n') == std::string::npos);
        // Each name is compared with those before it, so a name repeated in the entry must not
        // come out as a second pair.
        for (std::size_t j = 0; j < i; ++j) QEL_FUZZ_CHECK(version[j].first != name);
    }
}

void check_file_number(std::string_view f) {
    const auto file = qel::data_file_number(f);
    const auto words = qel::split_words(f);
    // No result is accepted only when the first word is missing or has no digit. Digits in later
    // words do not count: "LOG 12" must give nothing.
    if (!file) {
        QEL_FUZZ_CHECK(words.empty() || std::none_of(words.front().begin(), words.front().end(),
                                                     [](char c) { return is_digit(c); }));
        return;
    }
    const auto& [name, number] = *file;
    QEL_FUZZ_CHECK(!words.empty() && name == words.front());
    QEL_FUZZ_CHECK(qel::trim(name) == name && !name.empty());
    QEL_FUZZ_CHECK(!number.empty() && std::all_of(number.begin(), number.end(), is_digit));
    // The first run of digits, whole.
    const std::size_t at = name.find(number);
    // For "A12B3" the number must be "12": it is found at 1, where the first digit stands, and 'B'
    // follows it. A result of "2" would fail here, being found at 2, and "1" would fail the next
    // check, as a digit follows it.
    QEL_FUZZ_CHECK(at == name.find_first_of("0123456789"));
    QEL_FUZZ_CHECK(at + number.size() == name.size() || !is_digit(name[at + number.size()]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string f = provider.ConsumeRandomLengthString(64);
    qel::sensor_store state;
    std::vector<std::string> entries;
    // Each call uses up at least one byte while some remain, so the loop ends. The same entries go
    // into the store and into the vector, which the direct checks below use.
    while (provider.remaining_bytes() > 0) {
        entries.push_back(provider.ConsumeRandomLengthString(4096));
        state.append_log(entries.back());
    }
    check_file_number(f);
    for (const auto& entry : entries) check_entry(entry);

    for (const std::string_view text :
         {std::string_view("****************"), std::string_view("Empty Files Are Not Listed"),
          std::string_view(f)}) {
        const auto at = qel::find_most_recent_occurrence(entries, text);
        // A hit at index 2 of 5 means that entries 3 and 4 must not hold the text; with no hit,
        // all entries must lack it. An empty text occurs in every entry, so the last index is then
        // the only right answer.
        const std::size_t from = at ? *at + 1 : 0;
        if (at) QEL_FUZZ_CHECK(entries[*at].find(text) != std::string::npos);
        for (std::size_t i = from; i < entries.size(); ++i) {
            QEL_FUZZ_CHECK(entries[i].find(text) == std::string::npos);
        }
    }
    const auto version = qel::get_version(state);
    const auto files = qel::get_datafiles(state);
    // Only one direction can be checked: an empty store must give nothing, but arbitrary entries
    // need not hold a version block or a listing.
    QEL_FUZZ_CHECK(version.empty() || !entries.empty());
    QEL_FUZZ_CHECK(files.empty() || !entries.empty());
    return 0;
}
