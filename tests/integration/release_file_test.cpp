// A history file made by the previous release (tests/fixtures/history-1.0.0, made with
// tests/fixtures/make-history-fixture.sh) opens with every reply as that release gave it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "storage/sqlite.hpp"

using namespace qel::testing;
namespace fs = std::filesystem;

namespace {

// Each line of a CSV text without its CRLF.
template <typename F>
void for_each_csv_line(const std::string& text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        f(text.substr(start, end - start));
        start = end + 2;
    }
}

}  // namespace

TEST(release_file_test, the_previous_releases_file_gives_every_reply_it_gave) {
    // The replies name local times with this computer's offset: the fixture's were made in UTC.
    ::setenv("TZ", "UTC", 1);
    const fs::path fixture = fs::path(QEL_SOURCE_DIR) / "tests/fixtures/history-1.0.0";
    std::ifstream replies_file(fixture / "replies.json");
    ASSERT_TRUE(replies_file) << fixture;
    const auto replies = nlohmann::json::parse(replies_file);

    service first;
    first.proc().terminate();
    for (const char* companion : {"-wal", "-shm"}) {
        fs::remove(first.folder() / (std::string("qel-data.sqlite") + companion));
    }
    fs::copy_file(fixture / "qel-data.sqlite", first.folder() / "qel-data.sqlite",
                  fs::copy_options::overwrite_existing);

    service svc(first.folder());
    for (const auto& [route, body] : replies.items()) {
        SCOPED_TRACE(route);
        const auto res = svc.get(route);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        if (route == "/v1.1/getEvents") {
            // The run goes on, and says that the service started again.
            auto events = nlohmann::json::parse(res->body);
            ASSERT_EQ(events["events"].back()["text"], "Service started");
            events["events"].erase(events["events"].size() - 1);
            events["next"] = events["next"].get<int>() - 1;
            EXPECT_EQ(events.dump(), body.get<std::string>());
            continue;
        }
        if (route == "/v1.1/getRuns") {
            // Each run gained its units (the defaults) and metadata (none).
            auto runs = nlohmann::json::parse(res->body);
            for (auto& run : runs) {
                EXPECT_EQ(run["units"], nlohmann::json({{"ph", ""},
                                                        {"temperature", "°C"},
                                                        {"salinity", "PSU"},
                                                        {"conductivity", "mS/cm"}}));
                EXPECT_EQ(run["info"], nlohmann::json::object());
                run.erase("units");
                run.erase("info");
            }
            EXPECT_EQ(runs.dump(), body.get<std::string>());
            continue;
        }
        if (route.rfind("/v1.1/getRunCsv", 0) == 0) {
            // The same rows, with the units in the header row and the flags last: pH is checked
            // from this release on, and no check was ever recorded.
            std::string expected;
            std::size_t line = 0;
            for_each_csv_line(body.get<std::string>(), [&](const std::string& row) {
                if (line == 1) {
                    expected +=
                        "time,pH,Temperature (°C),Salinity (PSU),Conductivity (mS/cm),Transducer "
                        "Health Code,Transducer Health,Sensor Diagnostics Code,Sensor "
                        "Diagnostics,Flags\r\n";
                } else if (line > 1) {
                    expected += row + ",uncalibrated\r\n";
                } else {
                    expected += row + "\r\n";
                }
                ++line;
            });
            EXPECT_EQ(res->body, expected);
            continue;
        }
        EXPECT_EQ(res->body, body.get<std::string>());
    }
    // It was brought up to this release's layout on the way.
    EXPECT_GT(qel::storage::database(svc.folder() / "qel-data.sqlite",
                                     qel::storage::database::access::read_only)
                  .query_number("PRAGMA user_version"),
              0);
}
