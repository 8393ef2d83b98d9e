/*
 * Checks what is read back out of the sensor's logged replies: version facts, file listings, file
 * numbers, and its words about scanning and settings. Most tests give text straight to a reading
 * function. The queries instead start from a sensor_store and search its log for the latest entry
 * of the right kind, so older replies remain in the log but are passed over. Downloading also
 * needs a driver, used here without a link.
 */
#include "store/sensor_log.hpp"

#include <gtest/gtest.h>

#include "driver/commands.hpp"
#include "driver/sensor_driver.hpp"
#include "log_capture.hpp"
#include "store/sensor_store.hpp"

using namespace qel;

// The result is an index into the entries: "7" occurs at 0 and 2, and 2 is returned. Case matters,
// and no match gives nullopt, not an error.
TEST(sensor_log_test, most_recent_occurrence_scans_from_the_end) {
    const std::vector<std::string> entries = {"a7", "b", "c7x", "d"};
    EXPECT_EQ(find_most_recent_occurrence(entries, "7"), 2u);
    EXPECT_EQ(find_most_recent_occurrence(entries, "a"), 0u);
    EXPECT_EQ(find_most_recent_occurrence(entries, "A"), std::nullopt);
    EXPECT_EQ(find_most_recent_occurrence({}, "x"), std::nullopt);
}

// A line counts when it holds one colon followed by a space, so the time "14:07:09" stays whole
// while "Note: a: b" is dropped. The name may be empty, a later "Serial Number" replaces the
// earlier one, and "Current Status" is left out despite having the right form.
TEST(sensor_log_test, version_block_takes_name_value_lines) {
    const auto info = read_version_block(
        "Battery: 3.6\r\n****************\r\nSerial Number: 12\r\nSystem Time: 14:07:09\r\n"
        "Current Status: Idle\r\nNote: a: b\r\n: 5\r\n"
        "$QEL,AB,2024:03:05:14:07:09,8.05,12.34,35.1,52.7,1,0,0,0,0,0\r\n"
        "Serial Number: 13\r\nno colon here\r\n");
    const version_info expected = {
        {"Battery", "3.6"}, {"Serial Number", "13"}, {"System Time", "14:07:09"}, {"", "5"}};
    EXPECT_EQ(info, expected);
}

// White space is trimmed at the ends but kept inside, as in "DATA07.CSV   512". A last line
// without a line end still counts.
TEST(sensor_log_test, listing_keeps_upper_case_csv_lines_trimmed) {
    EXPECT_EQ(read_file_listing(" DATA00.CSV 1\r\nEmpty Files Are Not Listed\r\n"
                                "  DATA07.CSV   512  \r\ndata08.csv 5\r\nDATA09.CSV"),
              (std::vector<std::string>{"DATA00.CSV 1", "DATA07.CSV   512", "DATA09.CSV"}));
}

// The number stays text, so "07" keeps its zero. Just the first run of digits in the first word is
// taken: "D1A22.CSV" gives "1", and the 512 after "DATA.CSV" cannot stand in for a missing number.
TEST(sensor_log_test, data_file_number_is_the_first_digits_of_the_first_word) {
    using result = std::optional<std::pair<std::string, std::string>>;
    const std::pair<std::string, result> cases[] = {
        {"DATA07.CSV 512", result({"DATA07.CSV", "07"})},
        {"  \tDATA7.CSV", result({"DATA7.CSV", "7"})},
        {"D1A22.CSV", result({"D1A22.CSV", "1"})},
        {"DATA.CSV 512", std::nullopt},
        {"", std::nullopt},
        {" \xc2\xa0 ", std::nullopt},
    };
    for (const auto& [f, expected] : cases) {
        SCOPED_TRACE(f);
        EXPECT_EQ(data_file_number(f), expected);
    }
}

