/*
 * Writes doubles and UTF-8 text as JSON text, appending to a string the caller owns. Numbers are
 * first formatted in scientific form, then either kept so or laid out again as decimals, depending
 * on the exponent. Strings are copied in runs of plain ASCII, with an escape for each character
 * between runs, so the output is pure ASCII. Text may also arrive in parts, with the returned byte
 * count telling the caller where the next part must begin.
 */
#include "base/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "base/text.hpp"

namespace qel {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned unit) {
    const char escape[6] = {'\\',
                            'u',
                            hex_digits[(unit >> 12) & 0xF],
                            hex_digits[(unit >> 8) & 0xF],
                            hex_digits[(unit >> 4) & 0xF],
                            hex_digits[unit & 0xF]};
    out.append(escape, sizeof escape);
}

// Bytes that go out as they are: printable ASCII (0x7F included) other than '"' and '\'.
bool is_plain(unsigned char byte) {
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

}  // namespace

void append_json_number(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // Negative zero compares equal to 0.0, so only signbit can tell the two apart.
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }

    // Scientific form gives the shortest round-trip digits with the exponent already written
    // as wanted ("1.5e+16", "1e-05", "5e-324"); values of moderate size are re-laid as decimals.
    char scientific[32];
    // The longest double in this form, such as -1.7976931348623157e+308, takes 24 characters, so
    // the buffer always suffices and the error code needs no check.
    const auto result = std::to_chars(scientific, scientific + sizeof scientific, value,
                                      std::chars_format::scientific);
    const char* const end = result.ptr;
    const auto length = static_cast<std::size_t>(end - scientific);
    // An 'e' is always found, because NaN and the infinities have returned above.
    const char* const e = static_cast<const char*>(std::memchr(scientific, 'e', length));
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a '+' is stepped over: "e+16" is read from
    // "16", "e-05" from "-05".
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
    // The fixed buffers below rely on this range: the longest decimal is a sign, "0.", three zeros
    // and 17 digits, 23 characters in all.
    if (exponent < -4 || exponent >= 16) {
        out.append(scientific, length);
        return;
    }

    // At most 17 digits, placed either side of the point within [1e-4, 1e16).
    char digits[17];
    std::size_t digit_count = 0;
    const char* p = scientific;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    // Collects the digits without their point: -1234.5 arrives as "-1.2345e+03" and leaves "12345"
    // with exponent 3.
    for (; p != e; ++p) {
        if (*p != '.') {
            digits[digit_count++] = *p;
        }
    }

    char decimal[40];
    std::size_t size = 0;
    if (negative) {
        decimal[size++] = '-';
    }
    if (exponent < 0) {
        decimal[size++] = '0';
        decimal[size++] = '.';
        // Writes one zero fewer than the exponent's size: 1.25e-03 gets two, giving 0.00125.
        for (int i = -1; i > exponent; --i) {
            decimal[size++] = '0';
        }
        std::memcpy(decimal + size, digits, digit_count);
        size += digit_count;
    } else {
        const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        // Pads with zeros when the digits run out before the point: 1.5e+03 has digits "15" and
        // four integer places, giving "1500".
        for (std::size_t i = 0; i < integer_digits; ++i) {
            decimal[size++] = i < digit_count ? digits[i] : '0';
        }
        decimal[size++] = '.';
        if (digit_count > integer_digits) {
            std::memcpy(decimal + size, digits + integer_digits, digit_count - integer_digits);
            size += digit_count - integer_digits;
        } else {
            // Whole numbers still get a fraction, so 1500 ends as "1500.0" and reads as a
            // floating-point value.
            decimal[size++] = '0';
        }
    }
    out.append(decimal, size);
}

void append_json_string(std::string& out, std::string_view utf8) {
    out += '"';
    append_json_chars(out, utf8);
    out += '"';
}

std::size_t json_number_length(double value) {
    // Formats the number for real and measures it, so the length can't drift from what the writer
    // produces.
    std::string text;
    append_json_number(text, value);
    return text.size();
}

std::size_t append_json_chars(std::string& out, std::string_view utf8, bool more_follows) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t run_end = i;
        // Plain bytes are gathered into one run and appended together; the loop then handles the
        // single character that ended the run.
        while (run_end < utf8.size() && is_plain(static_cast<unsigned char>(utf8[run_end]))) {
            ++run_end;
        }
        out.append(utf8.data() + i, run_end - i);
        i = run_end;
        if (i == utf8.size()) {
            break;
        }

        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            switch (byte) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    append_unicode_escape(out, byte);
                    break;
            }
            ++i;
            continue;
        }

        // A step reads at most four bytes: nearer the end, the rest may change what it reads.
        if (more_follows && utf8.size() - i < 4) {
            // Stops even at a complete character this near the end; the caller passes the unread
            // bytes again at the front of the next part, and gives the last part without
            // `more_follows`.
            break;
        }
        // An invalid step yields U+FFFD as its code point.
        const utf8_step step = decode_utf8(utf8.substr(i));
        if (step.code_point > 0xFFFF) {
            // Splits the code point into a surrogate pair: U+1F600 leaves offset 0xF600, whose
            // upper bits give 0xD83D and lower ten bits 0xDE00.
            const char32_t offset = step.code_point - 0x10000;
            append_unicode_escape(out, 0xD800 + static_cast<unsigned>(offset >> 10));
            append_unicode_escape(out, 0xDC00 + static_cast<unsigned>(offset & 0x3FF));
        } else {
            append_unicode_escape(out, static_cast<unsigned>(step.code_point));
        }
        i += step.length;
    }
    return i;
}

}  // namespace qel
