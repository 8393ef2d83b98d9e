// Nothing lost under load: a long stream of data sentences, cut at random places and paced with
// random pauses, while a client keeps reading the data routes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

using namespace qel::testing;

namespace {

// The simulator is told to send this many, and the record count, the chart arrays and the rebuilt
// log are all held against it.
constexpr int sentence_count = 20000;
// Fixed, so that each run gives the simulator the same stream command.
constexpr unsigned stream_seed = 20240305;
constexpr int max_pause_ms = 4;

// The zero timeout leaves the waiting to the caller's polling. The whole line must match, so a
// longer count that begins with the same digits does not pass.
bool sim_printed(simulator& sim, const std::string& text) {
    return sim.proc().wait_for_out([&](const std::string& l) { return l == text; }, 0ms);
}

// The simulator's sentence number `i` as it writes it, given the time it carried.
std::string expected_sentence(int i, const std::string& shown_time) {
    // "2024-03-05 14:07:09" was written "2024:03:05:14:07:09".
    std::string time = shown_time;
    // Both separators become colons, one character for one, so the time keeps its length of 19.
    for (char& c : time) {
        if (c == '-' || c == ' ') c = ':';
    }
    // Values are kept as whole hundredths and tenths so that no rounding enters the text. For i =
    // 57, ph is 807 and is printed as 8.07, and temperature is 127 and is printed as 12.7.
    const int ph = 800 + i % 50;
    const int temperature = 120 + i % 10;
    char body[128];
    std::snprintf(body, sizeof body, "%s,%d.%02d,%d.%d,35.1,52.7,0,0,0,0,0,0", time.c_str(),
                  ph / 100, ph % 100, temperature / 10, temperature % 10);
    // The checksum is the XOR of the bytes of the body alone, without the head or the line end. An
    // XOR of bytes stays below 256, so two hex digits always hold it.
    unsigned crc = 0;
    for (const char* p = body; *p; ++p) crc ^= static_cast<unsigned char>(*p);
    char head[16];
    std::snprintf(head, sizeof head, "$QEL,%02X,", crc);
    return head + std::string(body) + "\r\n";
}

// Parsed from decimal text instead of computed, so that the result can be compared with == to a
// value read from the same decimals. For i = 57 the sum is 107, its last two digits are 07 and the
// text is 8.07.
double expected_ph(int i) { return std::stod("8." + std::to_string(100 + i % 50).substr(1)); }
double expected_temperature(int i) { return std::stod("12." + std::to_string(i % 10)); }

// What a client that keeps reading only the new part of each route has put together.
struct incremental_reader {
    // Its size is the offset of the next request, so it may only grow by what a reply held.
    std::string output;
    nlohmann::json ph = nlohmann::json::array();
    nlohmann::json time_axis = nlohmann::json::array();
    // The distinct record counts met on the way; they show that the data really came in steps.
    std::set<std::size_t> counts_seen;
    int requests = 0;
    // Filled on the reading thread and looked at by the test only after the join, so it needs no
    // lock.
    std::vector<std::string> problems;

    void read_once(qel::test_http::client& client, bool whole) {
        auto latest = client.Get("/v1.0/getLatestData");
        check(latest, "getLatestData");
        if (latest && latest->status == 200) {
            // The body is a JSON string that itself holds JSON, hence the two parses. Before the
            // first record the inner value is no object, and the range check is skipped.
            const auto value =
                nlohmann::json::parse(nlohmann::json::parse(latest->body).get<std::string>());
            // The simulated pH runs from 8.00 to 8.49, so 8.5 itself is already wrong.
            if (value.is_object() && !(value["pH"] >= 8.0 && value["pH"] < 8.5)) {
                problems.push_back("latest pH out of range: " + value.dump());
            }
        }
        auto out = client.Get("/v1.0/getSensorOutput?since=" + std::to_string(output.size()));
        check(out, "getSensorOutput");
        if (out && out->status == 200)
            output += nlohmann::json::parse(out->body).get<std::string>();
        // Here the offset counts records, not characters: with 120 values held, the request asks
        // for what follows them.
        auto chart = client.Get("/v1.0/getChartData?since=" + std::to_string(ph.size()));
        check(chart, "getChartData");
        if (chart && chart->status == 200) {
            const auto value =
                nlohmann::json::parse(nlohmann::json::parse(chart->body).get<std::string>());
            if (value.is_object()) {
                if (value["pH"].size() != value["TimeAxis"].size() ||
                    value["pH"].size() != value["Conductivity"].size()) {
                    problems.push_back("chart arrays of different lengths");
                }
                // Appended without looking for overlaps or gaps; a value given twice or left out
                // shows in the final comparison with the whole chart.
                for (const auto& v : value["pH"]) ph.push_back(v);
                for (const auto& v : value["TimeAxis"]) time_axis.push_back(v);
            }
        }
        counts_seen.insert(ph.size());
        if (whole) {
            // The heavy replies too, now and then.
            check(client.Get("/v1.0/getChartData"), "whole getChartData");
            check(client.Get("/v1.0/getSensorOutput"), "whole getSensorOutput");
        }
        ++requests;
    }

