// Bad HTTP input against the running service: malformed, oversized and mis-encoded bodies, very
// long request lines, header floods, garbage, and clients that hold connections without finishing
// their requests. Each gets a clear 4xx or a closed connection; the service never stops answering.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "raw_client.hpp"

using namespace qel::testing;

namespace {

// Sends `request` on a new connection and reads what comes back before the connection closes.
// The service closes any connection within its request time (10 s), so 12 s is ample.
raw_client::reply send_raw(const service& svc, const std::string& request) {
    raw_client client(svc.port());
    EXPECT_TRUE(client.connected());
    client.send(request);  // the service may refuse before all of it is sent
    return client.read_until_closed(12s);
}

// The same for several requests at once, each on its own connection: a request that stops
// short is closed only at the end of the request time, so one after another would take seconds.
std::vector<raw_client::reply> send_raw_all(const service& svc,
                                            const std::vector<std::string>& requests) {
    std::vector<std::future<raw_client::reply>> pending;
    for (const auto& text : requests) {
        pending.push_back(std::async(std::launch::async, [&svc, text] {
            raw_client client(svc.port());
            if (!client.connected()) return raw_client::reply{};
            client.send(text);
            return client.read_until_closed(12s);
        }));
    }
    std::vector<raw_client::reply> replies;
    for (auto& p : pending) replies.push_back(p.get());
    return replies;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& extra_headers = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                       "Connection: close\r\n";
    if (!body.empty() || method == "POST") {
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    }
    return text + "\r\n" + body;
}

bool is_client_error(int status) { return status >= 400 && status < 500; }

// A refused request ends with a 4xx reply, or with the connection closed and no reply at all.
void expect_refused(const raw_client::reply& r) {
    EXPECT_TRUE(r.closed) << "the connection was still open";
    EXPECT_TRUE(r.bytes.empty() || is_client_error(r.status())) << r.bytes.substr(0, 200);
}

void expect_still_answering(const service& svc) {
    auto res = svc.client(10s).Get("/health");
    ASSERT_TRUE(res) << "the service stopped answering";
    EXPECT_EQ(res->status, 200);
}

struct body_case {
    std::string route;
    std::string body;
    int status;
};

}  // namespace

TEST(http_abuse_test, malformed_bodies_are_refused_before_any_handler_runs) {
    const std::string deep_array(30000, '[');
    const body_case cases[] = {
        {"/v1.0/connectSerial", "", 400},
        {"/v1.0/connectSerial", "{", 400},
        {"/v1.0/connectSerial", "port=/dev/ttyUSB0", 400},
        {"/v1.0/connectSerial", R"({"port": "/dev/ttyUSB0"} trailing)", 400},
        {"/v1.0/connectSerial", R"({"port": "/dev/ttyUSB0",})", 400},
        {"/v1.0/connectSerial", R"({'port': '/dev/ttyUSB0'})", 400},
        {"/v1.0/connectSerial", deep_array, 400},
        {"/v1.0/connectSerial", deep_array + std::string(30000, ']'), 422},
        {"/v1.0/connectSerial", "null", 422},
        {"/v1.0/connectSerial", "[]", 422},
        {"/v1.0/connectSerial", R"("/dev/ttyUSB0")", 422},
        {"/v1.0/connectSerial", "{}", 422},
        {"/v1.0/connectSerial", R"({"Port": "/dev/ttyUSB0"})", 422},
        {"/v1.0/connectSerial", R"({"port": 5})", 422},
        {"/v1.0/connectSerial", R"({"port": null})", 422},
        {"/v1.0/connectSerial", R"({"port": ["/dev/ttyUSB0"]})", 422},
        {"/v1.0/saveSettings", R"({"date": "2024-03-05", "time": "14:07"})", 422},
        {"/v1.0/saveSettings", R"({"date": "2024-03-05", "time": "14:07", "interval": 5})", 422},
        {"/v1.0/saveSettings", R"({"date": {}, "time": "14:07", "interval": "5"})", 422},
        {"/v1.0/saveSettings", "\xEF\xBB\xBF{}", 422},
    };
    connected_service c;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.route + " " + k.body.substr(0, 60));
        const auto r = send_raw(c.svc, request("POST", k.route, k.body));
        EXPECT_EQ(r.status(), k.status) << r.bytes.substr(0, 300);
        EXPECT_NE(r.bytes.find("\"error\""), std::string::npos);
    }
    expect_still_answering(c.svc);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(c.sim.received().size(), c.heard_after_connect);
    EXPECT_FALSE(console_has(c.svc.proc(), "Setting interval"));
}

