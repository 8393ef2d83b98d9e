// The limits of the HTTP frame against the running service, as an attacker on the same machine
// would try them: requests smuggled behind a refusal, pipelining, HEAD on commands, connection
// limits, idle and trickling clients. Each runs for seconds and checks the service's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "harness.hpp"
#include "raw_client.hpp"

using namespace qel::testing;
namespace limits = qel::api::limits;

namespace {

// Counts overlapping hits too, since each search resumes one character after the last hit: "aa" is
// found twice in "aaa". `part` must not be empty, because an empty text matches at every position.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A complete request for a command, placed where a body belongs. If the service took those bytes
// for the next request on the connection, the scan command would run and the simulated sensor
// would hear it.
const std::string inner = "GET /v1.0/startScan HTTP/1.1\r\nHost: localhost\r\n\r\n";

}  // namespace

// Two independent signs are checked: the number of replies on each connection, and the number of
// lines the simulated sensor received. The second would catch a command that ran without its reply
// being seen.
TEST(http_limits_test, a_refusal_before_the_body_closes_and_never_reads_the_body_as_a_request) {
    // Holds no Host line and no blank line, so each case adds its own Host and ends the headers
    // itself.
    const std::string head = "POST /v1.0/saveSettings HTTP/1.1\r\n";
    // The exact size of `inner`, so by HTTP's framing those bytes are this request's body and
    // nothing is left over to be a second request.
    const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";
    struct {
        const char* shape;
        std::string bytes;
        int status;
    } cases[] = {
        {"cross-site POST",
         head + "Host: localhost\r\nSec-Fetch-Site: cross-site\r\n" + length +
             "Content-Type: text/plain\r\n\r\n" + inner,
         403},
        {"unknown Host", head + "Host: sensor.attacker.example\r\n" + length + "\r\n" + inner, 403},
        {"POST without a length", head + "Host: localhost\r\n\r\n" + inner, 411},
        {"chunked POST",
         head + "Host: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::to_string(inner.size()) + "\r\n" + inner + "\r\n0\r\n\r\n",
         411},
        {"length over the cap", head + "Host: localhost\r\nContent-Length: 1000000\r\n\r\n" + inner,
         413},
        {"cross-site GET with a request behind it",
         "GET /v1.0/getLatestData HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: "
         "cross-site\r\n\r\n" +
             inner,
         403},
    };
    connected_service c;
    std::vector<std::future<raw_client::reply>> replies;
    for (const auto& k : cases) {
        // `bytes` is copied into the task, while `c` is taken by reference. That holds because
        // `replies` is declared after `c` and so destroyed first, and the future of a std::async
        // task waits for it in its destructor, even when an assertion leaves the test early.
        replies.push_back(std::async(std::launch::async, [&c, bytes = k.bytes] {
            raw_client client(c.svc.port());
            client.send(bytes);
            return client.read_until_closed(5s);
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].shape);
        const auto r = replies[i].get();
        EXPECT_EQ(r.status(), cases[i].status) << r.bytes.substr(0, 200);
        // The trailing space restricts the count to status lines: a request line ends in
        // "HTTP/1.1" and a line break, so request text quoted in a reply would not be counted.
        EXPECT_EQ(count_of(r.bytes, "HTTP/1.1 "), 1u) << "one reply, then nothing";
        EXPECT_TRUE(r.closed);
    }
    // A command would need a moment to pass through the service and the pseudo-terminal. Comparing
    // the counts at once could pass before it arrived.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(c.sim.received().size(), c.heard_after_connect) << "the sensor heard a command";
}

TEST(http_limits_test, pipelined_requests_are_answered_in_order_and_close_is_honoured) {
    service svc;
    raw_client client(svc.port());
    // Four requests in one send. The third asks to close, so the fourth must stay unanswered and
    // three replies are expected.
    client.send(
        "GET /v1.0/getComPort HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /v1.0/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /v1.0/getLatestData HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        "GET /v1.0/getComPort HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const auto r = client.read_until_closed(5s);
    EXPECT_TRUE(r.closed);
    ASSERT_EQ(count_of(r.bytes, "HTTP/1.1 "), 3u) << r.bytes;
    // Each search starts at the previous hit, which proves the order 200, 404, 200. A miss gives
    // npos, and searching from npos misses again, so the one check of `third` covers all three.
    const auto first = r.bytes.find("HTTP/1.1 200");
    const auto second = r.bytes.find("HTTP/1.1 404", first);
    const auto third = r.bytes.find("HTTP/1.1 200", second);
    ASSERT_NE(third, std::string::npos) << r.bytes;
    EXPECT_NE(r.bytes.find(R"("\"No Data Reported\"")", third), std::string::npos);
    EXPECT_NE(r.bytes.find("Connection: close", third), std::string::npos);
}

TEST(http_limits_test, head_answers_only_what_reads_and_never_runs_a_command) {
    connected_service c;
    struct {
        std::string path;
        int status;
    } cases[] = {
        {"/v1.0/rebootSensor", 405},
        {"/latest/abradeSensor", 405},
        {"/v1.0/startScan", 405},
        {"/v1.0/getDataFile?f=DATA07.CSV%20512", 405},
        {"/v1.0/connectSerial", 405},
        {"/v1.0/saveSettings", 405},
        {"/v1.0/getLatestData", 200},
        {"/v1.0/getSensorOutput", 200},
        {"/health", 200},
        {"/", 200},
        {"/nothing.html", 404},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        const auto head = c.svc.client(10s).Head(k.path);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, k.status);
        EXPECT_TRUE(head->body.empty());
        if (k.status == 200) {
            const auto whole = c.svc.client(10s).Get(k.path);
            ASSERT_TRUE(whole);
            // HEAD must announce the length that GET really sends. The two are separate requests,
            // so this relies on the body keeping its length between them.
            EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(whole->body.size()));
        }
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(c.sim.received().size(), c.heard_after_connect) << "HEAD ran a command";
}

TEST(http_limits_test, connections_beyond_the_limits_are_turned_away_and_others_served) {
    service svc;
    std::vector<std::unique_ptr<raw_client>> held;
    // A request begun and never finished holds its place (a silent connection is closed soon).
    const auto hold = [&](const char* source) {
        // The request line goes out without the blank line that ends the headers, so the service
        // keeps waiting for the rest. `held` keeps the connection open until it is cleared.
        held.push_back(std::make_unique<raw_client>(svc.port(), source));
        return held.back()->connected() && held.back()->send("GET /health HTTP/1.1\r\n");
    };
    for (std::size_t i = 0; i < limits::connections_per_address; ++i) {
        ASSERT_TRUE(hold("127.0.0.2"));
    }
    // This computer is not held to one address's share (other computers are: server_limits_test).
    raw_client extra(svc.port(), "127.0.0.2");
    extra.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(extra.read_until_closed(5s).status(), 200);
    auto res = svc.client(5s).Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    // Up to the total from further addresses: then everyone waits for a free place.
    const char* sources[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    for (std::size_t i = 0; held.size() < limits::connections; ++i) {
        ASSERT_TRUE(hold(sources[i % std::size(sources)]));
    }
    // Sends nothing, so the 503 has to come from the connection itself and not from a request.
    raw_client over(svc.port(), "127.0.0.7");
    const auto turned = over.read_until_closed(5s);
    EXPECT_EQ(turned.status(), 503);
    EXPECT_TRUE(turned.closed);
    held.clear();
    // The service notices the closed connections in its own time, so a free place is polled for.
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(svc.client(5s).Get("/health")); }, 5s));
}