    // Notes a missing or failed reply and lets the loop go on, so the callers must test the result
    // again before they use its body.
    void check(const qel::test_http::result& res, const char* what) {
        if (!res) {
            problems.push_back(std::string(what) + ": no reply");
        } else if (res->status != 200) {
            problems.push_back(std::string(what) + ": status " + std::to_string(res->status));
        }
    }
};

}  // namespace

TEST(soak_test, a_long_cut_stream_under_load_is_stored_whole_and_exactly) {
    simulator sim({"--baud", "9600"});
    service svc(props{{"baud_rate", "9600"}});
    auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->body, "1");
    // The answer to the second "version" reaches the log before the stream starts.
    ASSERT_TRUE(eventually(
        [&] {
            return service::json(svc.get("/v1.0/getSensorOutput"))
                       .get<std::string>()
                       .find("Battery") != std::string::npos;
        },
        10s));

    std::atomic<bool> stop{false};
    incremental_reader reader;
    std::thread hammer([&] {
        auto client = svc.client(60s);
        client.set_keep_alive(true);
        // An exception that left the thread function would end the whole test program, so it is
        // turned into a problem to report.
        try {
            while (!stop.load()) reader.read_once(client, reader.requests % 25 == 0);
            // One more round after the stop fetches what arrived since the last one; without it
            // the reader's copy could end short of the full log.
            reader.read_once(client, true);
        } catch (const std::exception& e) {
            reader.problems.push_back(std::string("reply not readable: ") + e.what());
        }
    });

    sim.command("stream " + std::to_string(sentence_count) + " " + std::to_string(stream_seed) +
                " " + std::to_string(max_pause_ms));
    const std::string streamed = "STREAMED " + std::to_string(sentence_count);
    // The outcomes are kept and asserted only after the join: an assertion that returned earlier
    // would destroy a thread that is still joinable, which terminates the program.
    const bool finished = eventually([&] { return sim_printed(sim, streamed); }, 500s);
    const bool stored =
        finished &&
        eventually([&] { return service::json(svc.get("/health"))["records"] == sentence_count; },
                   30s);
    std::this_thread::sleep_for(2500ms);  // one more drain: anything late would show now
    stop.store(true);
    hammer.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(stored) << service::json(svc.get("/health")).dump();
    EXPECT_TRUE(reader.problems.empty()) << ::testing::PrintToString(reader.problems);

    const auto chart = service::json_text(svc.get("/v1.0/getChartData"));
    ASSERT_EQ(chart["pH"].size(), static_cast<std::size_t>(sentence_count));
    ASSERT_EQ(chart["TimeAxis"].size(), static_cast<std::size_t>(sentence_count));
    std::string expected_stream;
    int wrong_values = 0;
    for (int i = 0; i < sentence_count; ++i) {
        const bool right = chart["pH"][i] == expected_ph(i) &&
                           chart["Temperature"][i] == expected_temperature(i) &&
                           chart["Salinity"][i] == 35.1 && chart["Conductivity"][i] == 52.7;
        // Every wrong record is counted, but only the first five are described.
        if (!right && ++wrong_values <= 5) {
            ADD_FAILURE() << "record " << i << ": pH " << chart["pH"][i] << " temperature "
                          << chart["Temperature"][i];
        }
        // The simulator chose the times, so they are taken from the chart. A time stored wrongly
        // still shows, because the sentence and checksum rebuilt from it would differ from the
        // log.
        expected_stream += expected_sentence(i, chart["TimeAxis"][i].get<std::string>());
    }
    EXPECT_EQ(wrong_values, 0);

    // The log: "Connected!", the version answer, then exactly the bytes of the stream.
    const std::string output = service::json(svc.get("/v1.0/getSensorOutput"));
    EXPECT_EQ(output.rfind("Connected!", 0), 0u);
    const std::size_t first = output.find("$QEL");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(output.substr(0, first).find("****************"), std::string::npos);
    // Compared as a bool so that a failure prints the two sizes instead of both texts. A sentence
    // has 61 bytes: 8 of head, 51 of body and 2 of line end, so the stream is 1,220,000 bytes
    // long.
    EXPECT_TRUE(output.compare(first, std::string::npos, expected_stream) == 0)
        << "the sensor log differs from the bytes sent; it holds " << output.size() - first
        << " bytes after the version answer, " << expected_stream.size() << " were sent";
    EXPECT_EQ(output.find("Failed to parse data!"), std::string::npos);

    // The client that read only what was new saw the same, in many steps along the way.
    EXPECT_EQ(reader.output, output);
    EXPECT_EQ(reader.ph, chart["pH"]);
    EXPECT_EQ(reader.time_axis, chart["TimeAxis"]);
    // Guards the comparison above: a reader that got everything in a few large replies would prove
    // little about the since parameter.
    EXPECT_GE(reader.counts_seen.size(), 10u);
    EXPECT_EQ(service::json(svc.get("/health"))["status"], "pass");
}
