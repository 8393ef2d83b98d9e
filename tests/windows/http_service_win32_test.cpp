// The HTTP frame on Windows: the service answers over Winsock, claims its port for itself, and
// the static folder gives nothing outside it, whatever Windows path forms a request tries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "api/frame.hpp"
#include "http_client.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

class http_service_win32_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qel-http-win32-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "static");
        std::ofstream(dir_ / "static" / "index.html", std::ios::binary) << "<html>home</html>";
        std::ofstream(dir_ / "secret.txt", std::ios::binary) << "secret";

        service_ = std::make_unique<api::http_service>(dir_ / "static");
        service_->add_route({"GET",
                             "/ping",
                             1,
                             0,
                             "ping",
                             "answers",
                             api::body_kind::none,
                             {},
                             {{"type", "string"}},
                             [](const api::call&) { return api::reply("pong"); }});
        service_->finish_routes();
        port_ = service_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { service_->run(); });
        // The server ignores a stop that comes before it runs: wait until it answers.
        ASSERT_TRUE(get("/v1.0/ping"));
    }

    void TearDown() override {
        if (service_) service_->stop();
        if (thread_.joinable()) thread_.join();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    test_http::result get(const std::string& path) {
        test_http::client client("127.0.0.1", port_);
        client.set_read_timeout(10, 0);
        return client.Get(path);
    }

    fs::path dir_;
    std::unique_ptr<api::http_service> service_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(http_service_win32_test, routes_and_the_index_answer) {
    const auto pong = get("/v1.0/ping");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->status, 200);
    EXPECT_EQ(pong->body, R"("pong")");

    const auto index = get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->body, "<html>home</html>");
}

TEST_F(http_service_win32_test, windows_path_forms_reach_nothing_outside_the_folder) {
    std::string absolute = (dir_ / "secret.txt").string();
    for (char& c : absolute) {
        if (c == '\\') c = '/';
    }
    const std::string drive = absolute.substr(0, 2);  // "C:"
    const std::string cases[] = {
        "/" + absolute,              // "/C:/users/.../secret.txt"
        "/" + drive + "secret.txt",  // relative to the drive's current folder
        "/..%5csecret.txt",          // a backslash, percent-encoded
        "/%5c%5c.%5cCON",            // a device path
        "/CON",                      // reserved device names, in any folder and case
        "/nul.txt",
        "/Aux",
        "/..%2fsecret.txt",
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        const auto res = get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body.find("secret"), std::string::npos);
    }
}

TEST_F(http_service_win32_test, a_second_service_cannot_take_the_same_port) {
    api::http_service other(dir_ / "static");
    other.finish_routes();
    EXPECT_FALSE(other.bind("127.0.0.1", port_));
    EXPECT_FALSE(other.bind("0.0.0.0", port_));
}

}  // namespace
}  // namespace qel
