/*
 * Feeds sensor lines to handle_line and checks what it leaves in three places: the records and
 * status of a sensor_store, the store's log, and the console lines caught by log_capture. Most
 * cases start from one valid sentence and replace single fields, so a changed result can be traced
 * to that field. Both the store and the capture are made anew for each table row, since
 * handle_line adds to what is already there. The last test calls the time parser directly.
 */
#include "store/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/reader.hpp"
#include "log_capture.hpp"
#include "store/sensor_store.hpp"
#include "store_access.hpp"

using namespace qel;

namespace {

// Thirteen comma-separated fields. Counting from 0, field 2 is the time, 3 to 6 are pH,
// temperature, salinity and conductivity, and 7 and 8 are the transducer health and diagnostics
// codes.
const std::string sample = "$QEL,AB,2024:03:05:14:07:09,8.05,12.34,35.1,52.7,1,0,0,0,0,0";

// The sample sentence with some fields replaced.
std::string with_fields(std::initializer_list<std::pair<std::size_t, std::string_view>> changes) {
    // Dereferencing relies on the sample being a valid sentence. An index must stay within 0 to
    // 12, as nothing checks it here.
    auto fields = *split_data_sentence(sample);
    for (const auto& [index, value] : changes) fields[index] = value;
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The comma goes before every field but the first, so the field count stays at thirteen
        // even when a value is empty.
        if (i) line += ',';
        line += fields[i];
    }
    return line;
}

std::string with_field(std::size_t index, std::string_view value) {
    return with_fields({{index, value}});
}

}  // namespace

TEST(parser_test, sample_sentence_adds_one_record_and_status) {
    sensor_store state;
    log_capture console;
    // The stored temperature keeps 12.34, while the console line shows it rounded to 12.3.
    handle_line(state, sample);

    ASSERT_EQ(state.record_count(), 1u);
    EXPECT_EQ(format_timestamp(record_of(state, 0).time), "2024-03-05 14:07:09");
    EXPECT_EQ(record_of(state, 0).ph, 8.05);
    EXPECT_EQ(record_of(state, 0).temperature, 12.34);
    EXPECT_EQ(record_of(state, 0).salinity, 35.1);
    EXPECT_EQ(record_of(state, 0).conductivity, 52.7);
    EXPECT_EQ(status_of(state).transducer_health, "Requires Abrasion Soon");
    EXPECT_EQ(status_of(state).transducer_health_code, "1");
    EXPECT_EQ(status_of(state).sensor_diagnostics, "Good");
    EXPECT_EQ(status_of(state).transducer_status, 1);
    EXPECT_EQ(status_of(state).sensor_status, 0);
    EXPECT_TRUE(log_of(state).empty());
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"2024-03-05 14:07:09 pH=8.05 Temp=12.3 Salinity=35.1 "
                                       "Conductivity=52.7"});
}

TEST(parser_test, lines_that_are_not_sentences_are_echoed_unchanged) {
    // Cutting at the last comma leaves twelve fields, one too few; the next line makes fourteen,
    // one too many.
    const std::string twelve = sample.substr(0, sample.rfind(','));
    const std::string fourteen = sample + ",0";
    const std::string cases[] = {twelve, fourteen, "$XYZ" + sample.substr(4), " " + sample,
                                 "abc",  "   ",    std::string("a\0b", 3)};
    // The leading space case shows that a line is not trimmed before its start is compared, and
    // the embedded zero byte must survive the echo.
    for (const auto& line : cases) {
        SCOPED_TRACE(line);
        sensor_store state;
        log_capture console;
        handle_line(state, line);
        EXPECT_TRUE((state.record_count() == 0));
        EXPECT_EQ(console.lines(), std::vector<std::string>{line});
    }
}

