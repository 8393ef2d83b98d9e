// The JSON text writer: every finite double reads back to the same bits through strtod and through
// a JSON parser, in the shortest digits and the agreed layout; every text reads back as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "check.hpp"

namespace {

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The significant digits of a decimal text, without leading and trailing zeros.
std::string significant_digits(std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e'))) {
        if (is_digit(c)) digits += c;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "";
    digits.erase(0, first);
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

void check_number(double value) {
    std::string text;
    qel::append_json_number(text, value);
    if (std::isnan(value)) {
        QEL_FUZZ_CHECK(text == "NaN");
        return;
    }
    if (std::isinf(value)) {
        QEL_FUZZ_CHECK(text == (value < 0 ? "-Infinity" : "Infinity"));
        return;
    }
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    QEL_FUZZ_CHECK(end == text.c_str() + text.size());
    QEL_FUZZ_CHECK(same_bits(back, value));
    const auto parsed = nlohmann::json::parse(text);
    QEL_FUZZ_CHECK(parsed.is_number_float());
    QEL_FUZZ_CHECK(same_bits(parsed.get<double>(), value));

    const double magnitude = std::fabs(value);
    const bool exponent_form = magnitude >= 1e16 || (magnitude < 1e-4 && value != 0.0);
    const std::size_t e = text.find('e');
    QEL_FUZZ_CHECK((e != std::string::npos) == exponent_form);
    if (exponent_form) {
        // 'e', the sign, at least two digits.
        QEL_FUZZ_CHECK(text.size() >= e + 4);
        QEL_FUZZ_CHECK(text[e + 1] == '+' || text[e + 1] == '-');
        for (std::size_t i = e + 2; i < text.size(); ++i) QEL_FUZZ_CHECK(is_digit(text[i]));
        // A point only when there is more than one digit.
        QEL_FUZZ_CHECK((text.find('.') != std::string::npos) ==
                       (significant_digits(text).size() > 1));
    } else {
        // A whole value keeps its ".0".
        const std::size_t point = text.find('.');
        QEL_FUZZ_CHECK(point != std::string::npos && point + 1 < text.size());
    }
    // Shortest: one digit fewer no longer reads back to the same double.
    const std::string digits = significant_digits(text);
    if (digits.size() > 1) {
        char shorter[64];
        std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits.size()) - 2, value);
        QEL_FUZZ_CHECK(!same_bits(std::strtod(shorter, nullptr), value));
    }
}

void check_text(std::string_view utf8) {
    std::string text;
    qel::append_json_string(text, utf8);
    for (char c : text) QEL_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    const auto parsed = nlohmann::json::parse(text);
    QEL_FUZZ_CHECK(parsed.is_string());
    // Valid text comes back unchanged; each invalid step becomes one U+FFFD.
    std::string expected;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const auto step = qel::decode_utf8(utf8.substr(pos));
        QEL_FUZZ_CHECK(step.length > 0);
        expected += step.valid ? std::string(utf8.substr(pos, step.length)) : "\xEF\xBF\xBD";
        pos += step.length;
    }
    QEL_FUZZ_CHECK(parsed.get<std::string>() == expected);
}

// Escaped in two parts, as the sensor output arrives, the text reads exactly as escaped whole.
void check_cut_text(std::string_view utf8, std::size_t cut) {
    cut = std::min(cut, utf8.size());
    std::string whole;
    qel::append_json_chars(whole, utf8);
    std::string parts;
    const std::size_t done = qel::append_json_chars(parts, utf8.substr(0, cut), true);
    QEL_FUZZ_CHECK(done <= cut && cut - done < 4);
    qel::append_json_chars(parts, utf8.substr(done));
    QEL_FUZZ_CHECK(parts == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    check_number(std::bit_cast<double>(provider.ConsumeIntegral<std::uint64_t>()));
    const auto cut = provider.ConsumeIntegral<std::uint16_t>();
    const std::string text = provider.ConsumeRemainingBytesAsString();
    check_text(text);
    check_cut_text(text, cut);
    return 0;
}