TEST(http_abuse_test, invalid_utf8_in_json_texts_is_refused_with_400) {
    const std::string texts[] = {
        "\xFF",              // never valid
        "/dev/tty\xC3",      // cut short
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong, three bytes
        "\xED\xA0\x80",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\x80",              // a lone continuation byte
        "\\ud800",           // an escaped lone surrogate
        "\\udc00\\ud800",    // escaped surrogates in the wrong order
        "a\\u00",            // an escape cut short
    };
    connected_service c;
    for (const auto& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        for (const auto& body :
             {"{\"port\": \"" + text + "\"}", "{\"port\": \"/dev/null\", \"" + text + "\": 1}",
              "{\"date\": \"2024-03-05\", \"time\": \"14:07\", \"interval\": \"" + text + "\"}"}) {
            const std::string route = body.find("date") != std::string::npos
                                          ? "/v1.0/saveSettings"
                                          : "/v1.0/connectSerial";
            const auto r = send_raw(c.svc, request("POST", route, body));
            EXPECT_EQ(r.status(), 400) << body;
        }
    }
    expect_still_answering(c.svc);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(c.sim.received().size(), c.heard_after_connect);
}

TEST(http_abuse_test, bodies_over_64_kib_are_refused_with_413) {
    service svc;
    // Exactly at the cap is read; its handler then fails on the port that does not exist.
    const std::string head = R"({"port": "/dev/qel-no-such-port", "pad": ")";
    const std::string at_cap = head + std::string(64 * 1024 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_cap.size(), 64u * 1024u);
    const std::string over = head + std::string(64 * 1024 - head.size() - 1, 'x') + "\"}";
    const auto replies = send_raw_all(
        svc, {request("POST", "/v1.0/connectSerial", at_cap),
              request("POST", "/v1.0/connectSerial", over),
              request("POST", "/v1.0/saveSettings", std::string(10 << 20, ' ')),
              // A length announced far beyond the cap is refused without waiting for the bytes.
              "POST /v1.0/connectSerial HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n"});
    EXPECT_EQ(replies[0].status(), 500);
    EXPECT_EQ(replies[1].status(), 413);
    EXPECT_EQ(replies[2].status(), 413);
    EXPECT_EQ(replies[3].status(), 413);
    expect_still_answering(svc);
    EXPECT_EQ(service::json(svc.get("/v1.0/getComPort")), "/dev/qel-no-such-port");
    EXPECT_FALSE(console_has(svc.proc(), "Setting interval"));
}

TEST(http_abuse_test, chunked_bodies_are_held_to_the_same_cap) {
    service svc;
    // A valid body of 1 MiB, sent in pieces without a length: it must not reach the handler.
    const std::string body =
        R"({"port": "/dev/qel-chunked", "pad": ")" + std::string(1 << 20, 'x') + "\"}";
    std::string text =
        "POST /v1.0/connectSerial HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 4096) {
        const std::string piece = body.substr(at, 4096);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        text += size + piece + "\r\n";
    }
    text += "0\r\n\r\n";
    const auto r = send_raw(svc, text);
    EXPECT_TRUE(is_client_error(r.status()) || (r.closed && r.bytes.empty()))
        << r.bytes.substr(0, 200);
    EXPECT_EQ(service::json(svc.get("/v1.0/getComPort")), "");
    expect_still_answering(svc);
}

TEST(http_abuse_test, very_long_paths_and_query_strings_get_a_client_error) {
    service svc;
    std::vector<std::string> too_long;
    for (const std::size_t length : {9000u, 100000u, 1000000u}) {
        too_long.push_back(request("GET", std::string("/").append(length, 'a')));
        too_long.push_back(request("GET", "/v1.0/getDataFile?f=" + std::string(length, '7')));
        too_long.push_back(
            request("GET", "/v1.0/getChartData?since=0&" + std::string(length, '&')));
    }
    for (const auto& r : send_raw_all(svc, too_long)) {
        expect_refused(r);
        EXPECT_EQ(r.status(), 414);
    }
    // Long but within the request-line limit: answered as usual.
    const auto within = send_raw_all(
        svc, {request("GET", "/v1.0/getChartData?pad=" + std::string(7000, 'x') + "&since=0"),
              request("GET", "/" + std::string(7000, 'a')),
              request("GET", "/v1.0/getChartData?since=" + std::string(400, '9'))});
    EXPECT_EQ(within[0].status(), 200);
    EXPECT_EQ(within[1].status(), 404);
    EXPECT_EQ(within[2].status(), 422);
    expect_still_answering(svc);
}