// Four line feeds give five pieces, the last one empty. The CR stays on its piece, and empty text
// gives one empty piece rather than none.
TEST(sensor_log_test, entries_split_at_line_feeds_keep_their_pieces) {
    EXPECT_EQ(split_at_line_feeds("a\r\nb\n\nc\r\n"),
              (std::vector<std::string>{"a\r", "b", "", "c\r", ""}));
    EXPECT_EQ(split_at_line_feeds(""), (std::vector<std::string>{""}));
}

TEST(sensor_log_test, queries_read_the_latest_matching_entry) {
    sensor_store state;
    state.append_log("****************\r\nSerial Number: 1\r\n");
    state.append_log("Empty Files Are Not Listed\r\nDATA01.CSV 5\r\n");
    state.append_log("****************\r\nSerial Number: 2\r\n");
    EXPECT_EQ(get_version(state), (version_info{{"Serial Number", "2"}}));
    // The listing is found although a version reply was logged after it, since each query looks
    // for its own kind of entry.
    EXPECT_EQ(get_datafiles(state), std::vector<std::string>{"DATA01.CSV 5"});
    sensor_store empty;
    EXPECT_TRUE(get_version(empty).empty());
    EXPECT_TRUE(get_datafiles(empty).empty());
}

TEST(sensor_log_test, a_file_request_that_names_no_file_fails_before_any_console_line) {
    sensor_store store;
    sensor_driver driver(store);
    log_capture console;
    EXPECT_THROW(get_datafile(driver, "DATA.CSV 512"), std::invalid_argument);
    EXPECT_THROW(get_datafile(driver, "   "), std::invalid_argument);
    EXPECT_TRUE(console.lines().empty());
    // This name is well formed, so the console line is written first and the call fails
    // afterwards, as no link was given to the driver. The order shows that the name is checked
    // before anything is announced.
    EXPECT_THROW(get_datafile(driver, "DATA07.CSV 512"), std::runtime_error);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Downloading Data File DATA07.CSV [07]"});
}

// "Current Status" lines are reports, while "Scan started", "Scan stopped" and "Rebooting" are
// events, and from_report tells them apart. The later word wins for the scan state, but the first
// refusal is kept: "Invalid date" stands although "Unknown command" follows. An interval of 0 is
// not taken.
TEST(sensor_log_test, the_sensors_words_about_its_scan_and_settings_last_word_winning) {
    const struct {
        std::string text;
        std::optional<std::string> scan;
        bool from_report;
        std::optional<int> interval;
        std::optional<std::string> refusal;
    } cases[] = {
        {"****************\r\nCurrent Status: Idle\r\nInterval (sec): 005\r\n",
         "idle",
         true,
         5,
         {}},
        {"Current Status: Scanning\r\n", "scanning", true, {}, {}},
        {"Current Status: Busy\r\n", {}, true, {}, {}},
        {"Scan started\r\n$QEL,33,2026:12:15:04:09:18,8.00,12.0,35.1,52.7,0,0,0,0,0,0\r\n",
         "scanning",
         false,
         {},
         {}},
        {"Current Status: Scanning\r\nScan stopped\r\n", "idle", false, {}, {}},
        {"Rebooting\r\n", "idle", false, {}, {}},
        {"Enter interval (sec):\r\nInterval set to 600\r\n", {}, false, 600, {}},
        {"Interval set to 0\r\n", {}, false, {}, {}},
        {"Enter date (MM/DD/YYYY):\r\nInvalid date\r\nUnknown command\r\n",
         {},
         false,
         {},
         "Invalid date"},
        {"Abrading\r\n", {}, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto said = read_sensor_words(c.text);
        EXPECT_EQ(said.scan, c.scan);
        // Without a scan state from_report has no meaning, so the value in the "Busy" row is not
        // compared.
        if (c.scan) {
            EXPECT_EQ(said.from_report, c.from_report);
        }
        EXPECT_EQ(said.interval, c.interval);
        EXPECT_EQ(said.refusal, c.refusal);
    }
}
