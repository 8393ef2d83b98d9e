/*
 * Decodes UTF-8 and applies plain text rules on top of it: white space, words, control characters,
 * case folding and number parsing. decode_utf8 is the base: validation, trimming, splitting,
 * counting and the control check step through the text with it, and since a step is at least one
 * byte long, their loops end on broken input too. The number parsers work on ASCII bytes instead
 * and check the grammar before converting, so a malformed number gives nullopt while one out of
 * range saturates or becomes infinity or zero. No state is kept between calls, and returned views
 * point into the caller's text, which must outlive them.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

namespace qel {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_sign(char c) { return c == '+' || c == '-'; }

// Digits where each '_' stands alone between two digits: "1_000" yes; "_1", "1_", "1__0" no.
bool is_digit_run(std::string_view text) {
    // Checking both ends first keeps the reads at i - 1 and i + 1 below inside the text, since the
    // loop visits just the characters between them.
    if (text.empty() || !is_digit(text.front()) || !is_digit(text.back())) {
        return false;
    }
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '_') {
            if (!is_digit(text[i - 1]) || !is_digit(text[i + 1])) {
                return false;
            }
        } else if (!is_digit(text[i])) {
            return false;
        }
    }
    return true;
}

// `lower` must be in lower case already, as just `text` is folded: "NaN" matches "nan", but
// nothing matches a `lower` of "NaN".
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// Byte length of the valid character that ends `text`, or 0 when its last bytes are not one.
std::size_t last_character_length(std::string_view text) {
    const std::size_t longest = text.size() < 4 ? text.size() : 4;
    // Walks back past continuation bytes (10xxxxxx), four bytes at most, to a byte that can start
    // a character, then decodes forwards from there.
    for (std::size_t k = 1; k <= longest; ++k) {
        const auto byte = static_cast<unsigned char>(text[text.size() - k]);
        if ((byte & 0xC0) != 0x80) {
            const utf8_step step = decode_utf8(text.substr(text.size() - k));
            // The length must match exactly: for "a" followed by a stray 0x80 the walk stops at
            // "a" with k = 2, but that step is one byte long, so the result is 0.
            return step.valid && step.length == k ? k : 0;
        }
    }
    return 0;
}

// Whether a finite decimal that from_chars found out of range is too large (else too small).
// `digits` is the mantissa without sign and '_', `exponent` the exponent text without '_'.
bool is_beyond_largest(std::string_view digits, std::string_view exponent) {
    // The sum returned at the end is the power of ten of the first non-zero digit. "1e400" gives 1
    // - 1 - 0 + 400 = 400, too large; "0.001e-400" gives 1 - 1 - 3 - 400 = -403, too small. Its
    // sign is enough, because the number is already known to be out of range.
    const std::size_t point = digits.find('.');
    const std::int64_t integer_digits =
        static_cast<std::int64_t>(point == std::string_view::npos ? digits.size() : point);
    std::int64_t position = 0;  // index of the first non-zero digit among all mantissa digits
    for (const char c : digits) {
        if (c == '.') {
            continue;
        }
        if (c != '0') {
            break;
        }
        ++position;
    }
    // Any exponent this far out decides the matter, so larger ones need not be exact.
    constexpr std::int64_t cap = 1'000'000'000;
    bool negative = false;
    if (!exponent.empty() && is_sign(exponent.front())) {
        negative = exponent.front() == '-';
        exponent.remove_prefix(1);
    }
    std::int64_t power = 0;
    for (const char c : exponent) {
        // The cap is tested before multiplying, so `power` stays below ten billion and cannot
        // overflow, however long the exponent is.
        power = power >= cap ? cap : power * 10 + (c - '0');
    }
    if (negative) {
        power = -power;
    }
    return integer_digits - 1 - position + power > 0;
}

}  // namespace

// The lead byte is read without a size check, which is why the text must not be empty. It sets how
// many bytes follow and gives the top bits; each following byte adds six more. "°" is C2 B0: 0x02
// shifted left by six, with 0x30 added, is U+00B0.
utf8_step decode_utf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto invalid = [](std::size_t length) {
        return utf8_step{replacement_character, length, false};
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t continuation = 0;
    char32_t code_point = 0;
    // The allowed range of the second byte is what rules out overlongs, surrogates and values
    // above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out: they could encode nothing but values below 0x80, which take one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        code_point = lead & 0x0Fu;
        // E0 9F BF would be U+07FF, which fits in two bytes, so the second byte starts at 0xA0
        // here.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        // ED A0 80 would be U+D800, the first surrogate.
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        code_point = lead & 0x07u;
        // F0 90 80 80 is U+10000, the first value that needs four bytes; F4 8F BF BF is U+10FFFF,
        // the last one allowed.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return invalid(1);
    }
    for (std::size_t i = 1; i <= continuation; ++i) {
        // The failing byte is not part of the invalid step, as it may start a character itself: E2
        // 82 followed by "A" gives a step of length 2, and the next step decodes "A".
        if (i >= text.size() || byte(i) < low || byte(i) > high) {
            return invalid(i);
        }
        // The narrowed range holds for the second byte alone; later ones may be any continuation
        // byte.
        low = 0x80;
        high = 0xBF;
        code_point = (code_point << 6) | (byte(i) & 0x3Fu);
    }
    return {code_point, continuation + 1, true};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // A shortcut for ASCII; decode_utf8 would accept the same byte with length 1.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const utf8_step step = decode_utf8(text.substr(i));
        if (!step.valid) {
            return false;
        }
        i += step.length;
    }
    return true;
}

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:  // tab, LF, VT, FF, CR
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:  // the four ASCII separators
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const utf8_step step = decode_utf8(text);
        if (!step.valid || !is_white_space(step.code_point)) {
            break;
        }
        text.remove_prefix(step.length);
    }
    while (!text.empty()) {
        // decode_utf8 reads forwards, so the start of the last character has to be found first. A
        // length of 0 means invalid bytes at the end, which stop the trimming just as an invalid
        // step does at the front.
        const std::size_t length = last_character_length(text);
        if (length == 0 ||
            !is_white_space(decode_utf8(text.substr(text.size() - length)).code_point)) {
            break;
        }
        text.remove_suffix(length);
    }
    return text;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    // npos means that no word is open.
    std::size_t word_start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        const utf8_step step = decode_utf8(text.substr(i));
        // An invalid step counts as part of a word, so broken bytes are kept and do not separate
        // words.
        const bool white = step.valid && is_white_space(step.code_point);
        if (white && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, i - word_start));
            word_start = std::string_view::npos;
        } else if (!white && word_start == std::string_view::npos) {
            word_start = i;
        }
        i += step.length;
    }
    // Text that ends inside a word has no white space to close it.
    if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start));
    }
    return words;
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && is_sign(text.front())) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!is_digit_run(text)) {
        return std::nullopt;
    }
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further: 2^63 against 2^63 - 1.
    const std::uint64_t limit = negative ? largest + 1 : largest;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c == '_') {
            continue;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so nothing wraps. With the positive limit
        // 9223372036854775807, a magnitude of 922337203685477580 still takes a 7 and lands exactly
        // on the limit, while an 8 saturates. Once at the limit, more digits leave it there.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<std::int64_t>(magnitude);
    }
    // 2^63 has no positive int64_t counterpart, so this value cannot be cast and then negated like
    // the others.
    if (magnitude == largest + 1) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return -static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && is_sign(text.front())) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (equals_ignoring_ascii_case(text, "nan")) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }
    if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
        return negative ? -infinity : infinity;
    }

    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    const std::string_view exponent =
        e == std::string_view::npos ? std::string_view{} : text.substr(e + 1);
    const std::size_t point = mantissa.find('.');
    const std::string_view integer_part = mantissa.substr(0, point);
    const std::string_view fraction_part =
        point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    // ".5" and "5." pass, while "." and empty text do not.
    if (integer_part.empty() && fraction_part.empty()) {
        return std::nullopt;
    }
    if ((!integer_part.empty() && !is_digit_run(integer_part)) ||
        (!fraction_part.empty() && !is_digit_run(fraction_part))) {
        return std::nullopt;
    }
    // An 'e' needs digits after it: "1e" and "1e+" are refused, because an empty text is no digit
    // run.
    if (e != std::string_view::npos) {
        std::string_view exponent_digits = exponent;
        if (!exponent_digits.empty() && is_sign(exponent_digits.front())) {
            exponent_digits.remove_prefix(1);
        }
        if (!is_digit_run(exponent_digits)) {
            return std::nullopt;
        }
    }

    // from_chars takes neither '+' nor '_'.
    std::string clean;
    clean.reserve(text.size() + 1);
    if (negative) {
        clean.push_back('-');
    }
    for (const char c : text) {
        if (c != '_') {
            clean.push_back(c);
        }
    }
    double value = 0.0;
    const char* const end = clean.data() + clean.size();
    const auto [stop, error] = std::from_chars(clean.data(), end, value);
    // On this error from_chars leaves `value` as it was and does not tell which end of the range
    // was passed, so the text decides: "1e400" gives infinity, "-1e-400" gives -0.0.
    if (error == std::errc::result_out_of_range) {
        const std::size_t clean_e = clean.find_first_of("eE");
        const std::string_view unsigned_clean = std::string_view(clean).substr(negative ? 1 : 0);
        const std::string_view digits =
            unsigned_clean.substr(0, unsigned_clean.find_first_of("eE"));
        const std::string_view clean_exponent = clean_e == std::string::npos
                                                    ? std::string_view{}
                                                    : std::string_view(clean).substr(clean_e + 1);
        const double magnitude = is_beyond_largest(digits, clean_exponent) ? infinity : 0.0;
        return negative ? -magnitude : magnitude;
    }
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Bytes of multi-byte characters lie outside 'A' to 'Z', so UTF-8 text stays intact.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // With both ends given, std::equal returns false for different lengths and does not read past
    // the shorter text.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // tolower is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Decodes rather than looking at bytes: "À" is C3 80, and its second byte must not be taken for
// the control U+0080. Invalid steps are passed over.
bool holds_control_character(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto step = decode_utf8(text.substr(pos));
        const char32_t c = step.code_point;
        // C0, DEL, C1, and the Unicode line and paragraph separators.
        if (step.valid && (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)) {
            return true;
        }
        pos += step.length;
    }
    return false;
}

std::size_t utf8_characters(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < text.size(); ++characters) {
        pos += decode_utf8(text.substr(pos)).length;
    }
    return characters;
}

}  // namespace qel
