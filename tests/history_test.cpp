#include "storage/history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "api/health.hpp"
#include "base/refusal.hpp"
#include "driver/reader.hpp"
#include "log_capture.hpp"
#include "storage/sqlite.hpp"
#include "store/parser.hpp"
#include "store/sensor_store.hpp"
#include "store_access.hpp"

using namespace qel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The runs and records of the layouts before this one.
constexpr const char* old_runs_and_records =
    "CREATE TABLE runs(id INTEGER PRIMARY KEY, started INTEGER, ended INTEGER, records INTEGER NOT "
    "NULL DEFAULT 0, serial_number TEXT, firmware TEXT);"
    "CREATE TABLE records(id INTEGER PRIMARY KEY, run INTEGER NOT NULL, time INTEGER NOT NULL, ph, "
    "temperature, salinity, conductivity, transducer_health_code TEXT, sensor_diagnostics_code "
    "TEXT);";

// Gives a test a folder of its own, named after the clock and the test so that runs do not share a
// file. The histories are locals of the test bodies, so they have closed their files before
// TearDown deletes the folder.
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

    // Fills the store as the reader would: one drained chunk, then its lines.
    static void drain(sensor_store& state, const std::string& chunk) {
        state.append_log(chunk);
        std::size_t start = 0;
        while (start < chunk.size()) {
            // The chunk must end with "\r\n". Without it find returns npos, and npos + 2 wraps
            // round to 1, so the loop would start over near the beginning.
            const std::size_t end = chunk.find("\r\n", start);
            handle_line(state, chunk.substr(start, end - start));
            start = end + 2;
        }
    }

    static std::string sentence(const std::string& readings, const std::string& codes = "0,0") {
        // The readings are pH, temperature, salinity and conductivity, and the codes are
        // transducer health and then sensor diagnostics. The time is the same in every sentence,
        // so tests tell records apart by their values.
        return "$QEL,00,2024:03:05:14:07:09," + readings + "," + codes + ",0,0,0,0\r\n";
    }

    // Every reply the history feeds.
    static std::vector<std::string> replies(const sensor_store& state) {
        // Compared as finished text, so a lost sign, a rounded digit or a changed order shows up
        // as well.
        return {state.sensor_output_reply(), state.latest_data_reply(),
                state.chart_data_reply().joined()};
    }

    fs::path dir_;
};

TEST_F(history_test, every_reply_is_the_same_after_a_restart) {
    log_capture quiet;
    std::vector<std::string> before;
    {
        sensor_store state;
        auto history = storage::start_history(state, file());
        state.append_log("Connected!");
        // Numbers whose text a careless store would change, a NUL, a failed sentence.
        drain(state, "abc\r\n" + sentence("-0.0,1e300,35.1,52.7") +
                         sentence("NaN,Infinity,-Infinity,0.1", "3,2"));
        drain(state, sentence("abc,12.0,35.1,52.7") + std::string("x\0y\r\n", 5));
        drain(state, sentence("8.05,12.3,35.1,52.7", "1,x"));
        ASSERT_TRUE(history->flush());
        // Taken while the history is still running. At the end of the block the history is
        // destroyed before the store it was started with, as it was declared later.
        before = replies(state);
    }
    sensor_store restarted;
    auto history = storage::start_history(restarted, file());
    EXPECT_EQ(replies(restarted), before);
    // Four sentences went in and one of them failed, which leaves three records.
    EXPECT_EQ(restarted.record_count(), 3u);
    EXPECT_EQ(api::health_report(restarted.snapshot(), history->status())["storage"]["writing"],
              true);

    // What comes after the restart is added to what was there.
    drain(restarted, sentence("8.06,12.4,35.1,52.7"));
    ASSERT_TRUE(history->flush());
    const auto grown = replies(restarted);
    // Releases the file; opening it a second time below would otherwise be refused.
    history.reset();
    sensor_store again;
    auto reopened = storage::start_history(again, file());
    EXPECT_EQ(replies(again), grown);
    EXPECT_EQ(storage::database(file()).query_text("PRAGMA integrity_check"), "ok");
}

TEST_F(history_test, a_full_disk_keeps_everything_in_memory_until_there_is_room) {
    log_capture console;
    sensor_store state;
    storage::history_options options;
    // A limit on the pages of the database stands in for a full disk: once it is reached, SQLite
    // refuses to grow the file.
    options.max_pages = 16;
    options.period = 1h;  // flushed by the test alone
    auto history = storage::start_history(state, file(), options);
    std::string chunk;
    for (int i = 0; i < 400; ++i)
        chunk += sentence("8.0" + std::to_string(i % 10) + ",12.3,35.1,52.7");
    // 4 times 400 records before the first failed flush and 400 more after it make the 2000
    // expected at the end.
    for (int i = 0; i < 4; ++i) drain(state, chunk);
    EXPECT_FALSE(history->flush());
    drain(state, chunk);
    EXPECT_FALSE(history->flush());
    const auto health = api::health_report(state.snapshot(), history->status());
    EXPECT_EQ(health["status"], "fail");  // not connected; the note says why writing fails too
    EXPECT_EQ(health["storage"]["writing"], false);
    const auto lines = console.lines();
    // Both flushes failed, but the console is told once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Cannot write the history") != std::string::npos;
                            }),
              1);

    history->set_max_pages(std::nullopt);
    history->set_max_pages(100000);
    ASSERT_TRUE(history->flush());
    EXPECT_EQ(api::health_report(state.snapshot(), history->status())["storage"]["writing"], true);
    const auto before = replies(state);
    history.reset();
    sensor_store restarted;
    auto reopened = storage::start_history(restarted, file());
    // Equal replies show that the records from before and after the failure were written once each
    // and in order.
    EXPECT_EQ(replies(restarted), before);
    EXPECT_EQ(restarted.record_count(), 2000u);
}