TEST(http_abuse_test, header_floods_do_not_stop_the_service) {
    service svc;
    std::string many_headers;
    for (int i = 0; i < 20000; ++i) many_headers += "X-Flood-" + std::to_string(i) + ": y\r\n";
    const auto replies = send_raw_all(
        svc, {// One header line far beyond any sensible size.
              request("GET", "/health", "", "X-Big: " + std::string(200000, 'x') + "\r\n"),
              // Tens of thousands of small ones: past the header block limit.
              request("GET", "/health", "", many_headers),
              // Headers without end: the request never completes.
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_headers});
    EXPECT_EQ(replies[0].status(), 400);
    EXPECT_TRUE(replies[1].status() == 200 || is_client_error(replies[1].status()));
    EXPECT_TRUE(replies[2].bytes.empty() || is_client_error(replies[2].status()));
    for (const auto& r : replies) EXPECT_TRUE(r.closed);
    expect_still_answering(svc);
}

TEST(http_abuse_test, garbage_requests_get_a_client_error_or_a_closed_connection) {
    connected_service c;
    const std::vector<std::string> cases = {
        "GARBAGE\r\n\r\n",
        std::string("\x00\xFF\xFE\x16\x03\x01\r\n\r\n", 10),
        "GET\r\n\r\n",
        "GET /health HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /v1.0/startScan FOO/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  // a TLS hello
        "POST /v1.0/connectSerial HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n{}",
        "POST /v1.0/connectSerial HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 18446744073709551616\r\n\r\n{}",
        "POST /v1.0/connectSerial HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        "\r\nzz\r\n{}\r\n0\r\n\r\n",
        "DELETE /v1.0/startScan HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        "POST /v1.0/startScan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n",
        "GET /v1.0/startScan HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n"
        "Connection: close\r\n\r\n",
        "GET /v1.0/startScan HTTP/1.1\r\nHost: sensor.attacker.example\r\n"
        "Connection: close\r\n\r\n",
        request("GET", "/../../../../etc/passwd"),
        request("GET", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd"),
        request("GET", "/static/..%2f..%2f..%2fetc%2fpasswd"),
        request("GET", "/index.html%00.png"),
    };
    const auto replies = send_raw_all(c.svc, cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(cases[i].substr(0, 60)));
        expect_refused(replies[i]);
        EXPECT_EQ(replies[i].bytes.find("root:"), std::string::npos);
    }
    expect_still_answering(c.svc);
    std::this_thread::sleep_for(500ms);
    // None of them reached the sensor.
    EXPECT_EQ(c.sim.received().size(), c.heard_after_connect);
}

TEST(http_abuse_test, idle_and_slow_clients_do_not_hold_up_other_users) {
    service svc;
    constexpr auto read_timeout = 5s;
    std::vector<std::unique_ptr<raw_client>> holders;
    auto answer_time = [&svc] {
        const auto start = steady_clock::now();
        auto res = svc.client(30s).Get("/v1.0/getComPort");
        EXPECT_TRUE(res);
        if (res) {
            EXPECT_EQ(res->status, 200);
        }
        return steady_clock::now() - start;
    };

    // A few idle connections, a request whose headers trickle in, a body that trickles in.
    for (int i = 0; i < 8; ++i) holders.push_back(std::make_unique<raw_client>(svc.port()));
    auto slow_headers = std::make_unique<raw_client>(svc.port());
    slow_headers->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    auto slow_body = std::make_unique<raw_client>(svc.port());
    slow_body->send(
        "POST /v1.0/saveSettings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 60\r\n\r\n{\"date\"");
    for (int second = 0; second < 8; ++second) {
        // Each trickle comes before the read time-out, so these connections stay open.
        slow_headers->send("X-Slow: " + std::to_string(second) + "\r\n");
        slow_body->send(" ");
        EXPECT_LT(answer_time(), read_timeout) << "second " << second;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_FALSE(console_has(svc.proc(), "Setting interval"));

    // An idle connection is closed by the service once its read time-out has passed.
    raw_client idle(svc.port());
    const auto start = steady_clock::now();
    const auto closed = idle.read_until_closed(3 * read_timeout);
    EXPECT_TRUE(closed.closed);
    EXPECT_TRUE(closed.bytes.empty());
    EXPECT_LT(steady_clock::now() - start, 2 * read_timeout);

    // Idle connections hold no worker: the others are answered at once.
    holders.clear();
    for (int i = 0; i < 48; ++i) holders.push_back(std::make_unique<raw_client>(svc.port()));
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(answer_time(), 3 * read_timeout);
    expect_still_answering(svc);
}

TEST(http_abuse_test, a_client_that_never_reads_its_replies_does_not_hold_up_others) {
    service svc;
    // Many requests sent at once on one connection, none of whose replies is read.
    raw_client greedy(svc.port());
    std::string pipeline;
    for (int i = 0; i < 2000; ++i) {
        pipeline += "GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    greedy.send(pipeline);
    for (int i = 0; i < 5; ++i) {
        const auto start = steady_clock::now();
        auto res = svc.client(30s).Get("/v1.0/getComPort");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_LT(steady_clock::now() - start, 5s);
    }
}
