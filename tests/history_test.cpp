#include "storage/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/health.hpp"
#include "log_capture.hpp"
#include "sensor/parser.hpp"
#include "sensor/state.hpp"
#include "storage/sqlite.hpp"

using namespace qel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class history_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qel-history-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file() const { return dir_ / "qel-data.sqlite"; }

    // Fills the state as the reader would: one drained chunk, then its lines.
    static void drain(sensor_state& state, const std::string& chunk) {
        append_log(state, chunk);
        std::size_t start = 0;
        while (start < chunk.size()) {
            const std::size_t end = chunk.find("\r\n", start);
            handle_line(state, chunk.substr(start, end - start));
            start = end + 2;
        }
    }

    static std::string sentence(const std::string& readings, const std::string& codes = "0,0") {
        return "$QEL,00,2024:03:05:14:07:09," + readings + "," + codes + ",0,0,0,0\r\n";
    }

    // Every reply the history feeds.
    static std::vector<std::string> replies(const sensor_state& state) {
        return {sensor_output_reply(state), latest_data_reply(state),
                chart_data_reply(state).joined()};
    }

    fs::path dir_;
};

TEST_F(history_test, every_reply_is_the_same_after_a_restart) {
    log_capture quiet;
    std::vector<std::string> before;
    {
        sensor_state state;
        auto history = storage::start_history(state, file());
        append_log(state, "Connected!");
        // Numbers whose text a careless store would change, a NUL, a failed sentence.
        drain(state, "abc\r\n" + sentence("-0.0,1e300,35.1,52.7") +
                         sentence("NaN,Infinity,-Infinity,0.1", "3,2"));
        drain(state, sentence("abc,12.0,35.1,52.7") + std::string("x\0y\r\n", 5));
        drain(state, sentence("8.05,12.3,35.1,52.7", "1,x"));
        ASSERT_TRUE(history->flush());
        before = replies(state);
    }
    sensor_state restarted;
    auto history = storage::start_history(restarted, file());
    EXPECT_EQ(replies(restarted), before);
    EXPECT_EQ(record_count(restarted), 3u);
    EXPECT_EQ(api::health_report(restarted)["storage"]["writing"], true);

    // What comes after the restart is added to what was there.
    drain(restarted, sentence("8.06,12.4,35.1,52.7"));
    ASSERT_TRUE(history->flush());
    const auto grown = replies(restarted);
    history.reset();
    sensor_state again;
    auto reopened = storage::start_history(again, file());
    EXPECT_EQ(replies(again), grown);
    EXPECT_EQ(storage::database(file()).query_text("PRAGMA integrity_check"), "ok");
}

TEST_F(history_test, a_full_disk_keeps_everything_in_memory_until_there_is_room) {
    log_capture console;
    sensor_state state;
    storage::history_options options;
    options.max_pages = 16;
    options.period = 1h;  // flushed by the test alone
    auto history = storage::start_history(state, file(), options);
    std::string chunk;
    for (int i = 0; i < 400; ++i)
        chunk += sentence("8.0" + std::to_string(i % 10) + ",12.3,35.1,52.7");
    for (int i = 0; i < 4; ++i) drain(state, chunk);
    EXPECT_FALSE(history->flush());
    drain(state, chunk);
    EXPECT_FALSE(history->flush());
    const auto health = api::health_report(state);
    EXPECT_EQ(health["status"], "fail");  // not connected; the note says why writing fails too
    EXPECT_EQ(health["storage"]["writing"], false);
    const auto lines = console.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Cannot write the history") != std::string::npos;
                            }),
              1);

    history->set_max_pages(std::nullopt);
    history->set_max_pages(100000);
    ASSERT_TRUE(history->flush());
    EXPECT_EQ(api::health_report(state)["storage"]["writing"], true);
    const auto before = replies(state);
    history.reset();
    sensor_state restarted;
    auto reopened = storage::start_history(restarted, file());
    EXPECT_EQ(replies(restarted), before);
    EXPECT_EQ(record_count(restarted), 2000u);
}

TEST_F(history_test, a_file_that_is_not_a_database_is_moved_aside_never_deleted) {
    log_capture console;
    {
        std::ofstream junk(file(), std::ios::binary);
        junk << std::string(8192, 'x');
    }
    sensor_state state;
    auto history = storage::start_history(state, file());
    EXPECT_EQ(record_count(state), 0u);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), 8192u);
    drain(state, sentence("8.05,12.3,35.1,52.7"));
    EXPECT_TRUE(history->flush());
    EXPECT_EQ(api::health_report(state)["storage"]["writing"], true);
}

TEST_F(history_test, a_second_service_on_the_same_file_is_refused) {
    log_capture quiet;
    sensor_state first;
    auto history = storage::start_history(first, file());
    sensor_state second;
    EXPECT_THROW(storage::start_history(second, file()), storage::history_in_use);
    // Once the first has gone, the file is free again.
    history.reset();
    EXPECT_NO_THROW(storage::start_history(second, file()));
}

TEST_F(history_test, a_folder_that_cannot_be_written_is_tried_again) {
    log_capture quiet;
    const fs::path missing = dir_ / "not-yet" / "qel-data.sqlite";
    sensor_state state;
    storage::history_options options;
    options.period = 1h;
    auto history = storage::start_history(state, missing, options);
    drain(state, sentence("8.05,12.3,35.1,52.7"));
    EXPECT_FALSE(history->flush());
    EXPECT_EQ(api::health_report(state)["storage"]["writing"], false);
    fs::create_directories(missing.parent_path());
    drain(state, sentence("8.06,12.3,35.1,52.7"));
    ASSERT_TRUE(history->flush());
    const auto before = replies(state);
    history.reset();
    sensor_state restarted;
    auto reopened = storage::start_history(restarted, missing);
    EXPECT_EQ(replies(restarted), before);
}

}  // namespace

// A download reads the run as it stood when it began, a part at a time, while the writer goes on.
TEST_F(history_test, a_run_is_read_from_a_snapshot_in_bounded_parts) {
    log_capture console;
    sensor_state state;
    storage::history_options options;
    options.period = 1h;  // flushed by the test alone
    auto history = storage::start_history(state, file(), options);
    std::string chunk;
    for (int i = 0; i < 3000; ++i) chunk += sentence("8.05,12.3,35.1,52.7");
    drain(state, chunk);
    const auto id = history->runs().back().id;

    auto reader = history->open_csv(id);
    drain(state, chunk);  // stored while the download goes on
    ASSERT_TRUE(history->flush());
    std::string csv;
    std::size_t parts = 0;
    for (std::string part = reader->next(); !part.empty(); part = reader->next()) {
        EXPECT_LT(part.size(), 65 * 1024u);
        csv += part;
        ++parts;
    }
    EXPECT_GT(parts, 1u);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3000 + 2);

    std::string again;
    const auto later = history->open_csv(id);
    for (std::string part = later->next(); !part.empty(); part = later->next()) again += part;
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 6000 + 2);
    EXPECT_THROW(history->open_csv(id + 1), storage::run_refused);
}
