#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "api/frame.hpp"
#include "api/routes.hpp"
#include "driver/reader.hpp"
#include "driver/sensor_driver.hpp"
#include "http_client.hpp"
#include "integration/raw_client.hpp"
#include "log_capture.hpp"
#include "store/parser.hpp"
#include "store/sensor_store.hpp"

using namespace qel;
namespace fs = std::filesystem;

namespace {

// Missing parent folders are made first. The stream is a temporary, so the file is flushed and
// closed before the function returns.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Member order matters here: driver_ is built from state_, and service_, whose routes refer to
// both driver_ and the fixture, is declared after them and so destroyed before them.
class http_frame_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run in parallel out of each other's
        // folders.
        dir_ = fs::temp_directory_path() /
               ("qel-frame-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from a broken-off run would make create_symlink throw, as the links would
        // already exist.
        fs::remove_all(dir_);
        write_file(dir_ / "static/index.html", "<html>home</html>");
        write_file(dir_ / "static/app/main.js", "export {}");
        write_file(dir_ / "static/style.css", "body{}");
        write_file(dir_ / "secret.txt", "secret");
        // Two ways out of the served folder: a link straight to the file beside it, and a link to
        // the parent folder, through which /up/secret.txt would reach the same file.
        fs::create_symlink(dir_ / "secret.txt", dir_ / "static/leak.txt");
        fs::create_symlink(dir_, dir_ / "static/up");

        service_ = std::make_unique<api::http_service>(dir_ / "static");
        api::route slow{"GET",
                        "/slow",
                        1,
                        0,
                        "slow",
                        "waits",
                        api::body_kind::none,
                        {},
                        {{"type", "null"}},
                        [this](const api::call&) {
                            // Raised before the sleep, so a test that sees it knows the handler is
                            // still busy for most of the 800 ms.
                            slow_started_ = true;
                            std::this_thread::sleep_for(std::chrono::milliseconds(800));
                            slow_finished_ =
                                std::chrono::steady_clock::now().time_since_epoch().count();
                            return api::reply(nullptr);
                        }};
        api::route fail{"GET",
                        "/fail",
                        1,
                        0,
                        "fail",
                        "fails",
                        api::body_kind::none,
                        {},
                        {{"type", "null"}},
                        [](const api::call&) -> api::reply {
                            // This text must come back to the client as the error of a 500 reply.
                            throw std::runtime_error("no serial link open");
                        }};
        api::route echo{"POST",
                        "/echo",
                        1,
                        0,
                        "echo",
                        "echoes",
                        api::body_kind::com_port,
                        {},
                        {{"type", "string"}},
                        [this](const api::call& c) {
                            // Counted before the body is read, so a count of zero proves that a
                            // refused body did not get as far as the handler.
                            ++echo_calls_;
                            return api::reply(api::read_com_port(c.body).port);
                        }};
        // The handler dereferences f without a check; it relies on the parameter being declared as
        // required, so that a request without it is answered before the handler runs.
        api::route file{"GET",
                        "/file",
                        1,
                        0,
                        "file",
                        "needs f",
                        api::body_kind::none,
                        {{"f", true, api::param_kind::text, "name"}},
                        {{"type", "string"}},
                        [](const api::call& c) { return api::reply(*c.query("f")); }};
        // Three parts, the second only once the gate opens; "?fail" breaks off after the first.
        api::route made{"GET",
                        "/made",
                        1,
                        0,
                        "made",
                        "made as sent",
                        api::body_kind::none,
                        {{"fail", false, api::param_kind::text, "break off"}},
                        {{"type", "string"}},
                        [this](const api::call& c) {
                            // The callable outlives this handler, so it takes a copy of the fail
                            // flag and not a reference to c. Its part counter belongs to one
                            // reply, and each request starts again from the first part.
                            api::reply r =
                                api::reply::made([this, fail = c.query("fail").has_value(),
                                                  part = 0]() mutable -> std::string {
                                    // Counted on entry, before any waiting: once the count reaches
                                    // 2, the first download has asked for its second part and
                                    // stands at the gate or is about to.
                                    ++made_calls_;
                                    switch (part++) {
                                        case 0:
                                            return "first,part\r\n";
                                        case 1:
                                            if (fail) throw std::runtime_error("disk gone");
                                            opened_.wait();
                                            return std::string(100'000, 'x') + "\r\n";
                                        case 2:
                                            return "last\r\n";
                                        default:
                                            // An empty part marks the end of the body.
                                            return "";
                                    }
                                });
                            r.content_type = "text/csv";
                            return r;
                        }};
        made.read_only = true;
        for (auto* r : {&slow, &fail, &echo, &file, &made}) service_->add_route(*r);
        api::register_all(*service_, {driver_});
        // Binding comes before the thread starts, so the port is known to the test and can be
        // checked first.
        port_ = service_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { service_->run(); });
        // A stop() that comes before the server listens is lost: wait until it answers.
        test_http::client probe("127.0.0.1", port_);
        // Up to 200 tries, 10 ms apart: about two seconds when each try is refused at once.
        for (int i = 0; i < 200 && !probe.Get("/openapi.json"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void TearDown() override {
        service_->stop();
        // A SetUp that gave up at the port check has started no thread.
        if (thread_.joinable()) thread_.join();
        fs::remove_all(dir_);
    }

    // Each call gives a new client with a ten-second limit and keep-alive off, so requests don't
    // share a connection, and helper threads can each call it for their own.
    test_http::client client() {
        test_http::client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        return c;
    }

    fs::path dir_;
    sensor_store state_;
    sensor_driver driver_{state_};
    std::unique_ptr<api::http_service> service_;
    std::thread thread_;
    int port_ = 0;
    int echo_calls_ = 0;
    std::atomic<int> made_calls_{0};
    std::promise<void> gate_;
    // Shared, so that several replies can wait on it; once the gate is open, later waits return at
    // once.
    std::shared_future<void> opened_ = gate_.get_future().share();
    std::atomic<bool> slow_started_{false};
    // When the waiting handler returned, on the server's side.
    std::atomic<std::chrono::steady_clock::rep> slow_finished_{0};
};

}  // namespace

TEST_F(http_frame_test, data_routes_answer_under_the_version_and_the_alias) {
    for (const char* path : {"/v1.0/getLatestData", "/latest/getLatestData", "/v1.0/getChartData",
                             "/latest/getChartData"}) {
        SCOPED_TRACE(path);
        auto res = client().Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        // The text is encoded twice: the body is a JSON string whose value is itself a quoted JSON
        // string.
        EXPECT_EQ(res->body, R"("\"No Data Reported\"")");
    }
    auto out = client().Get("/v1.0/getSensorOutput");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->body, R"("")");

    {
        log_capture quiet;
        // The line goes straight to the parser, as if a sensor had sent it. Its 8.05, 12, 35.1 and
        // 52.7 become pH, temperature, salinity and conductivity in the chart below.
        handle_line(state_, "$QEL,AB,2024:03:05:14:07:09,8.05,12,35.1,52.7,1,0,0,0,0,0");
    }
    auto chart = client().Get("/latest/getChartData");
    ASSERT_TRUE(chart);
    // Parsing takes off the outer string; the inner text is compared as it stands, so its spacing,
    // key order and the form 12.0 are part of what is checked.
    EXPECT_EQ(nlohmann::json::parse(chart->body).get<std::string>(),
              R"({"pH": [8.05], "Temperature": [12.0], "Salinity": [35.1], "Conductivity": )"
              R"([52.7], "TimeAxis": ["2024-03-05 14:07:09"]})");
}

TEST_F(http_frame_test, bad_input_is_refused_before_the_handler) {
    // Text that doesn't parse as JSON, including an empty body and a stray 0xFF byte, gives 400.
    // JSON that parses but has the wrong shape gives 422: not an object, port missing, port not a
    // string, or the key in another case.
    struct {
        std::string body;
        int status;
    } cases[] = {
        {"not json", 400},
        {"", 400},
        {"{", 400},
        {"[]", 422},
        {"{}", 422},
        {R"({"port": 5})", 422},
        {R"({"Port": "x"})", 422},
        {"\"x\"", 422},
        {"{\"port\": \"\xff\"}", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = client().Post("/v1.0/echo", c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_TRUE(nlohmann::json::parse(res->body).contains("error")) << res->body;
    }
    EXPECT_EQ(echo_calls_, 0);

    // Members the route doesn't know are ignored, not refused.
    auto ok = client().Post("/v1.0/echo", R"({"port": "/dev/x", "extra": 1})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"("/dev/x")");

    auto missing = client().Get("/v1.0/file");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 422);
    auto given = client().Get("/v1.0/file?f=DATA07.CSV%20512");
    ASSERT_TRUE(given);
    EXPECT_EQ(given->body, R"("DATA07.CSV 512")");

    // since takes a whole number from zero up: a sign, a fraction, an empty value and a number too
    // large for 64 bits are each refused.
    for (const char* bad :
         {"/v1.0/getChartData?since=-1", "/v1.0/getChartData?since=1.5",
          "/v1.0/getSensorOutput?since=", "/v1.0/getSensorOutput?since=99999999999999999999999"}) {
        SCOPED_TRACE(bad);
        auto res = client().Get(bad);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 422);
    }
}

TEST_F(http_frame_test, a_failing_handler_gives_500_and_unknown_paths_404) {
    auto fail = client().Get("/v1.0/fail");
    ASSERT_TRUE(fail);
    EXPECT_EQ(fail->status, 500);
    EXPECT_EQ(nlohmann::json::parse(fail->body)["error"], "no serial link open");
    // The exception text belongs in the JSON body and must not appear in a header as well.
    EXPECT_FALSE(fail->has_header("EXCEPTION_WHAT"));

    // A path counts only with a known version or the alias in front; the bare route name is
    // unknown too.
    for (const char* path : {"/nope", "/v1.0/nope", "/v2.0/getLatestData", "/getLatestData"}) {
        SCOPED_TRACE(path);
        auto res = client().Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    // A known path asked with the wrong method gives 404, not 405.
    auto post = client().Post("/v1.0/getLatestData", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404);
}

TEST_F(http_frame_test, static_files_are_served_from_the_folder_only) {
    // The refused paths try to leave the folder by plain and percent-encoded dots, by both links,
    // by a doubled slash and by an encoded backslash. Others name a folder without an index file,
    // or hide a NUL byte before a harmless ending.
    struct {
        std::string path;
        int status;
        std::string body;
        std::string type;
    } cases[] = {
        {"/", 200, "<html>home</html>", "text/html; charset=utf-8"},
        {"/index.html", 200, "<html>home</html>", "text/html; charset=utf-8"},
        {"/app/main.js", 200, "export {}", "text/javascript; charset=utf-8"},
        {"/style.css", 200, "body{}", "text/css; charset=utf-8"},
        {"/app/", 404, "", ""},
        {"/../secret.txt", 404, "", ""},
        {"/%2e%2e/secret.txt", 404, "", ""},
        {"/app/%2E%2E/%2e%2e/secret.txt", 404, "", ""},
        {"/leak.txt", 404, "", ""},
        {"/up/secret.txt", 404, "", ""},
        {"//etc/passwd", 404, "", ""},
        {"/index.html%00.js", 404, "", ""},
        {"/..%5csecret.txt", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        test_http::client cli("127.0.0.1", port_);
        // The client sends the target exactly as written, so the dots reach the service without
        // being resolved on the way.
        auto res = cli.Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(res->body, c.body);
            EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
        } else {
            // The word is both the file's content and part of its name, so an error text that
            // repeats the path would fail as well.
            EXPECT_EQ(res->body.find("secret"), std::string::npos);
        }
    }
}

TEST_F(http_frame_test, a_waiting_handler_holds_up_static_files) {
    // The slow request needs its own thread, since this one must send the second request while the
    // first is still being handled.
    auto slow = std::async(std::launch::async, [this] { return client().Get("/v1.0/slow"); });
    while (!slow_started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto res = client().Get("/");
    const auto static_done = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The static answer came only after the waiting handler had returned.
    ASSERT_NE(slow_finished_.load(), 0);
    // Client and service run in one process and read the same steady clock, so the two stamps can
    // be compared directly.
    EXPECT_GE(static_done, slow_finished_.load());
    EXPECT_TRUE(slow.get());
}

TEST_F(http_frame_test, the_description_lists_every_route) {
    auto res = client().Get("/openapi.json");
    ASSERT_TRUE(res);
    const auto doc = nlohmann::json::parse(res->body);
    EXPECT_EQ(doc["info"]["title"], "QEL Sensors REST API");
    EXPECT_EQ(doc["info"]["version"], "1.0.0");
    EXPECT_EQ(doc["info"]["description"], "API for interaction with the QEL Sensors pH Sensor.");
    EXPECT_NE(doc["tags"][0]["description"].get<std::string>().find("/latest"), std::string::npos);
    // The expected list comes from the code that defines the routes, so a new route is checked
    // here without a change to the test.
    for (const auto& r : api::all_routes({driver_})) {
        SCOPED_TRACE(r.path);
        std::string method = r.method == "GET" ? "get" : "post";
        EXPECT_TRUE(doc["paths"]["/v1.0" + r.path].contains(method));
    }
    EXPECT_TRUE(doc["paths"]["/v1.0/getChartData"]["get"]["parameters"][0]["name"] == "since");
}

TEST_F(http_frame_test, drive_by_requests_are_refused_before_any_handler) {
    struct {
        std::string path;
        test_http::headers headers;
        int status;
    } cases[] = {
        {"/v1.0/slow", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"/latest/getLatestData", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"/v1.0/getLatestData", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"/v1.0/getLatestData", {{"Sec-Fetch-Site", "none"}}, 200},
        {"/", {{"Sec-Fetch-Site", "cross-site"}}, 200},
        {"/v1.0/getLatestData", {{"Host", "attacker.example:8080"}}, 403},
        {"/", {{"Host", "attacker.example"}}, 403},
        {"/v1.0/getLatestData", {{"Host", "localhost:8080"}}, 200},
        // A sibling site (another port of this computer, a dashboard) is not our page either.
        {"/v1.0/getLatestData", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"/v1.0/getLatestData", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, 403},
        {"/", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, 403},
        {"/v1.0/getLatestData",
         {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}},
         200},
        {"/v1.0/getLatestData",
         {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8081"}},
         403},
        {"/v1.0/getLatestData",
         {{"Host", "localhost:8080"}, {"Origin", "https://localhost:8080"}},
         403},
        {"/v1.0/getLatestData", {{"Host", "localhost:8080"}, {"Origin", "null"}}, 403},
        {"/v1.0/getLatestData", {{"Host", "[::1]:8080"}}, 200},
        {"/v1.0/getLatestData", {{"Host", "[::1]evil.example"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.headers.begin()->second);
        auto res = client().Get(c.path, c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
    }
    // The interface never shows inside another site's frame.
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->fields.find("x-frame-options")->second, "DENY");
    EXPECT_EQ(page->fields.find("content-security-policy")->second, "frame-ancestors 'none'");
}

TEST_F(http_frame_test, oversized_bodies_are_refused) {
    // 71,692 bytes of well-formed JSON with a valid port string, so the refusal can come from the
    // size alone.
    const std::string big = "{\"port\": \"" + std::string(70 * 1024, 'x') + "\"}";
    auto res = client().Post("/v1.0/echo", big, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(echo_calls_, 0);
}

TEST_F(http_frame_test, a_long_chart_is_sent_whole_and_consistent_while_records_arrive) {
    // Enough records for each array to span more than one storage block.
    constexpr int records = 50'000;
    const auto add_records = [this](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            // Time, pH and conductivity differ from record to record, so a block sent twice or out
            // of order would show in the comparison.
            state_.apply({{local_time{63'800'000'000 + i}, 7 + i * 1e-4, 12.5, 35.25, i * 0.5},
                          {"0", "0"},
                          0,
                          0});
        }
    };
    add_records(0, records);
    const std::string expected = state_.chart_data_reply().joined();
    // If the store's blocks grow, this fails and asks for more records, where the test would
    // otherwise pass without crossing a block border.
    ASSERT_GT(expected.size(), 2 * growing_text::max_block_size);

    auto plain = client().Get("/v1.0/getChartData");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->get_header_value("Content-Type"), "application/json");
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both texts, megabytes long, on a
    // mismatch.
    EXPECT_TRUE(plain->body == expected) << "the reply differs from the stored arrays";

    // Both ends are included, which makes 30 bytes: six before the 1 MiB mark at 1048576 and 24
    // from it on.
    auto part = client().Get("/v1.0/getChartData", {{"Range", "bytes=1048570-1048599"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, expected.substr(1048570, 30));

    // Every reply taken while the reader appends holds the same number of entries in each array.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // Numbering goes on where the first batch ended, so the time stamps keep rising.
        for (int from = records; !stop; from += 10) {
            add_records(from, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // A failed ASSERT returns from the test at once. This destructor still stops and joins the
    // thread, whose own destructor would end the process if it were left running.
    struct stopper {
        std::atomic<bool>& stop;
        std::thread& reader;
        ~stopper() {
            stop = true;
            reader.join();
        }
    } stop_reader{stop, reader};
    for (int i = 0; i < 5; ++i) {
        auto res = client().Get("/v1.0/getChartData", {{"Accept-Encoding", "gzip"}});
        ASSERT_TRUE(res);
        const auto chart =
            nlohmann::json::parse(nlohmann::json::parse(res->body).get<std::string>());
        const std::size_t n = chart["pH"].size();
        // Records are added but not taken away, so a reply can't hold fewer than the first batch.
        EXPECT_GE(n, std::size_t{records});
        for (const char* key : {"Temperature", "Salinity", "Conductivity", "TimeAxis"}) {
            EXPECT_EQ(chart[key].size(), n) << key;
        }
    }
}

TEST_F(http_frame_test, large_replies_are_sent_whole_from_their_blocks_whatever_is_asked) {
    // About 50 MB of chart, held once by the store.
    constexpr int records = 900'000;
    for (int i = 0; i < records; ++i) {
        state_.apply({{local_time{63'800'000'000 + i}, 7 + i * 1e-4, 12.5, 35.25, i * 0.5},
                      {"0", "0"},
                      0,
                      0});
    }
    // And about 20 MB of sensor output, with the escapes a JSON string needs.
    const std::string line = "$QEL,AB,2024:03:05:14:07:09,8.05,12,35.1,52.7,1,0,0,0,0,0\r\n";
    for (std::size_t written = 0; written < (20u << 20); written += line.size()) {
        state_.append_log(line);
    }
    const std::size_t size = state_.chart_data_reply().size.value();
    const std::size_t output_size = state_.sensor_output_reply().size();
    ASSERT_GT(size, 45u << 20);
    ASSERT_GT(output_size, 20u << 20);
    const long baseline = qel::testing::resident_kib(::getpid());

    std::string many_ranges = "bytes=0-0";
    for (int i = 1; i < 1000; ++i)
        many_ranges += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    for (const auto& [path, whole] :
         {std::pair<std::string, std::size_t>{"/v1.0/getChartData", size},
          {"/v1.0/getSensorOutput", output_size}}) {
        struct {
            test_http::headers ask;
            int status;
            std::string length;
        } cases[] = {
            {{{"Range", many_ranges}}, 200, std::to_string(whole)},
            {{{"Accept-Encoding", "br"}}, 200, std::to_string(whole)},
            {{{"Accept-Encoding", "gzip, deflate, br"}}, 200, std::to_string(whole)},
            {{{"Range", "bytes=-10"}}, 206, "10"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(path + " " + c.ask.begin()->second.substr(0, 40));
            auto res = client().Head(path, c.ask);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status);
            EXPECT_EQ(res->get_header_value("Content-Length"), c.length);
            EXPECT_FALSE(res->has_header("Content-Encoding"));
        }
    }
    auto output_tail = client().Get("/v1.0/getSensorOutput", {{"Range", "bytes=-8"}});
    ASSERT_TRUE(output_tail);
    EXPECT_EQ(output_tail->body, R"(0,0\r\n")");

    // Sixteen clients that never read their reply cost the service no copy of it, and hold up
    // nobody.
    std::vector<std::unique_ptr<qel::testing::raw_client>> greedy;
    for (int i = 0; i < 16; ++i) {
        greedy.push_back(std::make_unique<qel::testing::raw_client>(port_));
        greedy.back()->send(std::string("GET ") +
                            (i % 2 ? "/v1.0/getChartData" : "/v1.0/getSensorOutput") +
                            " HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip, "
                            "br\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    auto other = client().Get("/v1.0/getLatestData");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    const long pending = qel::testing::resident_kib(::getpid());
    if (qel::testing::memory_is_measured) {
        EXPECT_LT(pending - baseline, 16 * 1024) << "KiB over the baseline with 16 replies pending";
    }
    std::cout << "resident KiB: with a " << (size >> 20) << " MiB chart and " << (output_size >> 20)
              << " MiB of output " << baseline << ", with 16 of its replies pending " << pending
              << "\n";

    // Made as it is sent, part by part: the same bytes as the reply built whole, and any range
    // of them.
    const std::string output = state_.sensor_output_reply();
    auto whole_output = client().Get("/v1.0/getSensorOutput");
    ASSERT_TRUE(whole_output);
    EXPECT_TRUE(whole_output->body == output);
    auto middle = client().Get("/v1.0/getSensorOutput", {{"Range", "bytes=100000-300000"}});
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->status, 206);
    EXPECT_TRUE(middle->body == output.substr(100000, 200001));
}

TEST_F(http_frame_test, text_replies_are_gzipped_when_asked_and_decode_to_the_same_bytes) {
    auto plain = client().Get("/openapi.json");
    auto packed = client().Get("/openapi.json", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(plain && packed);
    EXPECT_FALSE(plain->was_gzip);
    EXPECT_TRUE(packed->was_gzip);
    // The client has already unpacked the second body, so equal bytes here prove the packing
    // lossless.
    EXPECT_EQ(packed->body, plain->body);
    // With no record stored, this reply is 22 characters long, and it goes out unpacked although
    // gzip was accepted.
    auto small = client().Get("/v1.0/getLatestData", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->was_gzip);
}

TEST_F(http_frame_test, a_made_body_is_sent_in_chunks_outside_the_one_at_a_time_rule) {
    // Runs on a thread of its own because the reply can't finish before the gate opens further
    // down.
    auto download = std::async(std::launch::async, [&] { return client().Get("/v1.0/made"); });
    // While the body waits to be made, other requests, those under the rule too, go on.
    while (made_calls_ < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto other = client().Get("/v1.0/getLatestData");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    // Can be done once per test. The gate then stays open, which the HTTP/1.0 request below
    // depends on.
    gate_.set_value();
    auto res = download.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(res->has_header("Content-Length"));
    EXPECT_FALSE(res->has_header("Accept-Ranges"));
    EXPECT_EQ(res->body, "first,part\r\n" + std::string(100'000, 'x') + "\r\nlast\r\n");

    // HEAD makes nothing; HTTP/1.0 gets the body until the connection closes.
    const int calls = made_calls_;
    auto head = client().Head("/v1.0/made");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(made_calls_, calls);
    // The test client speaks HTTP/1.1, so the older request is written out by hand.
    qel::testing::raw_client old(port_);
    old.send("GET /v1.0/made HTTP/1.0\r\nHost: localhost\r\n\r\n");
    const auto reply = old.read_until_closed(std::chrono::seconds(10));
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes.find("Transfer-Encoding"), std::string::npos);
    // The body follows the blank line directly, with no chunk sizes between the parts; the closed
    // connection is its only end mark.
    EXPECT_TRUE(reply.bytes.ends_with("\r\n\r\nfirst,part\r\n" + std::string(100'000, 'x') +
                                      "\r\nlast\r\n"));
}

TEST_F(http_frame_test, a_made_body_that_fails_midway_is_never_taken_for_whole) {
    qel::testing::raw_client raw(port_);
    raw.send("GET /v1.0/made?fail HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const auto reply = raw.read_until_closed(std::chrono::seconds(10));
    // The status line had gone out before the second part failed, so it can't turn into an error
    // any more.
    EXPECT_EQ(reply.status(), 200);
    EXPECT_TRUE(reply.closed);
    // One whole chunk: the line break after its size, the 12 bytes of the first part, and the line
    // break that closes the chunk.
    EXPECT_TRUE(reply.bytes.ends_with("\r\nfirst,part\r\n\r\n")) << reply.bytes;
    // No last chunk: a client sees a transfer cut short, not a short file.
    EXPECT_EQ(reply.bytes.find("\r\n0\r\n"), std::string::npos);
    // The missing last chunk makes the client's read fail, which gives an empty result in place of
    // a short body.
    EXPECT_FALSE(client().Get("/v1.0/made?fail"));
}

TEST_F(http_frame_test, notes_are_checked_and_answered_as_events) {
    log_capture quiet;
    // Three records make 0 to 3 the valid positions for a note, and 3 the one used when none is
    // given.
    for (int i = 0; i < 3; ++i) {
        handle_line(state_, "$QEL,AB,2024:03:05:14:07:09,8.05,12,35.1,52.7,0,0,0,0,0,0");
    }
    std::string longest;
    for (int i = 0; i < 500; ++i) longest += "%C3%A9";  // "é", two bytes each
    // An empty third value means that the message isn't checked. The 500 x's are a marker for the
    // longest note, not its expected text. Length is counted in characters: 500 two-byte letters
    // pass, and one x more is refused. The control characters include a line feed, U+0085 and
    // U+2028, while %FF is not valid UTF-8.
    struct {
        std::string query;
        int status;
        std::string error_or_text;
    } cases[] = {
        {"text=%20rinsed%20probe%09", 200, "rinsed probe"},
        {"text=" + longest, 200, std::string(500, 'x')},
        {"text=x" + longest, 422, "text must be at most 500 characters"},
        {"text=%E2%80%83%C2%A0", 422, "text must not be empty"},  // white space only
        {"text=", 422, "text must not be empty"},
        {"text=a%0Ab", 422, "text must not hold control characters"},
        {"text=a%C2%85b", 422, "text must not hold control characters"},
        {"text=a%E2%80%A8b", 422, "text must not hold control characters"},
        {"text=a%FFb", 422, ""},
        {"record=1", 422, ""},
        {"text=first&record=0", 200, "first"},
        {"text=last&record=3", 200, "last"},
        {"text=past&record=4", 422, "record must be between 0 and 3"},
        {"text=x&record=-1", 422, ""},
    };
    std::size_t added = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        auto res = client().Post("/v1.1/addNote?" + k.query, "{}", "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, k.status) << res->body;
        const auto body = nlohmann::json::parse(res->body);
        if (k.status != 200) {
            if (!k.error_or_text.empty()) {
                EXPECT_EQ(body["error"], k.error_or_text);
            }
            continue;
        }
        ++added;
        // Ids count up from 1 over the accepted notes, so a refused note must not use one up.
        EXPECT_EQ(body["id"], added);
        EXPECT_EQ(body["kind"], "note");
        EXPECT_EQ(body["record"], k.query.find("record=0") != std::string::npos ? 0 : 3);
        // The length of a stamp such as 2024-03-05 14:07:09.
        EXPECT_EQ(body["time"].get<std::string>().size(), 19u);
        if (k.error_or_text == std::string(500, 'x')) {
            // 500 letters of two bytes each, so the note was neither cut nor changed in length.
            EXPECT_EQ(body["text"].get<std::string>().size(), 1000u);
        } else {
            EXPECT_EQ(body["text"], k.error_or_text);
        }
    }
    EXPECT_EQ(state_.events_since(0).next, added);
}

TEST_F(http_frame_test, events_are_read_on_from_where_the_client_stopped) {
    for (const char* text : {"one", "two", "three"}) state_.add_note(text);
    // since is the id of the last event the client has seen: 1 leaves out the first note, and a
    // number at or past the end gives an empty list, not an error. next stays 3 in each case, even
    // after 99.
    struct {
        std::string query;
        std::vector<std::string> texts;
    } cases[] = {
        {"", {"one", "two", "three"}},
        {"?since=1", {"two", "three"}},
        {"?since=3", {}},
        {"?since=99", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        auto res = client().Get("/v1.1/getEvents" + k.query);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        const auto body = nlohmann::json::parse(res->body);
        EXPECT_EQ(body["next"], 3);
        std::vector<std::string> texts;
        for (const auto& e : body["events"]) texts.push_back(e["text"]);
        EXPECT_EQ(texts, k.texts);
    }
    const auto first = nlohmann::json::parse(client().Get("/latest/getEvents")->body)["events"][0];
    // The time depends on the clock, so it is copied from the reply; comparing whole objects also
    // catches missing or extra members.
    EXPECT_EQ(
        first,
        (nlohmann::json{
            {"id", 1}, {"time", first["time"]}, {"record", 0}, {"kind", "note"}, {"text", "one"}}));
    // The route exists under v1.1 and the alias, but not under the older version.
    EXPECT_EQ(client().Get("/v1.0/getEvents")->status, 404);
}

// A chart view of the series through HTTP, and its refusals with their reasons.
TEST_F(http_frame_test, a_chart_view_answers_for_a_window_and_refuses_what_it_cannot_draw) {
    for (int i = 0; i < 1000; ++i) {
        state_.apply({{local_time{1'709'647'629 + i}, 7 + i * 1e-3, 12.5, 35.25, i * 0.5},
                      {"0", "0"},
                      0,
                      0});
    }
    auto res = client().Get("/v1.1/getChartView?from=1709647629&to=1709648628&width=100");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto view = nlohmann::json::parse(res->body);
    EXPECT_EQ(view["records"], 1000);
    EXPECT_EQ(view["first_time"], 1709647629);
    EXPECT_EQ(view["last_time"], 1709648628);
    EXPECT_EQ(view["raw"], false);
    EXPECT_EQ(view["columns"]["count"].size(), 100u);
    EXPECT_EQ(view["columns"]["count"][0], 10);
    EXPECT_EQ(view["columns"]["Conductivity"]["max"][99], 499.5);
    EXPECT_EQ(view["stats"]["Conductivity"]["count"], 1000);
    EXPECT_EQ(view["stats"]["Conductivity"]["mean"], 249.75);

    const struct {
        std::string query;
        std::string reason;
    } refused[] = {
        {"from=1&to=2&width=0", "width must be 1 to 10000"},
        {"from=1&to=2&width=10001", "width must be 1 to 10000"},
        {"from=1&to=2&width=5&axis=day", "axis must be time or record"},
        {"from=x&to=2&width=5", "from must be a number"},
        {"from=3&to=2&width=5", ""},
        {"from=0&to=2.5&width=5&axis=record", ""},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.query);
        auto bad = client().Get("/v1.1/getChartView?" + r.query);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 422);
        EXPECT_NE(bad->body.find(r.reason), std::string::npos) << bad->body;
    }
    // Once the clock went back, only the record axis draws the run.
    state_.apply({{local_time{1'709'647'000}, 7, 12.5, 35.25, 0}, {"0", "0"}, 0, 0});
    auto back = client().Get("/v1.1/getChartView?from=1709647629&to=1709648628&width=100");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 422);
    EXPECT_NE(back->body.find("axis=record"), std::string::npos);
    auto by_record = client().Get("/v1.1/getChartView?from=0&to=1000&width=100&axis=record");
    ASSERT_TRUE(by_record);
    EXPECT_EQ(by_record->status, 200);
    EXPECT_EQ(nlohmann::json::parse(by_record->body)["ordered"], false);
}
