// The "qel.properties" reader on arbitrary file contents: names and values come out trimmed and
// whole, reading stops at the first failing line, and a later line replaces an earlier value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/properties.hpp"
#include "base/text.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    const qel::properties_read read = qel::read_properties(content);
    for (const auto& [key, value] : read.values) {
        for (const std::string_view text : {std::string_view(key), std::string_view(value)}) {
            QEL_FUZZ_CHECK(qel::trim(text) == text);
            QEL_FUZZ_CHECK(text.find_first_of("\r\n") == std::string_view::npos);
            QEL_FUZZ_CHECK(qel::is_valid_utf8(text));
        }
        QEL_FUZZ_CHECK(key.find('=') == std::string::npos);
        QEL_FUZZ_CHECK(key.empty() || key.front() != '#');
        QEL_FUZZ_CHECK(!qel::is_valid_baud(value) || qel::is_valid_port(value));
    }

    // One more line after the content: read only when nothing failed before it, and it wins.
    const std::string probe_key = "qel.fuzz.probe";
    const qel::properties_read more = qel::read_properties(content + "\n" + probe_key + "=1\n");
    QEL_FUZZ_CHECK(more.error.has_value() == read.error.has_value());
    if (read.error) {
        QEL_FUZZ_CHECK(more.error == read.error);
        QEL_FUZZ_CHECK(more.values == read.values);
    } else {
        auto expected = read.values;
        expected[probe_key] = "1";
        QEL_FUZZ_CHECK(more.values == expected);
    }
    return 0;
}
