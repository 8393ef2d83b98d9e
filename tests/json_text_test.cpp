/*
 * Pins the exact text that append_json_number and append_json_string add to a string, compared
 * character for character. Two tables of input and expected text cover number layouts and string
 * escapes, each row written into a fresh string. Two smaller tests start from text already there,
 * so an append that overwrote it would show.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qel {
namespace {

std::string number_text(double value) {
    std::string out;
    append_json_number(out, value);
    return out;
}

std::string string_text(std::string_view utf8) {
    std::string out;
    append_json_string(out, utf8);
    return out;
}

TEST(json_text_test, numbers_in_shortest_round_trip_layout) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Plain decimals run from 1e-4 up to, but not including, 1e16: 9999999999999998.0 stays
    // written out while 1e16 becomes 1e+16, and 9.99e-5 takes an exponent of two digits. A whole
    // number keeps its ".0", a zero keeps its sign and a NaN loses it.
    struct {
        double input;
        std::string_view expected;
    } cases[] = {
        {7.0, "7.0"},
        {-5.0, "-5.0"},
        {12.0, "12.0"},
        {8.05, "8.05"},
        {12.34, "12.34"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789.123, "123456789.123"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {-1.5e16, "-1.5e+16"},
        {1.2345678901234567e19, "1.2345678901234567e+19"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e-4, "0.0001"},
        {-1.5e-4, "-0.00015"},
        {0.00012345678901234567, "0.00012345678901234567"},
        {9.99e-5, "9.99e-05"},
        {1e-05, "1e-05"},
        {-1e-05, "-1e-05"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {infinity, "Infinity"},
        {-infinity, "-Infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(number_text(c.input), c.expected);
    }
}

TEST(json_text_test, numbers_are_appended) {
    std::string out = "[";
    append_json_number(out, 1.5);
    out += ", ";
    append_json_number(out, 2.0);
    EXPECT_EQ(out, "[1.5, 2.0");
}

TEST(json_text_test, strings_escaped_to_ascii) {
    using namespace std::string_view_literals;
    struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"", R"("")"},
        {"Good", R"("Good")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {"\0"sv, R"("\u0000")"},
        {"\x01\x1f\x0b\x1b", R"("\u0001\u001f\u000b\u001b")"},
        {"\x7f/", "\"\x7f/\""},
        {"\xC3\xA9", R"("\u00e9")"},
        {"caf\xC3\xA9!", R"("caf\u00e9!")"},
        {"\xE3\x80\x80", R"("\u3000")"},
        {"\xEF\xBF\xBF", R"("\uffff")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
        {"\xB0", R"("\ufffd")"},
        {"a\xB0z", R"("a\ufffdz")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong '/'
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
        {"\xE3\x80", R"("\ufffd")"},                  // cut short: one replacement
        {"\xE3\x80z", R"("\ufffdz")"},
        {"\xF8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes bytes that are not printable, so a failing row can be read.
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(string_text(c.input), c.expected);
    }
}

TEST(json_text_test, strings_are_appended) {
    std::string out = "{";
    append_json_string(out, "pH");
    out += ": ";
    append_json_number(out, 8.05);
    EXPECT_EQ(out, R"({"pH": 8.05)");
}

}  // namespace
}  // namespace qel
