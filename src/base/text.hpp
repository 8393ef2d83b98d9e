#pragma once
// Pure text rules shared by the properties reader and the data-sentence parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// One step of UTF-8 decoding at the front of `text` (which must not be empty). Overlong forms,
// encoded surrogates and values above U+10FFFF are invalid; an invalid step covers the longest
// prefix that could have started a valid character (at least one byte), so that a reader
// replacing each invalid step with U+FFFD follows the usual Unicode practice.
struct utf8_step {
    char32_t code_point;  // U+FFFD when not valid
    std::size_t length;
    bool valid;
};
utf8_step decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// C0 and C1 controls, DEL and the Unicode line and paragraph separators: none belongs in a
// name, a port or a one-line text.
bool holds_control_character(std::string_view text);

// Characters of UTF-8 text, an invalid step counting as one: "°C" => 2.
std::size_t utf8_characters(std::string_view text);

// Blank, tab, LF, VT, FF, CR, 0x1C-0x1F and every other Unicode White_Space character.
bool is_white_space(char32_t c);

// Removes white space at both ends of UTF-8 text; bytes that are not valid UTF-8 are kept.
// " \u00a0a b\t" => "a b"
std::string_view trim(std::string_view text);

// Words separated by runs of white space; leading and trailing white space is skipped.
std::vector<std::string_view> split_words(std::string_view text);

// Calls `f` with each line of `text`, split at line feeds; the piece after the last one too,
// even when empty. "a\nb\n" => "a", "b", ""
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        f(text.substr(start, end - start));
        start = end + 1;
    }
}

// ASCII letters in lower case, other bytes unchanged: "Index.HTML" => "index.html"
std::string ascii_lower(std::string text);
// Equal but for the case of ASCII letters: header names, account names, "Bearer".
bool same_ignoring_case(std::string_view a, std::string_view b);

// Optional sign, then decimal digits; leading zeros allowed; a single '_' may stand between two
// digits. No trimming. Values beyond 64 bits saturate, keeping their sign.
// "+0_12" => 12, "1__2" => nullopt, "1.0" => nullopt
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// Optional sign, then digits with at most one '.', at least one digit, optional exponent;
// single '_' between two digits; or nan/inf/infinity in any case. No hex. No trimming.
// "1_000.5" => 1000.5, "-Infinity" => -inf, "0x1p3" => nullopt
std::optional<double> parse_decimal(std::string_view text);

}  // namespace qel