TEST_F(history_test, a_file_that_is_not_a_database_is_moved_aside_never_deleted) {
    log_capture console;
    {
        std::ofstream junk(file(), std::ios::binary);
        // Large enough to be read as a database header and pages, but with nothing in it that
        // SQLite accepts.
        junk << std::string(8192, 'x');
    }
    sensor_store state;
    auto history = storage::start_history(state, file());
    EXPECT_EQ(state.record_count(), 0u);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
            aside.push_back(entry.path());
        }
    }
    // One file of the full 8192 bytes: the junk was renamed whole, and the store goes on with a
    // new database under the old name.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), 8192u);
    drain(state, sentence("8.05,12.3,35.1,52.7"));
    EXPECT_TRUE(history->flush());
    EXPECT_EQ(api::health_report(state.snapshot(), history->status())["storage"]["writing"], true);
}

TEST_F(history_test, a_second_service_on_the_same_file_is_refused) {
    log_capture quiet;
    sensor_store first;
    auto history = storage::start_history(first, file());
    sensor_store second;
    EXPECT_THROW(storage::start_history(second, file()), storage::history_in_use);
    // Once the first has gone, the file is free again.
    history.reset();
    // The history returned here is a temporary and closes again at once; what counts is that
    // opening the file no longer throws.
    EXPECT_NO_THROW(storage::start_history(second, file()));
}

// The lock is on the file, not its name: a second name for the same file finds it taken.
TEST_F(history_test, a_second_service_through_a_symlink_is_refused) {
    log_capture quiet;
    sensor_store first;
    auto history = storage::start_history(first, file());
    const fs::path other_name = dir_ / "another-name.sqlite";
#ifdef _WIN32
    // mingw-w64's std::filesystem makes no symbolic links; a hard link is a second name as well.
    fs::create_hard_link(file(), other_name);
#else
    fs::create_symlink(file(), other_name);
#endif
    sensor_store second;
    EXPECT_THROW(storage::start_history(second, other_name), storage::history_in_use);
}

// A file a newer release wrote is refused as it stands: not a byte of it changes.
TEST_F(history_test, a_file_of_a_newer_layout_is_refused_and_left_unchanged) {
    {
        // The block closes this connection before the bytes are read, so before holds the finished
        // file.
        storage::database db(file());
        db.exec("CREATE TABLE later(x); PRAGMA user_version = " +
                std::to_string(storage::schema_version + 1));
    }
    const auto read_all = [this] {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = read_all();
    log_capture quiet;
    sensor_store store;
    EXPECT_THROW(storage::start_history(store, file()), storage::history_too_new);
    EXPECT_EQ(read_all(), before);
    // A -wal file beside the database would mean that it had been opened for writing, even with
    // its own bytes unchanged.
    EXPECT_FALSE(fs::exists(file().string() + "-wal"));
}

// The first releases counted times from year 1; such a file is moved to this release's count in
// the migration, and a file is stamped with the layout it has.
TEST_F(history_test, an_older_file_is_migrated_once_with_its_times_moved_to_1970) {
    constexpr std::int64_t from_year_1 = 62'135'596'800;
    const auto t = *make_local_time({2024, 3, 5, 14, 7, 9});
    {
        storage::database db(file());
        db.exec(old_runs_and_records);
        const std::string old = std::to_string(t.seconds + from_year_1);
        db.exec("INSERT INTO runs(started, records) VALUES (" + old +
                ", 1);"
                "INSERT INTO records(run, time, ph, temperature, salinity, conductivity, "
                "transducer_health_code, sensor_diagnostics_code) VALUES (1, " +
                old + ", 8.05, 12.3, 35.1, 52.7, '0', '0');");
    }
    log_capture quiet;
    {
        sensor_store store;
        auto history = storage::start_history(store, file());
        EXPECT_NE(store.latest_data_reply().find("2024-03-05 14:07:09"), std::string::npos);
        ASSERT_EQ(history->runs().size(), 1u);
        EXPECT_EQ(history->runs()[0].started, t);
        EXPECT_EQ(storage::database(file()).query_number("PRAGMA user_version"),
                  storage::schema_version);
        // A run's rows are found through an index, not by passing every earlier run's.
        storage::database db(file());
        for (const char* table : {"records", "events"}) {
            auto plan = db.prepare(std::string("EXPLAIN QUERY PLAN SELECT time FROM ") + table +
                                   " WHERE run = 1 ORDER BY id");
            ASSERT_TRUE(plan.step());
            EXPECT_NE(plan.text(3).find(std::string(table) + "_by_run"), std::string::npos)
                << plan.text(3);
        }
    }
    // Opened again, nothing moves twice.
    sensor_store store;
    auto history = storage::start_history(store, file());
    EXPECT_EQ(history->runs()[0].started, t);
}

TEST_F(history_test, a_folder_that_cannot_be_written_is_tried_again) {
    log_capture quiet;
    const fs::path missing = dir_ / "not-yet" / "qel-data.sqlite";
    sensor_store state;
    storage::history_options options;
    options.period = 1h;
    auto history = storage::start_history(state, missing, options);
    drain(state, sentence("8.05,12.3,35.1,52.7"));
    // The parent folder is missing. start_history accepted that without throwing, and the record
    // stays in memory for the next flush.
    EXPECT_FALSE(history->flush());
    EXPECT_EQ(api::health_report(state.snapshot(), history->status())["storage"]["writing"], false);
    fs::create_directories(missing.parent_path());
    drain(state, sentence("8.06,12.3,35.1,52.7"));
    ASSERT_TRUE(history->flush());
    const auto before = replies(state);
    history.reset();
    sensor_store restarted;
    auto reopened = storage::start_history(restarted, missing);
    // Covers both records, including the one that arrived while there was no folder to write to.
    EXPECT_EQ(replies(restarted), before);
}

}  // namespace

