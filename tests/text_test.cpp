/*
 * Checks the UTF-8, white space and number helpers, mostly by tables that pair an input with its
 * exact result. decode_utf8 turns bytes into code points and is_white_space judges code points;
 * trim and split_words are held to the same view, so a byte that is not valid UTF-8 stays in the
 * text as it is. The number parsers take the whole input or return nullopt, and they do not skip
 * white space, so a caller has to trim first. Each row is traced, so a failure names its input.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel {
namespace {

TEST(text_test, white_space_set) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                              0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                              0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : white) {
        // Traced as a number, since many of these characters would not show in the output.
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_TRUE(is_white_space(c));
    }
    // Near misses: zero-width space, BOM, the separators' neighbours, NUL.
    const char32_t not_white[] = {0x00,   0x08,   0x0E,   0x1B,   0x21,   0x7F,   0x84, 0x86,
                                  0x180E, 0x1FFF, 0x200B, 0x2060, 0xFEFF, 0x3001, 'a'};
    for (const char32_t c : not_white) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_FALSE(is_white_space(c));
    }
}

TEST(text_test, decode_utf8_steps) {
    // On bad input the code point is U+FFFD, and length says how far to move before decoding
    // again. A lead byte followed by one that cannot continue it counts as one step: after E0 the
    // second byte must be A0 to BF, so E0 80 80 gives length 1. E3 80 is a proper start of a
    // character, so it is passed over as a whole with length 2.
    struct {
        std::string_view input;
        char32_t code_point;
        std::size_t length;
        bool valid;
    } cases[] = {
        {"a", U'a', 1, true},
        {"\xC3\xA9x", 0xE9, 2, true},
        {"\xE3\x80\x80", 0x3000, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xB0", 0xFFFD, 1, false},              // lone continuation byte
        {"\xC0\x80", 0xFFFD, 1, false},          // overlong NUL
        {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // encoded surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
        {"\xF5\x80", 0xFFFD, 1, false},
        {"\xE3\x80", 0xFFFD, 2, false},  // cut short: one step for the whole prefix
        {"\xE3\x80x", 0xFFFD, 2, false},
        {"\xF0\x9F\x98", 0xFFFD, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        const utf8_step step = decode_utf8(c.input);
        EXPECT_EQ(step.code_point, c.code_point);
        EXPECT_EQ(step.length, c.length);
        EXPECT_EQ(step.valid, c.valid);
    }
}

TEST(text_test, valid_utf8) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    // E9 announces three bytes in UTF-8, and none follow; it would be é only in Latin-1.
    EXPECT_FALSE(is_valid_utf8("caf\xE9"));
    EXPECT_FALSE(is_valid_utf8("ok\xC3"));
    // ED BF BF would be U+DFFF, a surrogate, which UTF-8 does not allow.
    EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));
}

TEST(text_test, trim_removes_white_space_at_both_ends) {
    // Ends must be judged by whole characters: the zero-width space E2 80 8B stays while U+200A,
    // E2 80 8A, goes, and they differ only in the last byte. The no-break space literal is split
    // in two because a hex escape would take the following a as another digit.
    struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"a", "a"},
        {" \t a b\r\n", "a b"},
        {"\xC2\xA0"
         "a b\t",
         "a b"},                                         // no-break space
        {"\xE3\x80\x80key\xE3\x80\x80", "key"},          // ideographic space
        {"\x1C\x1D value \x1E\x1F", "value"},            // ASCII separators
        {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},      // NEL, line and paragraph separators
        {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+1680, U+202F, U+205F
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space stays
        {"\xA0x\xA0", "\xA0x\xA0"},  // a bare 0xA0 byte is invalid, not a no-break space
        {" \xB0 ", "\xB0"},
        {" x\xE3\x80", "x\xE3\x80"},       // cut-short sequence at the end is kept
        {"\xE2\x80\x80\xE2\x80\x8A", ""},  // U+2000 and U+200A
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(trim(c.input), c.expected);
    }
}

TEST(text_test, split_words_at_white_space_runs) {
    // A run of white space separates once, and white space at the ends makes no empty words.
    struct {
        std::string_view input;
        std::vector<std::string_view> expected;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"one", {"one"}},
        {"  one two\t\tthree ", {"one", "two", "three"}},
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c",
         {"a", "b", "c"}},
        {"\xB0 \xC3\xA9", {"\xB0", "\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(split_words(c.input), c.expected);
    }
}

TEST(text_test, whole_numbers) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // An underscore is allowed only between two digits, and a leading zero does not mean octal:
    // 09600 is 9600. Numbers out of range are clamped, not refused, so a result equal to max may
    // stand for a larger input.
    struct {
        std::string_view input;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"9090", 9090},
        {"09600", 9600},
        {"0", 0},
        {"-0", 0},
        {"+5", 5},
        {"-1", -1},
        {"1_000", 1000},
        {"+0_12", 12},
        {"9223372036854775807", max},
        {"99999999999999999999999", max},
        {"-9223372036854775808", min},
        {"-99999999999999999999999", min},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1__0", std::nullopt},
        {"+_1", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"abc", std::nullopt},
        {"++5", std::nullopt},
        {"0x10", std::nullopt},
        {"9090 # web", std::nullopt},
        {"\xD9\xA1", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(parse_whole_number(c.input), c.expected);
    }
}

TEST(text_test, finite_decimals) {
    // A value too large becomes infinity and one too small becomes zero; neither is refused.
    // Digits and exponent must be weighed together: 100000e-330 is 1e-325, less than half the
    // smallest double, so it rounds to zero, and a zero mantissa stays zero however large the
    // exponent.
    struct {
        std::string_view input;
        double expected;
    } cases[] = {
        {"8.05", 8.05},
        {"08.050", 8.05},
        {"1_000.5", 1000.5},
        {"1e5", 1e5},
        {"1E-3", 1e-3},
        {"1e+3", 1e3},
        {".5", 0.5},
        {"5.", 5.0},
        {"+5", 5.0},
        {"-12.34", -12.34},
        {"1_0.2_5e1_0", 10.25e10},
        {"0.1", 0.1},
        {"5e-324", 5e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()},
        {"1e-400", 0.0},
        {"0e999999999999999999999", 0.0},
        {"0.000001e-399", 0.0},
        {"100000e-330", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        const std::optional<double> value = parse_decimal(c.input);
        ASSERT_TRUE(value.has_value());
        // Exact equality on purpose: the parser must give the same double as the compiler does for
        // the literal.
        EXPECT_EQ(*value, c.expected);
    }
}

TEST(text_test, tiny_decimal_underflows_to_signed_zero) {
    const std::optional<double> value = parse_decimal("-1e-400");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 0.0);
    // -0.0 equals 0.0, so the check above cannot see the sign.
    EXPECT_TRUE(std::signbit(*value));
}

TEST(text_test, non_finite_words_in_any_case) {
    struct {
        std::string_view input;
        bool is_nan;
        bool negative;
    } cases[] = {
        {"nan", true, false},       {"NaN", true, false},       {"-nan", true, true},
        {"+NAN", true, false},      {"inf", false, false},      {"-INF", false, true},
        {"Infinity", false, false}, {"-infinity", false, true}, {"+iNfInItY", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::optional<double> value = parse_decimal(c.input);
        ASSERT_TRUE(value.has_value());
        // NaN is unequal even to itself, so it cannot be compared with an expected value.
        if (c.is_nan) {
            EXPECT_TRUE(std::isnan(*value));
        } else {
            EXPECT_TRUE(std::isinf(*value));
            EXPECT_EQ(std::signbit(*value), c.negative);
        }
    }
}

TEST(text_test, refused_decimals) {
    // Nothing here may be accepted by its valid start: 1.2.3 is not 1.2, and 5d is not 5. Digits
    // are needed somewhere in the mantissa and after an e, so a lone point, e5 and 1e+ fail
    // although .5 and 5. are fine. Hexadecimal and nan(1), which strtod takes, are refused too.
    const std::string_view cases[] = {
        "",
        "-",
        "+",
        ".",
        "infinit",
        "infinityy",
        "nana",
        "0x10",
        "0x1p3",
        "1e",
        "e5",
        "1e+",
        "1.2.3",
        "1_e5",
        "1e_5",
        "1e5_",
        "_1",
        "1_",
        "1__0",
        "1_.5",
        "1._5",
        "._5",
        " 5",
        "5 ",
        "abc",
        "--5",
        "+-5",
        "1,5",
        "1e5.0",
        "1e5e5",
        "- 5",
        "nan(1)",
        "\xC2\xA0"
        "5",
        "5d",
        "1_000_",
        ".e5",
    };
    for (const std::string_view input : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(input)));
        EXPECT_EQ(parse_decimal(input), std::nullopt);
    }
}

}  // namespace
}  // namespace qel