TEST(parser_test, readings_that_do_not_convert_store_nothing_and_note_the_failure) {
    struct {
        std::size_t field;
        std::string value;
        std::string console;
    } cases[] = {
        {3, "abc", "2024-03-05 14:07:09 pH=abc Temp=12.3 Salinity=35.1 Conductivity=52.7"},
        {4, "warm", "2024-03-05 14:07:09 pH=8.05 Temp=warm Salinity=35.1 Conductivity=52.7"},
        {5, "0x10", "2024-03-05 14:07:09 pH=8.05 Temp=12.3 Salinity=0x10 Conductivity=52.7"},
        {6, "", "2024-03-05 14:07:09 pH=8.05 Temp=12.3 Salinity=35.1 Conductivity="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        sensor_store state;
        log_capture console;
        // One bad reading is enough to drop the whole record, yet the console line is still
        // printed with the bad text as received. The temperature is shown rounded when it converts
        // and raw when it does not, as with warm.
        handle_line(state, with_field(c.field, c.value));
        EXPECT_TRUE((state.record_count() == 0));
        EXPECT_TRUE((state.record_count() == 0));
        EXPECT_EQ(log_of(state), std::vector<std::string>{"Failed to parse data!\r\n"});
        EXPECT_EQ(console.lines(), std::vector<std::string>{c.console});
    }
}

// Surrounding spaces, leading zeros, an underscore between digits, exponents and infinity in
// either letter case are accepted, so 1_000.5 reads as 1000.5. Hexadecimal such as 0x10 is refused
// in the test above.
TEST(parser_test, readings_follow_the_decimal_rule) {
    struct {
        std::string value;
        double expected;
    } cases[] = {
        {"08.050", 8.05},  {" 7 ", 7.0},      {"1_000.5", 1000.5},
        {"-1e-3", -0.001}, {"+.5", 0.5},      {"5.", 5.0},
        {"1E2", 100.0},    {"INF", HUGE_VAL}, {"-infinity", -HUGE_VAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        sensor_store state;
        log_capture console;
        handle_line(state, with_field(3, c.value));
        ASSERT_EQ(state.record_count(), 1u);
        EXPECT_EQ(record_of(state, 0).ph, c.expected);
    }
    sensor_store state;
    log_capture console;
    // NaN needs its own check because it is not equal to itself, so the table's EXPECT_EQ would
    // fail even on a correct result.
    handle_line(state, with_field(3, "nan"));
    ASSERT_EQ(state.record_count(), 1u);
    EXPECT_TRUE(std::isnan(record_of(state, 0).ph));
}

// 0.25 is an exact tie and goes to the even digit, 0.2. 0.35 is stored as a double slightly below
// that value and gives 0.3, while 10.05 is stored slightly above and gives 10.1. A small negative
// keeps its sign as -0.0, but a negative NaN loses it.
TEST(parser_test, temperature_is_shown_with_one_decimal_rounded_half_to_even) {
    struct {
        std::string temp;
        std::string shown;
    } cases[] = {{"12.34", "12.3"}, {"0.25", "0.2"},   {"-0.04", "-0.0"}, {"0.35", "0.3"},
                 {"nan", "nan"},    {"-nan", "nan"},   {"inf", "inf"},    {"-inf", "-inf"},
                 {"12", "12.0"},    {"1_0.05", "10.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.temp);
        sensor_store state;
        log_capture console;
        handle_line(state, with_field(4, c.temp));
        ASSERT_EQ(console.lines().size(), 1u);
        // The spaces around the value make the match exact; without the last one, 12.3 would also
        // match 12.34.
        EXPECT_NE(console.lines()[0].find(" Temp=" + c.shown + " "), std::string::npos)
            << console.lines()[0];
    }
}

// The text is looked up by the exact code string, while the flag comes from the code read as a
// number. So " 1" and "01" have no text but still set the transducer flag. A code that is not a
// number logs one failure and leaves its flag at the initial 0, and the reading is stored all the
// same.
TEST(parser_test, status_codes_set_texts_and_flags) {
    struct {
        std::string health, diag;
        std::optional<std::string> health_text, diag_text;
        int transducer_status, sensor_status;
        std::size_t failures;
    } cases[] = {
        {"0", "0", "Good", "Good", 0, 0, 0},
        {"6", "3", "No valid pH measurement", "System Error", 1, 1, 0},
        {"9", "0", std::nullopt, "Good", 1, 0, 0},
        {"-1", "0", std::nullopt, "Good", 0, 0, 0},
        {" 1", "0", std::nullopt, "Good", 1, 0, 0},
        {"01", "2", std::nullopt, "SD Card Error", 1, 1, 0},
        {"x", "1", std::nullopt, "Clock Battery Error", 0, 0, 1},
        {"2", "y", "Needs Abrasion Now", std::nullopt, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.health + "/" + c.diag);
        sensor_store state;
        log_capture console;
        handle_line(state, with_fields({{7, c.health}, {8, c.diag}}));
        ASSERT_EQ(state.record_count(), 1u);
        EXPECT_EQ(status_of(state).transducer_health, c.health_text);
        EXPECT_EQ(status_of(state).sensor_diagnostics, c.diag_text);
        EXPECT_EQ(status_of(state).transducer_health_code, c.health);
        EXPECT_EQ(status_of(state).transducer_status, c.transducer_status);
        EXPECT_EQ(status_of(state).sensor_status, c.sensor_status);
        EXPECT_EQ(log_of(state).size(), c.failures);
    }
}

// One store is used for both lines on purpose. The second code does not convert, so the flag stays
// at 1 from the first line, but the text is replaced by nothing.
TEST(parser_test, a_failed_flag_keeps_the_earlier_value) {
    sensor_store state;
    log_capture console;
    handle_line(state, with_field(8, "3"));  // diag 3: sensor status 1
    ASSERT_EQ(status_of(state).sensor_status, 1);
    handle_line(state, with_field(8, "zz"));
    EXPECT_EQ(status_of(state).sensor_status, 1);
    EXPECT_EQ(status_of(state).sensor_diagnostics, std::nullopt);
}

TEST(parser_test, a_date_that_does_not_read_gives_the_current_time) {
    const std::string dates[] = {"2024:13:40:00:00:00", "2024:02:30:00:00:00", "24:03:05:14:07:09",
                                 "2024-03-05 14:07:09", "2024:03:05:24:00:00", ""};
    for (const auto& date : dates) {
        SCOPED_TRACE(date);
        sensor_store state;
        log_capture console;
        // Taking the time on both sides of the call gives bounds that hold even if the clock moves
        // to the next second in between. The comparisons allow equality because all three times
        // often share one second.
        const local_time before = now_local();
        handle_line(state, with_field(2, date));
        const local_time after = now_local();
        ASSERT_EQ(state.record_count(), 1u);
        EXPECT_GE(record_of(state, 0).time.seconds, before.seconds);
        EXPECT_LE(record_of(state, 0).time.seconds, after.seconds);
    }
}

// Month, day and time fields may have one digit, but three digits or a space are refused. February
// 29 is accepted for 2024 and refused for 2023, and second 60 and year 0 are refused.
TEST(parser_test, sentence_times_read_one_or_two_digit_fields) {
    struct {
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"2024:03:05:14:07:09", "2024-03-05 14:07:09"},
        {"2024:3:5:4:7:9", "2024-03-05 04:07:09"},
        {"2024:02:29:23:59:59", "2024-02-29 23:59:59"},
        {"2023:02:29:00:00:00", std::nullopt},
        {"2024:03:05:14:07:60", std::nullopt},
        {"2024:03:05:14:07:009", std::nullopt},
        {"2024:03:05:14:07", std::nullopt},
        {"2024:03: 5:14:07:09", std::nullopt},
        {"0000:01:01:00:00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = parse_sentence_time(c.text);
        // Stops the test on a mismatch, so that the expected text below is dereferenced only when
        // it exists.
        ASSERT_EQ(t.has_value(), c.expected.has_value());
        if (t) {
            EXPECT_EQ(format_timestamp(*t), *c.expected);
        }
    }
}