// A download reads the run as it stood when it began, a part at a time, while the writer goes on.
TEST_F(history_test, a_run_is_read_from_a_snapshot_in_bounded_parts) {
    log_capture console;
    sensor_store state;
    storage::history_options options;
    options.period = 1h;  // flushed by the test alone
    auto history = storage::start_history(state, file(), options);
    std::string chunk;
    for (int i = 0; i < 3000; ++i) chunk += sentence("8.05,12.3,35.1,52.7");
    drain(state, chunk);
    const auto id = history->runs().back().id;

    // The test has not flushed yet, but the download must still hold the first 3000 records. It is
    // fixed at this point: the second 3000 go to the same run and must not appear in it.
    auto reader = history->open_csv(id);
    drain(state, chunk);  // stored while the download goes on
    ASSERT_TRUE(history->flush());
    std::string csv;
    std::size_t parts = 0;
    // An empty part marks the end of the download.
    for (std::string part = reader->next(); !part.empty(); part = reader->next()) {
        EXPECT_LT(part.size(), 65 * 1024u);
        csv += part;
        ++parts;
    }
    EXPECT_GT(parts, 1u);
    // 3000 rows and two further lines. The later download finds 6000 rows under the same run,
    // again with two lines more.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3000 + 2);

    std::string again;
    const auto later = history->open_csv(id);
    for (std::string part = later->next(); !part.empty(); part = later->next()) again += part;
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 6000 + 2);
    // No run has this id yet, so the download is refused instead of coming back empty.
    EXPECT_THROW(history->open_csv(id + 1), refusal);
}

namespace {

// An event as it stands, for comparing lists.
std::string event_text(const sensor_event& e) {
    return std::to_string(e.id) + " " + format_timestamp(e.time) + " @" + std::to_string(e.record) +
           " " + e.kind + ": " + e.text;
}

// Ids start at 1, so asking for what follows 0 gives the whole list.
std::vector<std::string> events_of(const sensor_store& state) {
    std::vector<std::string> list;
    for (const auto& e : state.events_since(0).events) list.push_back(event_text(e));
    return list;
}

}  // namespace

TEST_F(history_test, a_code_change_is_an_event_at_the_record_that_brings_it) {
    log_capture quiet;
    sensor_store state;
    storage::history_options options;
    options.period = 1h;
    auto history = storage::start_history(state, file(), options);
    // These are records 0 to 4. The first has no earlier codes to compare with and gives no event,
    // and neither does a record that repeats the codes before it.
    drain(state, sentence("8.05,12.3,35.1,52.7", "0,0") + sentence("8.05,12.3,35.1,52.7", "0,0") +
                     sentence("8.05,12.3,35.1,52.7", "2,0") +
                     sentence("8.05,12.3,35.1,52.7", "2,0") +
                     sentence("8.05,12.3,35.1,52.7", "2,3"));
    // Record 5 changes both codes at once and gives two events, transducer health first. Code 9
    // has no text of its own and reads "unknown".
    drain(state, sentence("8.05,12.3,35.1,52.7", "0,9"));
    struct {
        std::size_t record;
        std::string text;
    } expected[] = {
        {2, "Transducer health: Good \u2192 Needs Abrasion Now (code 0 \u2192 2)"},
        {4, "Sensor diagnostics: Good \u2192 System Error (code 0 \u2192 3)"},
        {5, "Transducer health: Needs Abrasion Now \u2192 Good (code 2 \u2192 0)"},
        {5, "Sensor diagnostics: System Error \u2192 unknown (code 3 \u2192 9)"},
    };
    auto events = state.events_since(0).events;
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(events[i].kind, "health");
        EXPECT_EQ(events[i].record, expected[i].record);
        EXPECT_EQ(events[i].text, expected[i].text);
    }

    // The last record's codes come back with the file: the same codes again are no change.
    history.reset();
    sensor_store restarted;
    auto reopened = storage::start_history(restarted, file(), options);
    // This is record 6, with the same codes as record 5 in the file. Record 7 then changes one
    // code, which gives the event with id 5, the one that follows id 4.
    drain(restarted, sentence("8.05,12.3,35.1,52.7", "0,9"));
    EXPECT_EQ(restarted.events_since(0).events.size(), 4u);
    drain(restarted, sentence("8.05,12.3,35.1,52.7", "1,9"));
    ASSERT_EQ(restarted.events_since(0).events.size(), 5u);
    EXPECT_EQ(restarted.events_since(4).events[0].record, 7u);
}

