/*
 * Checks the text helpers behind the sensor commands, and how the commands behave when no link is
 * open. The helpers are run through tables of input and expected output. The command test looks at
 * the exception and at the captured console lines, which together show how far a command got
 * before it failed.
 */
#include "driver/commands.hpp"

#include <gtest/gtest.h>

#include "driver/sensor_driver.hpp"
#include "log_capture.hpp"
#include "store/sensor_store.hpp"

using namespace qel;

TEST(commands_test, prepend_zeros_pads_one_and_two_characters) {
    const std::pair<std::string, std::string> cases[] = {{"5", "005"},
                                                         {"15", "015"},
                                                         {"120", "120"},
                                                         {"1200", "1200"},
                                                         {"", ""},
                                                         {"a", "00a"},
                                                         // Characters, not bytes.
                                                         {"é", "00é"},
                                                         {"aé", "0aé"},
                                                         {"😀", "00😀"},
                                                         {"éé", "0éé"},
                                                         {"ééé", "ééé"}};
    // "aé" is three bytes but two characters, so it gets one zero; counting bytes would leave it
    // unpadded. Empty text stays empty, and longer text is not cut.
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(prepend_zeros(in), out);
    }
}

TEST(commands_test, dates_and_times_are_rewritten_for_the_sensor) {
    const std::pair<std::string, std::optional<std::string>> dates[] = {
        {"2024-03-05", "03/05/2024"}, {"2024-3-5", "3/5/2024"},  {"2024-03-05-x", "03/05/2024"},
        {"2024--", "//2024"},         {"2024-03", std::nullopt}, {"", std::nullopt},
    };
    // A date needs two dashes: "2024-03" gives nothing, "2024--" passes with empty parts, and
    // whatever follows a third dash is ignored.
    for (const auto& [in, out] : dates) {
        SCOPED_TRACE(in);
        EXPECT_EQ(sensor_date(in), out);
    }
    const std::pair<std::string, std::string> times[] = {
        {"14:07:09", "14:07"}, {"14:07", "14:07"}, {"14", "14"}, {"", ""}, {"1:2:3:4", "1:2"}};
    for (const auto& [in, out] : times) {
        SCOPED_TRACE(in);
        EXPECT_EQ(sensor_time(in), out);
    }
}

TEST(commands_test, control_characters_are_found_anywhere) {
    const std::pair<std::string, bool> cases[] = {
        {"005", false},         {"", false},         {"14:07", false},
        {"a b", false},         {"5\r", true},       {"5\nstop", true},
        {"\x1b", true},         {"\x7f", true},      {"\xc2\x85", true},
        {"\xe2\x80\xa8", true}, {"\xc3\xa9", false}, {std::string("\0", 1), true},
    };
    // The NUL case is built with an explicit length, because a plain "\0" literal would become an
    // empty string.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(holds_control_character(text), expected);
    }
}

TEST(commands_test, commands_without_a_link_fail) {
    sensor_store store;
    sensor_driver driver(store);
    log_capture console;
    EXPECT_THROW(start_scan(driver, "O"), std::runtime_error);
    EXPECT_THROW(set_interval(driver, "5"), std::runtime_error);
    // set_interval prints its padded value before the missing link stops it. set_datetime rejects
    // "2024" as a date first, so the line count stays at 1.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Setting interval to 005"});
    EXPECT_THROW(set_datetime(driver, "2024", "14:07"), std::invalid_argument);
    EXPECT_EQ(console.lines().size(), 1u);
}

TEST(commands_test, system_dates_are_read_from_every_line) {
    const std::string answer =
        "****************\r\nSystem Date (MM/DD/YY): 00/00/00\r\n"
        " System Date (MM/DD/YY) : 03/05/24 \r\nSystem Date (MM/DD/YY): 00/00/00: x\r\n"
        "System Date (MM/DD/YY) 00/00/00\r\nsystem date (mm/dd/yy): 00/00/00\r\n"
        "System Date (MM/DD/YY):";
    // Of the six lines, the one without a colon after the label and the one in lower case give
    // nothing. The value is trimmed and ends at a second colon, and a label with nothing after it
    // gives an empty entry.
    EXPECT_EQ(system_dates(answer),
              (std::vector<std::string>{"00/00/00", "03/05/24", "00/00/00", ""}));
    EXPECT_TRUE(system_dates("").empty());
}
