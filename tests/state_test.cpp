/*
 * Feeds a sensor_store with sensor sentences through handle_line and with raw text through
 * append_log, then compares the replies, mostly character for character. Latest and chart data
 * come back as JSON text inside a JSON string, so inner() takes off the outer layer; the chart
 * series and the output tail are plain JSON objects. Each test builds its own store, and the order
 * in which it adds things sets the record indexes and log offsets that its checks rely on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "driver/reader.hpp"
#include "log_capture.hpp"
#include "store/parser.hpp"
#include "store/sensor_store.hpp"
#include "store_access.hpp"

using namespace qel;

namespace {

// The route replies are JSON strings holding a JSON text: decode once to get the text.
std::string inner(const std::string& body) {
    return nlohmann::json::parse(body).get<std::string>();
}

void add(sensor_store& state, std::string_view sentence) {
    log_capture quiet;
    handle_line(state, sentence);
}

}  // namespace

TEST(state_test, empty_state_reports_no_data) {
    sensor_store state;
    EXPECT_EQ(state.latest_data_reply(), R"("\"No Data Reported\"")");
    EXPECT_EQ(state.chart_data_reply().joined(), R"("\"No Data Reported\"")");
    // An empty store gives the text whatever the index; once there are records, an index past the
    // end gives empty lists instead.
    EXPECT_EQ(inner(state.chart_data_reply(5).joined()), R"("No Data Reported")");
    EXPECT_EQ(state.sensor_output_reply(), R"("")");
}

TEST(state_test, latest_data_holds_the_last_record_and_the_status_in_order) {
    sensor_store state;
    // The 1 after the four readings is the health code: it yields the health text and Transducer
    // Status 1. The 0 after it yields Good and Sensor Status 0.
    add(state, "$QEL,AB,2024:03:05:14:07:09,8.05,12,35.1,52.7,1,0,0,0,0,0");
    EXPECT_EQ(inner(state.latest_data_reply()),
              R"({"pH": 8.05, "Temperature": 12.0, "Salinity": 35.1, "Conductivity": 52.7, )"
              R"("dtMeasured": "2024-03-05 14:07:09", "Transducer Health": "Requires Abrasion )"
              R"(Soon", "Sensor Diagnostics": "Good", "Sensor Status": 0, "Transducer Status": )"
              R"(1, "Transducer Health Code": "1"})");
    // Codes 9 and 7 have no text, so both texts are null, yet both statuses become 1 and the code
    // is still reported.
    add(state, "$QEL,AB,2024:03:05:14:07:10,nan,-0.0,1e16,1e-5,9,7,0,0,0,0");
    EXPECT_EQ(inner(state.latest_data_reply()),
              R"({"pH": NaN, "Temperature": -0.0, "Salinity": 1e+16, "Conductivity": 1e-05, )"
              R"("dtMeasured": "2024-03-05 14:07:10", "Transducer Health": null, )"
              R"("Sensor Diagnostics": null, "Sensor Status": 1, "Transducer Status": 1, )"
              R"("Transducer Health Code": "9"})");
}

TEST(state_test, chart_data_holds_every_record_and_reads_from_an_index) {
    sensor_store state;
    add(state, "$QEL,AB,2024:03:05:14:07:09,08.050,12,35.1,52.7,0,0,0,0,0,0");
    add(state, "$QEL,AB,2024:03:05:14:07:10,inf,-inf,5e-324,1.5e16,0,0,0,0,0,0");
    // Compared as text, because Infinity is not standard JSON and nlohmann's parser would throw on
    // the decoded reply.
    const std::string whole = inner(state.chart_data_reply().joined());
    EXPECT_EQ(whole, R"({"pH": [8.05, Infinity], "Temperature": [12.0, -Infinity], )"
                     R"("Salinity": [35.1, 5e-324], "Conductivity": [52.7, 1.5e+16], )"
                     R"("TimeAxis": ["2024-03-05 14:07:09", "2024-03-05 14:07:10"]})");
    EXPECT_EQ(inner(state.chart_data_reply(1).joined()),
              R"({"pH": [Infinity], "Temperature": [-Infinity], "Salinity": [5e-324], )"
              R"("Conductivity": [1.5e+16], "TimeAxis": ["2024-03-05 14:07:10"]})");
    EXPECT_EQ(
        inner(state.chart_data_reply(7).joined()),
        R"({"pH": [], "Temperature": [], "Salinity": [], "Conductivity": [], "TimeAxis": []})");
}

// The page's form: plain JSON, the same readings, times as the sensor's clock in seconds.
TEST(state_test, chart_series_is_plain_json_with_times_as_numbers) {
    sensor_store state;
    EXPECT_EQ(state.chart_series_reply().joined(),
              R"({"records": 0, "since": 0, "pH": [], "Temperature": [], "Salinity": [], )"
              R"("Conductivity": [], "Time": []})");
    add(state, "$QEL,AB,2024:03:05:14:07:09,08.050,12,35.1,52.7,0,0,0,0,0,0");
    // One second before the Unix epoch must give -1. The first record, read as UTC, is 19787 days
    // * 86400 + 50829 seconds = 1709647629.
    add(state, "$QEL,AB,1969:12:31:23:59:59,inf,-inf,5e-324,1.5e16,0,0,0,0,0,0");
    EXPECT_EQ(state.chart_series_reply().joined(),
              R"({"records": 2, "since": 0, "pH": [8.05, Infinity], "Temperature": [12.0, )"
              R"(-Infinity], "Salinity": [35.1, 5e-324], "Conductivity": [52.7, 1.5e+16], )"
              R"("Time": [1709647629, -1]})");
    EXPECT_EQ(state.chart_series_reply(1).joined(),
              R"({"records": 2, "since": 1, "pH": [Infinity], "Temperature": [-Infinity], )"
              R"("Salinity": [5e-324], "Conductivity": [1.5e+16], "Time": [-1]})");
    // Past the end: nothing, and where the end is.
    const auto past = nlohmann::json::parse(state.chart_series_reply(9).joined());
    // This reply parses although the store holds infinities, because its lists are empty. The
    // index 9 is clamped to 2, the record count.
    EXPECT_EQ(past["records"], 2);
    EXPECT_EQ(past["since"], 2);
    EXPECT_EQ(past["Time"], nlohmann::json::array());
}

// The whole output is escaped as it arrives; a character cut between two drains, or bytes that
// are no character at all, must read as they would in one piece.
TEST(state_test, sensor_output_escaped_in_parts_reads_as_the_whole) {
    // Holds whole characters of three and four bytes, control characters, a quote, stray bytes and
    // cut sequences, one of them at the very end, where more bytes might still follow.
    const std::string text = "pH \xE2\x82\xAC \xF0\x9F\x98\x80\r\n\xE2\x82 \xFF\xC3\"\xF0\x9F\x98";
    std::string whole;
    append_json_string(whole, text);
    // Tries each pair of cuts in the 22 bytes, 276 in all, empty parts included.
    for (std::size_t first = 0; first <= text.size(); ++first) {
        for (std::size_t second = first; second <= text.size(); ++second) {
            sensor_store state;
            state.append_log(text.substr(0, first));
            state.append_log(text.substr(first, second - first));
            state.append_log(text.substr(second));
            ASSERT_EQ(state.sensor_output_reply(), whole) << first << " " << second;
            ASSERT_EQ(state.sensor_output_made().size, whole.size());
        }
    }
    // Long enough that the reply is made in several parts, cut inside characters too.
    sensor_store state;
    std::string long_text;
    // Prefixes of 4 to 22 bytes (substr clamps 23) add up to 269 bytes every 20 turns, so 269,000
    // in all. The prefix of 4 ends after the first byte of the euro sign.
    for (int i = 0; i < 20'000; ++i) long_text += text.substr(0, 4 + i % 20);
    state.append_log(long_text.substr(0, 70'001));
    state.append_log(long_text.substr(70'001));
    std::string long_whole;
    append_json_string(long_whole, long_text);
    EXPECT_EQ(state.sensor_output_reply(), long_whole);
    EXPECT_EQ(state.sensor_output_made().size, long_whole.size());
}

TEST(state_test, sensor_output_joins_entries_and_reads_from_an_offset) {
    sensor_store state;
    state.append_log("Connected!");
    state.append_log(std::string("ab\r\n\0\"c", 7));
    state.append_log("Failed to parse data!\r\n");
    EXPECT_EQ(nlohmann::json::parse(state.sensor_output_reply()).get<std::string>(),
              std::string("Connected!ab\r\n\0\"cFailed to parse data!\r\n", 40));
    // Offsets count the raw text across entries, not its escaped form: 12 skips Connected! and ab,
    // leaving 28 of 40.
    EXPECT_EQ(nlohmann::json::parse(state.sensor_output_reply(12)).get<std::string>(),
              std::string("\r\n\0\"cFailed to parse data!\r\n", 28));
    EXPECT_EQ(state.sensor_output_reply(40), R"("")");
    EXPECT_EQ(state.sensor_output_reply(1000), R"("")");
}

TEST(state_test, sensor_output_tail_gives_the_last_characters_and_their_offsets) {
    sensor_store state;
    state.append_log("Connected!");
    state.append_log("ab\xc3\xa9\r\n");  // the é is two bytes
    state.append_log("Scan started\r\n");
    // Counts and offsets are in bytes: 10 + 6 + 14 = 30. The start is 30 minus the count, at least
    // 0, and moves forward to a character boundary: 17 gives 13, the second byte of the é, so the
    // tail starts at 14.
    const struct {
        std::size_t chars;
        std::size_t start;
        std::string text;
    } cases[] = {
        {0, 30, ""},
        {5, 25, "ted\r\n"},
        {14, 16, "Scan started\r\n"},
        {16, 14, "\r\nScan started\r\n"},
        {17, 14, "\r\nScan started\r\n"},  // would start inside the é
        {18, 12, "\xc3\xa9\r\nScan started\r\n"},
        {30, 0, "Connected!ab\xc3\xa9\r\nScan started\r\n"},
        {1000, 0, "Connected!ab\xc3\xa9\r\nScan started\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chars);
        const auto reply = nlohmann::json::parse(state.sensor_output_tail_reply(c.chars));
        EXPECT_EQ(reply["start"], c.start);
        EXPECT_EQ(reply["end"], 30u);
        EXPECT_EQ(reply["text"], c.text);
    }
}

TEST(state_test, non_ascii_status_text_is_escaped) {
    sensor_store state;
    add(state, "$QEL,AB,2024:03:05:14:07:09,8,12,35,52,\xc3\xa9,0,0,0,0,0");
    // inner() takes off one layer only, so the escape looked for below belongs to the inner JSON.
    const std::string text = inner(state.latest_data_reply());
    EXPECT_NE(text.find(R"("Transducer Health Code": "\u00e9")"), std::string::npos) << text;
}