TEST_F(history_test, notes_and_events_survive_a_restart_and_stay_with_their_run) {
    log_capture quiet;
    std::vector<std::string> before;
    {
        sensor_store state;
        auto history = storage::start_history(state, file());
        drain(state, sentence("8.05,12.3,35.1,52.7"));
        state.add_event("abrade", "Abrade sent");
        // Text that would break SQL built by hand, and characters beyond ASCII.
        state.add_note("pH probe rinsed'); DELETE FROM events; --", 0);
        drain(state, sentence("8.06,12.3,35.1,52.7"));
        // With no position given, the note is filed at the current record count, here 2, where the
        // next record will go. Position 3 is beyond that and is refused.
        state.add_note("Temp \u2191 \u201csunny\u201d \U0001F30A");
        EXPECT_THROW(state.add_note("too far", 3), refusal);
        before = events_of(state);
        ASSERT_EQ(before.size(), 3u);
        // The text is compared from " @" on, because the time before it depends on the clock.
        EXPECT_EQ(before[2].substr(before[2].find(" @")),
                  " @2 note: Temp \u2191 \u201csunny\u201d \U0001F30A");
        history->flush();
    }
    sensor_store restarted;
    auto history = storage::start_history(restarted, file());
    EXPECT_EQ(events_of(restarted), before);
    // The ids go on from the three events read from the file.
    EXPECT_EQ(restarted.add_note("after the restart").id, 4);

    // A new run starts its own list; the old run's events stay in the file until it goes.
    const auto old_run = history->runs().back().id;
    const auto run = history->new_run(std::nullopt, std::nullopt);
    const auto fresh = restarted.events_since(0).events;
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].id, 1);
    EXPECT_EQ(fresh[0].kind, "run");
    EXPECT_EQ(fresh[0].record, 0u);
    EXPECT_EQ(fresh[0].text, "Run " + std::to_string(run.id) + " started");
    ASSERT_TRUE(history->flush());
    // Counts rows through a read-only connection of its own, so it sees what has reached the file
    // and not what the store holds.
    const auto in_file = [&](std::int64_t id) {
        return storage::database(file(), storage::database::access::read_only)
            .query_number("SELECT count(*) FROM events WHERE run = " + std::to_string(id));
    };
    // Three events from before the restart and the note added after it. The new run holds just its
    // own "started" event.
    EXPECT_EQ(in_file(old_run), 4);
    EXPECT_EQ(in_file(run.id), 1);
    // Deleting a run takes its events with it and leaves those of the other run alone.
    history->delete_run(old_run);
    EXPECT_EQ(in_file(old_run), 0);
    EXPECT_EQ(in_file(run.id), 1);
}

TEST_F(history_test, a_run_holds_a_bounded_number_of_events) {
    log_capture console;
    sensor_store state;
    for (std::size_t i = 0; i < max_events_per_run; ++i) ASSERT_TRUE(state.add_event("stop", "s"));
    // At the bound add_event answers false, while add_note throws, so that whoever wrote the note
    // learns that it was not kept. The console gets one line for all of these attempts.
    EXPECT_FALSE(state.add_event("stop", "s"));
    EXPECT_FALSE(state.add_event("stop", "s"));
    try {
        state.add_note("one more");
        FAIL() << "a note past the bound was taken";
    } catch (const refusal& e) {
        EXPECT_EQ(e.kind(), refusal_kind::conflict);
    }
    // next still equals the last id taken, so the refused events used up no ids.
    EXPECT_EQ(state.events_since(0).next, max_events_per_run);
    EXPECT_EQ(console.lines().size(), 1u);
}

TEST_F(history_test, alarm_limits_survive_a_restart_and_a_failed_write_is_tried_again) {
    log_capture quiet;
    const fs::path missing = dir_ / "not-yet" / "qel-data.sqlite";
    storage::history_options options;
    options.period = 1h;  // flushed by the test alone
    {
        sensor_store state;
        auto history = storage::start_history(state, missing, options);
        state.set_alarm_limits("pH", {7.5, 8.5});
        state.set_alarm_limits("Temperature", {std::nullopt, -0.5});
        state.set_alarm_limits("Salinity", {1.0, 2.0});
        // Empty limits remove the entry, so two of the three quantities remain.
        state.set_alarm_limits("Salinity", {});
        EXPECT_FALSE(history->flush());
        EXPECT_EQ(api::health_report(state.snapshot(), history->status())["storage"]["writing"],
                  false);
        EXPECT_EQ(state.alarm_limits_now().size(), 2u);
        fs::create_directories(missing.parent_path());
        ASSERT_TRUE(history->flush());
    }
    sensor_store restarted;
    auto history = storage::start_history(restarted, missing, options);
    const auto limits = restarted.alarm_limits_now();
    ASSERT_EQ(limits.size(), 2u);
    EXPECT_EQ(limits.at("pH").low, 7.5);
    EXPECT_EQ(limits.at("pH").high, 8.5);
    // A missing low limit must come back as missing, not as 0, which would raise an alarm at any
    // temperature below zero.
    EXPECT_FALSE(limits.at("Temperature").low);
    EXPECT_EQ(limits.at("Temperature").high, -0.5);
}

TEST_F(history_test, a_csv_window_holds_only_its_records_and_the_current_run_names_its_sensor) {
    log_capture quiet;
    sensor_store state;
    auto history = storage::start_history(state, file());
    std::string chunk;
    for (int i = 0; i < 10; ++i) chunk += sentence("8.05,2" + std::to_string(i) + ".5,35.1,52.7");
    drain(state, chunk);
    const auto id = history->runs().back().id;
    auto csv = [&](const storage::csv_options& options) {
        std::string text;
        const auto reader = history->open_csv(id, options);
        for (std::string part = reader->next(); !part.empty(); part = reader->next()) text += part;
        return text;
    };
    struct {
        std::size_t from;
        std::optional<std::size_t> to;
        std::vector<int> rows;  // the record's position, from its temperature
    } windows[] = {
        {0, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {3, 5, {3, 4, 5}},
        {9, 9, {9}},
        {8, 100, {8, 9}},
        {0, 0, {0}},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(std::to_string(w.from) + " to " + (w.to ? std::to_string(*w.to) : "end"));
        const std::string text = csv({w.from, w.to, {}, {}, {}, {}});
        std::vector<int> rows;
        for (std::size_t at = text.find(",8.05,2"); at != std::string::npos;
             at = text.find(",8.05,2", at + 1)) {
            rows.push_back(text[at + 7] - '0');
        }
        EXPECT_EQ(rows, w.rows);
    }
    struct {
        std::size_t from;
        std::optional<std::size_t> to;
    } refused[] = {{5, 4}, {10, std::nullopt}, {10, 12}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.from);
        try {
            history->open_csv(id, {r.from, r.to, {}, {}, {}, {}});
            ADD_FAILURE() << "not refused";
        } catch (const refusal& e) {
            EXPECT_EQ(e.kind(), refusal_kind::invalid);
        }
    }

    // The current run has stored no sensor yet: the latest report names it. A closed run keeps
    // its own.
    const std::string header = csv({0, 0, "12345", "1.2.3", {}, {}});
    EXPECT_NE(header.find(", sensor serial number 12345, firmware 1.2.3\r\n"), std::string::npos);
    history->new_run("777", "9.9");
    const auto closed = history->open_csv(id, {0, std::nullopt, "12345", "1.2.3", {}, {}})->next();
    EXPECT_NE(closed.find(", sensor serial number 777, firmware 9.9\r\n"), std::string::npos);
}

