// The frame with real sockets at its edges: HTTPS on the listen port, the share of connections
// each address gets and the reserve kept for this computer, connections that never speak, and
// other computers' reading beside a slow command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/frame.hpp"
#include "api/route_making.hpp"
#include "harness.hpp"
#include "lab_network.hpp"
#include "raw_client.hpp"
#include "tls_testing.hpp"

namespace qel::testing {
namespace {

namespace fs = std::filesystem;
namespace limits = api::limits;

fs::path fresh_folder(const std::string& what) {
    static std::atomic<int> counter{0};
    auto dir = fs::temp_directory_path() /
               ("qel-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The frame alone, in this process, serving a page and one route that tells whether its request
// came over TLS.
class frame_on_thread {
  public:
    explicit frame_on_thread(const test_certificate& tls) {
        write_file(dir_ / "index.html", "<html>the page</html>");
        svc_.add_route(api::get("/getSecure", "get_secure", "Whether the request was secure",
                                {{"type", "object"}}, [](const api::call& c) {
                                    return api::reply(nlohmann::json{{"secure", c.http.secure}});
                                }));
        svc_.finish_routes();
        tls_used_ = svc_.use_tls(tls.cert.string(), tls.key.string());
        port_ = svc_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svc_.run(); });
    }
    ~frame_on_thread() {
        svc_.stop();
        thread_.join();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    frame_on_thread(const frame_on_thread&) = delete;
    frame_on_thread& operator=(const frame_on_thread&) = delete;

    bool tls_used() const { return tls_used_; }
    const std::string& tls_error() const { return svc_.tls_error(); }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    fs::path dir_ = fresh_folder("tls-static");
    api::http_service svc_{dir_};
    bool tls_used_ = false;
    int port_ = -1;
    std::thread thread_;
};

TEST(server_limits_test, https_serves_page_and_routes_and_plain_http_is_sent_to_https) {
    const test_certificate tls;
    ASSERT_TRUE(tls.made) << "openssl could not make the test certificate";
    const frame_on_thread frame(tls);
    ASSERT_TRUE(frame.tls_used()) << frame.tls_error();
    ASSERT_GT(frame.port(), 0);

    const auto page = https_get(frame.url("/"), tls.cert);
    ASSERT_EQ(page.error, "");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>the page</html>");
    const auto route = https_get(frame.url("/v1.0/getSecure"), tls.cert);
    ASSERT_EQ(route.error, "");
    EXPECT_EQ(route.status, 200);
    EXPECT_EQ(nlohmann::json::parse(route.body), (nlohmann::json{{"secure", true}}));

    // Plain HTTP on the HTTPS port: told in plain HTTP where to go, and nothing is answered.
    raw_client plain(frame.port());
    ASSERT_TRUE(plain.send("GET /v1.0/getSecure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto told = plain.read_until_closed(10s);
    EXPECT_EQ(told.status(), 400);
    EXPECT_NE(told.bytes.find("use https://"), std::string::npos) << told.bytes;
    EXPECT_EQ(told.bytes.find("secure"), std::string::npos);
    EXPECT_TRUE(told.closed);

    // A handshake begun and never finished, and a connection that never speaks: both closed.
    raw_client stalled(frame.port());
    ASSERT_TRUE(stalled.send("\x16\x03\x01"));
    raw_client silent(frame.port());
    for (auto* c : {&stalled, &silent}) {
        const auto end = c->read_until_closed(20s);
        EXPECT_TRUE(end.closed);
        EXPECT_EQ(end.bytes, "");
    }
    // And the service still answers.
    EXPECT_EQ(https_get(frame.url("/"), tls.cert).status, 200);
}

TEST(server_limits_test, unusable_certificate_pairs_are_refused_with_the_reason) {
    const test_certificate tls;
    ASSERT_TRUE(tls.made);
    const fs::path missing = tls.dir / "missing.pem";
    struct {
        fs::path cert, key;
        std::string told;
    } cases[] = {
        {missing, tls.key, "tls_certificate " + missing.string() + " cannot be used"},
        {tls.cert, missing, "tls_key " + missing.string() + " cannot be used"},
        {tls.key, tls.key, "tls_certificate " + tls.key.string() + " cannot be used"},
        {tls.cert, tls.cert, "tls_key " + tls.cert.string() + " cannot be used"},
        {tls.cert, tls.other_key, "tls_key " + tls.other_key.string() + " is not the key of"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.told);
        api::http_service svc(tls.dir);
        EXPECT_FALSE(svc.use_tls(k.cert.string(), k.key.string()));
        EXPECT_EQ(svc.tls_error().rfind(k.told, 0), 0u) << svc.tls_error();
    }
}

TEST(server_limits_test, the_service_exits_when_its_certificate_pair_cannot_be_used) {
    const test_certificate tls;
    ASSERT_TRUE(tls.made);
    const std::string missing = (tls.dir / "missing.pem").string();
    struct {
        std::string cert, key;
        std::string told;  // on the console
    } cases[] = {
        {missing, tls.key.string(), missing},
        {tls.cert.string(), tls.other_key.string(), tls.other_key.string()},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.told);
        service svc(props{{"tls_certificate", k.cert}, {"tls_key", k.key}}, {"-nobrowser"}, false);
        EXPECT_EQ(svc.proc().wait_exit(20s), 1);
        EXPECT_TRUE(console_has(svc.proc(), k.told));
    }
}

// A request begun and never finished: the connection holds its place for the request time, longer
// than the test needs it.
std::unique_ptr<raw_client> held_from(int port, const std::string& from, const std::string& to) {
    auto c = std::make_unique<raw_client>(port, from.c_str(), to.c_str());
    if (!c->connected() || !c->send("GET /health HTTP/1.1\r\n")) return nullptr;
    return c;
}

TEST(server_limits_test, other_computers_get_their_share_and_this_computer_keeps_the_reserve) {
    if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    constexpr std::size_t per_address = limits::connections_per_address;
    constexpr std::size_t open_share = limits::connections - limits::reserved_connections;
    constexpr std::size_t addresses = (open_share + per_address - 1) / per_address;
    // Beside the addresses that fill the open share: one that used a token, one that did not.
    const lab_network net(addresses + 2);
    const std::string& trusted = net.client_address(addresses);
    const std::string& newcomer = net.client_address(addresses + 1);
    const service svc;
    const std::string& to = net.service_address();
    const auto made = svc.client().send("POST", "/v1.1/addToken?name=monitor&role=viewer", {}, "");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    const std::string token = service::json(made)["token"];
    const auto health_from = [&](const std::string& from) {
        raw_client c(svc.port(), from.c_str(), to.c_str());
        c.send("GET /health HTTP/1.1\r\nHost: " + to + "\r\nAuthorization: Bearer " + token +
               "\r\nConnection: close\r\n\r\n");
        return c.read_until_closed(20s);
    };
    std::vector<std::unique_ptr<raw_client>> held;

    net.run([&] {
        // Connections that never send a byte are closed, with nothing said.
        std::vector<std::unique_ptr<raw_client>> silent;
        for (std::size_t i = 0; i < per_address; ++i) {
            silent.push_back(
                std::make_unique<raw_client>(svc.port(), newcomer.c_str(), to.c_str()));
        }
        for (auto& c : silent) {
            const auto end = c->read_until_closed(20s);
            EXPECT_TRUE(end.closed);
            EXPECT_EQ(end.bytes, "");
        }
        ASSERT_EQ(health_from(trusted).status(), 200);
        // One address gets its share, and one more connection is turned away.
        for (std::size_t i = 0; i < per_address; ++i) {
            held.push_back(held_from(svc.port(), net.client_address(0), to));
            ASSERT_TRUE(held.back());
        }
        raw_client extra(svc.port(), net.client_address(0).c_str(), to.c_str());
        const auto turned = extra.read_until_closed(10s);
        EXPECT_EQ(turned.status(), 503);
        EXPECT_TRUE(turned.closed);
        // Others take what is open to everyone; then a new address is turned away, even with
        // the token (trust comes from having used one before), while the trusted one gets in.
        for (std::size_t a = 1; held.size() < open_share; ++a) {
            for (std::size_t i = 0; i < per_address && held.size() < open_share; ++i) {
                held.push_back(held_from(svc.port(), net.client_address(a), to));
                ASSERT_TRUE(held.back());
            }
        }
        EXPECT_EQ(health_from(newcomer).status(), 503);
        EXPECT_EQ(health_from(trusted).status(), 200);
    });
    ASSERT_EQ(held.size(), open_share);

    // This computer still gets in, up to the total.
    while (held.size() < limits::connections - 1) {
        held.push_back(held_from(svc.port(), "127.0.0.1", "127.0.0.1"));
        ASSERT_TRUE(held.back());
    }
    const auto health = svc.get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    held.push_back(held_from(svc.port(), "127.0.0.1", "127.0.0.1"));
    raw_client over(svc.port());
    EXPECT_EQ(over.read_until_closed(10s).status(), 503);
    held.clear();

    // The places come back once the connections end.
    EXPECT_TRUE(eventually(
        [&] { return net.run([&] { return health_from(net.client_address(0)).status() == 200; }); },
        10s));
}

TEST(server_limits_test, a_slow_command_from_another_computer_holds_up_no_other_computers_reading) {
    if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Every answer of the sensor comes late, and its clock is unset: the connect asks its version
    // and sets the clock in three more exchanges, each waiting for its answer.
    simulator sim({"--baud", "9600", "--clock-unset", "--reply-delay-ms", "1200"});
    const service svc(props{{"baud_rate", "9600"}, {"remote_access", "open"}});
    const lab_network net(2);
    const std::string& to = net.service_address();
    constexpr std::size_t connect_lines = 4;
    auto connecting = std::async(std::launch::async, [&] {
        return net.run([&] {
            test_http::client c(to, svc.port());
            return c.Post("/v1.0/connectSerial", nlohmann::json{{"port", sim.port()}}.dump(),
                          "application/json");
        });
    });
    ASSERT_TRUE(sim.wait_received(1, 10s));

    // Another computer reads while the command waits for the sensor.
    const auto read = net.run([&] {
        raw_client c(svc.port(), net.client_address(1).c_str(), to.c_str());
        c.send("GET /v1.0/getLatestData HTTP/1.1\r\nHost: " + to + "\r\nConnection: close\r\n\r\n");
        return c.read_until_closed(30s);
    });
    EXPECT_LT(sim.received().size(), connect_lines) << "the read waited for the command";
    EXPECT_EQ(read.status(), 200) << read.bytes;

    // This computer keeps the one-at-a-time rule: its read is answered after the command.
    const auto local = svc.get("/v1.0/getLatestData");
    EXPECT_GE(sim.received().size(), connect_lines) << "this computer's read went past the command";
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200);

    const auto connected = connecting.get();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->body, "1");
}

}  // namespace
}  // namespace qel::testing