TEST(http_limits_test, idle_and_trickling_clients_leave_others_fast_and_memory_comes_back) {
    service svc;
    const int pid = svc.proc().pid();
    // Taken before the first connection, as both memory checks below measure growth from here.
    const long baseline = resident_kib(pid);
    std::vector<std::unique_ptr<raw_client>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<raw_client>(svc.port(), i % 2 ? "127.0.0.2" : "127.0.0.3"));
    }
    std::vector<std::unique_ptr<raw_client>> trickling;
    for (int i = 0; i < 64; ++i) {
        trickling.push_back(std::make_unique<raw_client>(svc.port(), "127.0.0.4"));
        trickling.back()->send("GET /health HTTP/1.1\r\nHost: localhost\r\n");
    }
    const auto started = steady_clock::now();
    std::vector<std::chrono::milliseconds> times;
    long peak = 0;
    // Trickling past the request time: every trickler is cut off, the idle ones too.
    for (int round = 0; steady_clock::now() - started < limits::request_time + 1s; ++round) {
        // The result of sending is ignored, because the later rounds write to connections that the
        // service has already cut off.
        for (auto& t : trickling) t->send("X-Slow-" + std::to_string(round) + ": 1\r\n");
        const auto start = steady_clock::now();
        auto res = svc.client(5s).Get("/health");
        times.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start));
        EXPECT_TRUE(res && res->status == 200);
        // Sampled once a round, so a spike between two rounds goes unseen.
        peak = std::max(peak, resident_kib(pid));
        std::this_thread::sleep_for(200ms);
    }
    // Sorted for both checks: with 50 samples, index 50 * 9 / 10 = 45 is the 46th fastest, and the
    // last element is the slowest. The loop runs at least once, so `times` is not empty.
    std::sort(times.begin(), times.end());
    // Nine in ten under 100 ms; none slow even on a loaded machine (just over a second was seen
    // under ThreadSanitizer with eight tests at once on two cores).
    EXPECT_LT(times[times.size() * 9 / 10], 100ms);
    EXPECT_LT(times.back(), 2s);
    // Told why, then cut off.
    for (auto& t : trickling) {
        const auto reply = t->read_until_closed(3s);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.status(), 408);
    }
    for (auto& i : idle) EXPECT_TRUE(i->read_until_closed(1s).closed);
    // Our ends are closed before memory is measured again, so the figure after the flood is taken
    // with none of these connections left.
    idle.clear();
    trickling.clear();
    if (memory_is_measured) {
        EXPECT_LT(peak - baseline, 32 * 1024) << "KiB over the baseline while flooded";
        // Polled, since memory may be given back some time after the connections end. The bounds
        // are in KiB: 32 MiB of growth at the peak, 8 MiB afterwards.
        EXPECT_TRUE(eventually([&] { return resident_kib(pid) - baseline < 8 * 1024; }, 5s))
            << resident_kib(pid) - baseline << " KiB over the baseline after";
    }
    std::cout << "resident KiB: baseline " << baseline << ", peak " << peak << ", after "
              << resident_kib(pid) << "; /health p90 " << times[times.size() * 9 / 10].count()
              << " ms, max " << times.back().count() << " ms\n";
}