// Readings keep the sensor's resolution (pH to the hundredth, the rest to the tenth) and any
// further digits they came with.
TEST(history_csv_test, rows_write_readings_with_at_least_the_sensors_decimals) {
    const record_codes good{"0", "0"};
    const auto time = *make_local_time({2024, 3, 5, 14, 7, 9});
    const auto cells = [&](double ph, double temperature) {
        const std::string row = storage::csv_row({time, ph, temperature, 35.1, 52.7}, good, 0);
        const auto first = row.find(',') + 1;
        return row.substr(first, row.find(",35.1") - first);
    };
    const struct {
        double ph, temperature;
        const char* expected;
    } cases[] = {
        {8, 12, "8.00,12.0"},
        {8.1, 12.34, "8.10,12.34"},
        {7.125, -0.0, "7.125,-0.0"},
        {1e-5, 1.5e16, "1e-05,1.5e+16"},
        {std::nan(""), -HUGE_VAL, "NaN,-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(cells(c.ph, c.temperature), c.expected);
}

namespace {

// What a client gets for `body` with the range [offset, offset + length): made from where the
// body can start, as the server makes it.
std::string range_of(const made_body& body, std::size_t offset, std::size_t length) {
    std::size_t start = 0;
    auto make = body.seek ? body.seek(offset, start) : body.next;
    std::string made;
    for (std::string part = make(); !part.empty() && start + made.size() < offset + length;
         part = make()) {
        made += part;
    }
    EXPECT_LE(start, offset);
    if (body.seek) {
        EXPECT_LT(offset - start, 1000u) << "made from near where it is asked";
    }
    return made.substr(offset - start, length);
}

}  // namespace

// A history far longer than what memory keeps: every reply is made from the file and memory as
// the store that held everything makes it, before and after a restart, and a range of the whole
// output starts near where it is asked.
TEST_F(history_test, replies_from_the_file_are_those_of_the_store_that_held_everything) {
    log_capture quiet;
    sensor_store whole;  // no history: holds everything
    std::mt19937 random(7);
    const std::size_t records = 3 * sensor_store::kept_records + 123;
    // Chunks cut inside UTF-8 characters and escapes, as drains cut them.
    const std::string text = "pH \xc3\xa9t\xc3\xa9 \"8\"\\ \xe2\x82\xac\r\n\t";
    auto feed = [&](sensor_store& state, std::size_t i) {
        const std::size_t cut = random() % text.size();
        state.append_log(text.substr(0, cut));
        state.append_log(text.substr(cut));
        state.apply({{local_time{1'709'647'629 + static_cast<std::int64_t>(i)},
                      7 + static_cast<double>(i % 1000) * 1e-3, i % 7 ? 12.5 : NAN, 35.25,
                      static_cast<double>(i) * 0.5},
                     {"0", "0"},
                     0,
                     0});
    };
    auto compare = [&](const sensor_store& state) {
        EXPECT_EQ(state.sensor_output_reply(), whole.sensor_output_reply());
        EXPECT_EQ(state.chart_data_reply().joined(), whole.chart_data_reply().joined());
        EXPECT_EQ(state.chart_data_reply().size, whole.chart_data_reply().size);
        EXPECT_EQ(state.sensor_output_made().size, whole.sensor_output_made().size);
        EXPECT_EQ(state.chart_series_reply().joined(), whole.chart_series_reply().joined());
        for (std::size_t since : {std::size_t{1}, std::size_t{5000}, records - 3, records + 9}) {
            SCOPED_TRACE(since);
            EXPECT_EQ(state.chart_data_reply(since).joined(),
                      whole.chart_data_reply(since).joined());
            EXPECT_EQ(state.chart_data_reply(since).size, whole.chart_data_reply(since).size);
            EXPECT_EQ(state.chart_series_reply(since).joined(),
                      whole.chart_series_reply(since).joined());
            EXPECT_EQ(state.sensor_output_reply(since * 7), whole.sensor_output_reply(since * 7));
        }
        EXPECT_EQ(state.sensor_output_tail_reply(100'000), whole.sensor_output_tail_reply(100'000));
        EXPECT_EQ(state.latest_data_reply(), whole.latest_data_reply());
        // Chart views read the summary from the file as the whole store reads it from memory.
        for (const auto& request :
             {summary::view_request{summary::view_request::time, 1'709'647'629,
                                    1'709'647'629 + 40'000, 700},
              summary::view_request{summary::view_request::position, 3,
                                    static_cast<double>(records - 1), 333},
              summary::view_request{summary::view_request::time, 1'709'647'629 + 20'000,
                                    1'709'647'629 + 20'100, 50}}) {
            EXPECT_EQ(state.chart_view_reply(request), whole.chart_view_reply(request));
        }
        // Ranges of the chart reply start at the record that holds them, in every array.
        for (const std::size_t since : {std::size_t{0}, std::size_t{5000}}) {
            const std::string chart = whole.chart_data_reply(since).joined();
            const made_body body = state.chart_data_reply(since);
            for (std::size_t i = 0; i < 60; ++i) {
                const std::size_t offset = i < 3 ? i : random() % chart.size();
                SCOPED_TRACE(offset);
                EXPECT_EQ(range_of(body, offset, 30), chart.substr(offset, 30));
            }
            EXPECT_EQ(range_of(body, chart.size() - 5, 5), chart.substr(chart.size() - 5));
        }
        const std::string output = whole.sensor_output_reply();
        const made_body body = state.sensor_output_made();
        for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{777},
                                   output.size() / 2, output.size() - 9}) {
            SCOPED_TRACE(offset);
            EXPECT_EQ(range_of(body, offset, 9), output.substr(offset, 9));
        }
    };
    {
        sensor_store state;
        auto history = storage::start_history(state, file());
        for (std::size_t i = 0; i < records; ++i) {
            feed(state, i);
            if (i % 10'000 == 0) {
                ASSERT_TRUE(history->flush());
            }
        }
        ASSERT_TRUE(history->flush());
        random.seed(7);
        for (std::size_t i = 0; i < records; ++i) feed(whole, i);
        // Memory keeps the tail only.
        EXPECT_GT(state.read([](const store_view& v) { return v.first_record(); }), 0u);
        EXPECT_GT(state.read([](const store_view& v) { return v.first_output_entry(); }), 0u);
        compare(state);
    }
    sensor_store restarted;
    auto history = storage::start_history(restarted, file());
    EXPECT_EQ(restarted.record_count(), records);
    EXPECT_EQ(restarted.read([](const store_view& v) { return v.first_record(); }),
              records - sensor_store::kept_records);
    compare(restarted);
}

// A start reads the newest part of the run and of the log and a few summary blocks, however long
// the history: the same rows at twenty thousand records and at a hundred thousand.
TEST_F(history_test, a_start_reads_as_much_of_a_long_history_as_of_a_short_one) {
    log_capture quiet;
    std::vector<std::size_t> read;
    for (const std::size_t records : {std::size_t{20'000}, std::size_t{100'000}}) {
        SCOPED_TRACE(records);
        fs::remove(file());
        {
            sensor_store state;
            auto history = storage::start_history(state, file());
            for (std::size_t i = 0; i < records; ++i) {
                state.append_log(sentence("8.05,12.3,35.1,52.7"));
                state.apply({{local_time{1'709'647'629 + static_cast<std::int64_t>(i)}, 8.05, 12.3,
                              35.1, 52.7},
                             {"0", "0"},
                             0,
                             0});
            }
            ASSERT_TRUE(history->flush());
        }
        sensor_store restarted;
        auto history = storage::start_history(restarted, file());
        EXPECT_EQ(restarted.record_count(), records);
        read.push_back(history->rows_read_at_start());
    }
    EXPECT_LE(read[0], sensor_store::kept_records + sensor_store::kept_entries + 100);
    // Besides: the summary's open blocks (at most 15 a level) and the blocks of the levels held in
    // memory (one per 65,536 records).
    EXPECT_LE(read[1], read[0] + summary::level_count * summary::fanout + 2);
}

// A window of the sensor's clock picks the records whose times fall in it, with or without record
// positions; a run whose clock went back is asked by position only.
TEST_F(history_test, a_csv_time_window_holds_the_records_of_its_times) {
    log_capture quiet;
    sensor_store state;
    auto history = storage::start_history(state, file());
    constexpr std::int64_t t0 = 1'709'647'629;
    for (int i = 0; i < 100; ++i) {
        // Two seconds apart; the temperature tells the position.
        state.apply(
            {{local_time{t0 + 2 * i}, 8.05, static_cast<double>(i), 35.1, 52.7}, {"0", "0"}, 0, 0});
    }
    const auto id = history->runs().back().id;
    const struct {
        std::optional<std::int64_t> from_time, to_time;
        std::size_t from;
        std::optional<std::size_t> to;
        std::vector<int> positions;
    } cases[] = {
        {t0 + 10, t0 + 20, 0, {}, {5, 6, 7, 8, 9, 10}},
        {t0 + 11, t0 + 19, 0, {}, {6, 7, 8, 9}},
        {t0 + 190, {}, 0, {}, {95, 96, 97, 98, 99}},
        {{}, t0 - 1, 0, {}, {}},
        {t0, t0 + 20, 8, 9, {8, 9}},
        {t0 + 500, {}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.positions.size());
        storage::csv_options options;
        options.from = c.from;
        options.to = c.to;
        options.from_time = c.from_time;
        options.to_time = c.to_time;
        const auto reader = history->open_csv(id, options);
        std::vector<int> positions;
        for (std::string part = reader->next(); !part.empty(); part = reader->next()) {
            for (std::size_t at = part.find(",8.05,"); at != std::string::npos;
                 at = part.find(",8.05,", at + 1)) {
                positions.push_back(std::stoi(part.substr(at + 6)));
            }
        }
        EXPECT_EQ(positions, c.positions);
    }
    state.apply({{local_time{t0}, 8.05, 100, 35.1, 52.7}, {"0", "0"}, 0, 0});
    ASSERT_TRUE(history->flush());
    storage::csv_options options;
    options.from_time = t0;
    try {
        history->open_csv(id, options);
        ADD_FAILURE() << "not refused";
    } catch (const refusal& e) {
        EXPECT_EQ(e.kind(), refusal_kind::invalid);
    }
}

// A file of the layout before (the log without its places, no summary) is brought up to date
// when opened: its replies are those of a store that was fed the same, before and after more
// records come and after a restart.
TEST_F(history_test, a_file_of_the_layout_before_gets_its_places_and_summary_once) {
    log_capture quiet;
    const std::int64_t t0 = 1'709'647'629;
    const std::vector<std::string> log = {"Connected!", "\xc3", "\xa9t\xc3\xa9 \"8\"\r\n",
                                          "\xe2\x82", "\xac\\ ok\r\n"};
    sensor_store whole;
    for (const auto& text : log) whole.append_log(text);
    {
        storage::database db(file());
        db.exec(
            std::string(old_runs_and_records) +
            "CREATE TABLE output(id INTEGER PRIMARY KEY, text BLOB NOT NULL);"
            "CREATE TABLE events(id INTEGER PRIMARY KEY, run INTEGER NOT NULL, time INTEGER NOT "
            "NULL, record INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL, account "
            "TEXT);"
            "INSERT INTO runs(started, records) VALUES (1709647629, 5000);"
            "PRAGMA user_version = 3;");
        storage::transaction t(db);
        auto insert = db.prepare(
            "INSERT INTO records(run, time, ph, temperature, salinity, conductivity, "
            "transducer_health_code, sensor_diagnostics_code) VALUES (1, ?, ?, 12.5, 35.25, ?, "
            "'0', '0')");
        for (int i = 0; i < 5000; ++i) {
            const record r{local_time{t0 + i}, 7 + (i % 100) * 1e-2, 12.5, 35.25, i * 0.5};
            insert.bind(1, r.time.seconds).bind(2, r.ph).bind(3, r.conductivity).run();
            whole.apply({r, {"0", "0"}, 0, 0});
        }
        auto output = db.prepare("INSERT INTO output(text) VALUES (?)");
        for (const auto& text : log) output.bind_blob(1, text).run();
        t.commit();
    }
    const summary::view_request view{summary::view_request::time, static_cast<double>(t0),
                                     static_cast<double>(t0 + 6000), 300};
    auto compare = [&](const sensor_store& state) {
        EXPECT_EQ(state.sensor_output_reply(), whole.sensor_output_reply());
        EXPECT_EQ(state.sensor_output_reply(13), whole.sensor_output_reply(13));
        EXPECT_EQ(state.chart_data_reply().joined(), whole.chart_data_reply().joined());
        EXPECT_EQ(state.chart_view_reply(view), whole.chart_view_reply(view));
    };
    {
        sensor_store state;
        auto history = storage::start_history(state, file());
        EXPECT_EQ(storage::database(file()).query_number("PRAGMA user_version"),
                  storage::schema_version);
        compare(state);
        for (int i = 5000; i < 5100; ++i) {
            const record r{local_time{t0 + i}, 8, 12.5, 35.25, i * 0.5};
            for (auto* s : {&state, &whole}) {
                s->append_log("more \xc3");
                s->apply({r, {"0", "0"}, 0, 0});
            }
        }
        ASSERT_TRUE(history->flush());
        compare(state);
    }
    sensor_store restarted;
    auto history = storage::start_history(restarted, file());
    compare(restarted);
}

// A CSV download that is started and never read holds no snapshot of the file: the writes after
// it can still be checkpointed out of the write-ahead log.
TEST_F(history_test, an_unread_csv_download_lets_the_log_be_checkpointed) {
    log_capture quiet;
    sensor_store state;
    auto history = storage::start_history(state, file());
    auto add = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            state.apply(
                {{local_time{1'709'647'629 + i}, 8.05, 12.3, 35.1, 52.7}, {"0", "0"}, 0, 0});
        }
        ASSERT_TRUE(history->flush());
    };
    add(0, 5000);
    const auto reader = history->open_csv(history->runs().back().id);
    auto rows_in = [](const std::string& part) {
        std::size_t n = 0;
        for (auto at = part.find(",8.05,"); at != std::string::npos;
             at = part.find(",8.05,", at + 1)) {
            ++n;
        }
        return n;
    };
    // The first part, then nothing more is read for a while.
    std::size_t rows = rows_in(reader->next());
    ASSERT_GT(rows, 0u);
    add(5000, 5000);
    storage::database db(file());
    auto checkpoint = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint.step());
    EXPECT_EQ(checkpoint.number(0), 0) << "not held up by a reader";
    EXPECT_EQ(fs::file_size(file().string() + "-wal"), 0u);
    // The download goes on afterwards with the records of its start.
    for (std::string part = reader->next(); !part.empty(); part = reader->next()) {
        rows += rows_in(part);
    }
    EXPECT_EQ(rows, 5000u);
}

namespace {

// A data sentence of 2024-03-05 14:07:00 plus `second` seconds.
std::string sentence_at(int second, const std::string& readings, const std::string& codes = "0,0") {
    return fmt::format("$QEL,00,2024:03:05:14:{:02}:{:02},{},{},0,0,0,0\r\n", 7 + second / 60,
                       second % 60, readings, codes);
}

// A check of pH against `standard` with tolerance 0.05, read as `reading` (none: the latest).
sensor_store::check_request ph_check(double standard, std::optional<double> reading,
                                     std::optional<local_time> time = std::nullopt) {
    sensor_store::check_request c;
    c.standard = standard;
    c.tolerance = 0.05;
    c.reading = reading;
    c.time = time;
    return c;
}

local_time at_second(int second) {
    return local_time{make_local_time({2024, 3, 5, 14, 7, 0})->seconds + second};
}

}  // namespace

// Each record's flags: a bad health code, an alarm limit crossed, the first after a gap, and no
// valid passing check of pH (checked every 30 days by default) before it.
TEST_F(history_test, flags_follow_health_codes_alarms_gaps_and_checks) {
    log_capture quiet;
    sensor_store state;
    auto history = storage::start_history(state, file());
    state.set_alarm_limits("pH", {std::nullopt, 8.3});
    state.add_check(ph_check(7.0, 7.02, at_second(0)));
    drain(state, sentence_at(1, "8.05,12.3,35.1,52.7"));
    drain(state, sentence_at(2, "8.05,12.3,35.1,52.7", "2,0"));
    drain(state, sentence_at(3, "8.40,12.3,35.1,52.7"));
    drain(state, sentence_at(30, "8.05,12.3,35.1,52.7", "0,3"));
    state.add_check(ph_check(4.0, 4.2, at_second(31)));
    drain(state, sentence_at(32, "8.05,12.3,35.1,52.7"));
    const auto id = history->runs().back().id;
    std::vector<std::string> shown;
    for (const unsigned f : history->record_flags(id, 0, 5)) shown.push_back(flags_text(f));
    EXPECT_EQ(shown,
              (std::vector<std::string>{"ok", "health", "alarm", "health|gap", "uncalibrated"}));
    // The CSV says the same in its last column.
    const std::string csv = history->open_csv(id)->next();
    EXPECT_NE(csv.find(",0,Good,0,Good,ok\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",8.40,12.3,35.1,52.7,0,Good,0,Good,alarm\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",uncalibrated\r\n"), std::string::npos);
    // Without pH checked, no record is uncalibrated.
    calibration_due none;
    none.days = {};
    state.set_due(none);
    EXPECT_EQ(flags_text(history->record_flags(id, 4, 5).at(0)), "ok");
    // The statistics without flagged records count the two that are ok.
    summary::view_request request;
    request.axis = summary::view_request::position;
    request.from = 0;
    request.to = 4;
    request.width = 10;
    state.sync();
    const std::string view = state.chart_view_reply(request, true);
    EXPECT_NE(view.find(R"("unflagged": true, "stats": {"pH": {"count": 2, )"), std::string::npos)
        << view;
}

// A run's units are its own: set during it, taken by the next run, kept across a restart with
// its metadata and checks.
TEST_F(history_test, units_metadata_and_checks_are_kept_per_run) {
    log_capture quiet;
    {
        sensor_store state;
        auto history = storage::start_history(state, file());
        run_units kelvin;
        kelvin.of[1] = "K";
        state.set_units(kelvin);
        drain(state, sentence("8.05,12.3,35.1,52.7"));
        state.add_check(ph_check(8.0, std::nullopt));
        run_details first;
        first.name = "First";
        first.latitude = 52.5;
        history->set_details(1, first);
        run_details second;
        second.site = "Jetty";
        history->new_run(std::nullopt, std::nullopt, second);
        run_units siemens = kelvin;
        siemens.of[3] = "S/m";
        state.set_units(siemens);
        ASSERT_TRUE(history->flush());
    }
    sensor_store state;
    auto history = storage::start_history(state, file());
    const auto runs = history->runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].units.of[1], "K");
    EXPECT_EQ(runs[0].units.of[3], "mS/cm");
    EXPECT_EQ(runs[0].details.name, "First");
    EXPECT_EQ(runs[0].details.latitude, 52.5);
    EXPECT_EQ(runs[1].units.of[3], "S/m");
    EXPECT_EQ(runs[1].details.site, "Jetty");
    EXPECT_EQ(state.units().of[3], "S/m");
    EXPECT_EQ(state.details().site, "Jetty");
    ASSERT_EQ(history->checks(1).size(), 1u);
    EXPECT_EQ(history->checks(1)[0].reading, 8.05);
    EXPECT_TRUE(history->checks(2).empty());
    EXPECT_TRUE(state.checks().empty());
    // The header of the first run's CSV names them.
    const std::string csv = history->open_csv(1)->next();
    EXPECT_NE(csv.find("\r\n# name: First\r\n# latitude: 52.5\r\ntime,pH,Temperature (K),"),
              std::string::npos)
        << csv;
    // And its spreadsheet is written, where this build has the writer.
    try {
        const std::string xlsx = history->open_xlsx(1)->next();
        EXPECT_EQ(xlsx.rfind("PK", 0), 0u);
    } catch (const refusal& e) {
        EXPECT_EQ(e.kind(), refusal_kind::unavailable);
    }
}

// A file of layout 4 (the release before) opens with every record and event, and gains the
// units, metadata and checks with the default check period.
TEST_F(history_test, a_layout_4_file_keeps_everything_and_gains_the_lab_tables) {
    log_capture quiet;
    std::string csv_before;
    std::size_t events_before = 0;
    {
        sensor_store state;
        auto history = storage::start_history(state, file());
        for (int i = 0; i < 40; ++i) drain(state, sentence_at(i, "8.05,12.3,35.1,52.7"));
        state.add_note("before");
        history->new_run(std::nullopt, std::nullopt);
        for (int i = 0; i < 20; ++i) drain(state, sentence_at(100 + i, "8.06,12.3,35.1,52.7"));
        ASSERT_TRUE(history->flush());
        events_before = state.events_since(0).next;
        csv_before = history->open_csv(1)->next();
    }
    {
        // As the release before left it.
        storage::database db(file());
        db.exec(
            "ALTER TABLE runs DROP COLUMN units; ALTER TABLE runs DROP COLUMN info; DROP TABLE "
            "calibrations; DROP TABLE calibration_due; PRAGMA user_version = 4");
    }
    sensor_store state;
    auto history = storage::start_history(state, file());
    const auto runs = history->runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].records, 40);
    EXPECT_EQ(runs[1].records, 20);
    EXPECT_EQ(state.record_count(), 20u);
    EXPECT_EQ(state.events_since(0).next, events_before);
    EXPECT_EQ(history->open_csv(1)->next(), csv_before);
    EXPECT_EQ(runs[0].units, run_units{});
    EXPECT_EQ(state.due(), calibration_due{});
    EXPECT_EQ(storage::database(file(), storage::database::access::read_only)
                  .query_number("PRAGMA user_version"),
              storage::schema_version);
}
