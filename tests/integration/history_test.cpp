// The history file under the real service: what was stored survives a kill -9 byte for byte,
// and a service started twice on one file refuses to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "harness.hpp"
#include "storage/sqlite.hpp"

using namespace qel::testing;

namespace {

const char* const data_routes[] = {"/v1.0/getChartData", "/v1.0/getLatestData",
                                   "/v1.0/getSensorOutput"};

// A missing reply becomes a fixed text, so a route that fails on one side only still shows up when
// two results are compared.
std::vector<std::string> data_replies(const service& svc) {
    std::vector<std::string> bodies;
    for (const char* route : data_routes) {
        auto res = svc.get(route);
        bodies.push_back(res ? res->body : "no reply");
    }
    return bodies;
}

// The chart reply's arrays; none before the first record.
nlohmann::json chart_of(const service& svc) {
    // Without records the reply decodes to a plain text, not an object; the empty arrays let
    // callers compare sizes and loop without a special case.
    const auto chart = service::json_text(svc.get("/v1.0/getChartData"));
    return chart.is_object() ? chart
                             : nlohmann::json{{"pH", nlohmann::json::array()},
                                              {"Temperature", nlohmann::json::array()},
                                              {"TimeAxis", nlohmann::json::array()}};
}

int records_of(const service& svc) {
    return service::json(svc.get("/health"))["records"].get<int>();
}

std::string integrity(const service& svc) {
    // Opens the file from the test process while the service is running. SQLite answers "ok" when
    // it finds no damage.
    return qel::storage::database(svc.folder() / "qel-data.sqlite")
        .query_text("PRAGMA integrity_check");
}

}  // namespace

TEST(history_test, every_data_reply_is_the_same_after_a_kill) {
    simulator sim({"--baud", "9600", "--period-ms", "100"});
    // Only what the file kept: the restarted service does not connect by itself.
    service svc(props{{"baud_rate", "9600"}, {"auto_connect", "false"}});
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually([&] { return records_of(svc) >= 20; }, 10s));
    ASSERT_EQ(svc.get("/v1.0/stopScan")->status, 200);
    std::this_thread::sleep_for(3s);  // the last drain, and its write
    const auto before = data_replies(svc);
    // After SIGKILL the service can flush nothing more, so the replies can match `before` only
    // through what had already reached the file. `svc` stays in scope because it owns the folder
    // that `again` runs in.
    svc.proc().kill_now();

    service again(svc.folder());
    EXPECT_EQ(data_replies(again), before);
    EXPECT_EQ(service::json(again.get("/health"))["storage"]["writing"], true);
    EXPECT_EQ(integrity(again), "ok");
}

// Twenty kills in all, in four series of five that run side by side, each at its own moments.
class history_kill_test : public ::testing::TestWithParam<int> {};

TEST_P(history_kill_test, kills_during_a_fast_stream_lose_nothing_older_than_the_last_drain) {
    // This object is kept after its child is killed, since its destructor removes the folder that
    // the later services run in.
    auto svc = std::make_unique<service>(props{{"baud_rate", "9600"}});
    const auto folder = svc->folder();
    std::unique_ptr<service> current;
    // A fixed seed for each series, 7 to 10, makes the delays repeatable while the series still
    // kill at different moments.
    std::mt19937 random(static_cast<unsigned>(7 + GetParam()));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // A quiet sensor each round, so that the connect is quick; then a stream of sentences.
        simulator sim({"--baud", "9600", "--period-ms", "20"});
        service& s = current ? *current : *svc;
        ASSERT_EQ(s.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
        ASSERT_EQ(s.get("/v1.0/startScan")->status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 1500));
        // Whatever the service shows here must be in the file by the time of the kill, at least
        // 2300 ms later.
        const auto chart = chart_of(s);
        // One drain and its write later, at any moment of the next.
        std::this_thread::sleep_for(std::chrono::milliseconds(2300 + random() % 1000));
        s.proc().kill_now();

        // The new service starts before the assignment destroys the old object. That works because
        // kill_now has waited for the old child's exit, which frees its port and data file.
        current = std::make_unique<service>(folder);
        EXPECT_EQ(integrity(*current), "ok");
        const auto after = chart_of(*current);
        // The restarted chart may be longer, with records written after the snapshot, but the
        // snapshot must be its beginning. The size check comes first, so that a short pH array
        // fails here and not inside the loop.
        ASSERT_GE(after["pH"].size(), chart["pH"].size());
        for (const char* series : {"pH", "Temperature", "TimeAxis"}) {
            for (std::size_t i = 0; i < chart[series].size(); ++i) {
                ASSERT_EQ(after[series][i], chart[series][i]) << series << " " << i;
            }
        }
    }
    ASSERT_EQ(current->get("/v1.0/stopScan")->status, 500);  // not connected after the restart
}

INSTANTIATE_TEST_SUITE_P(series, history_kill_test, ::testing::Range(0, 4));

// A write that was answered is in the file: a kill right after each reply loses none of them.
TEST(history_test, every_answered_note_and_limit_survives_a_kill_right_after_its_reply) {
    service first;  // owns the folder to the end
    std::unique_ptr<service> again;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        service* svc = again ? again.get() : &first;
        const std::string note = "note " + std::to_string(round);
        const std::string low = std::to_string(7 + round);
        ASSERT_EQ(svc->post("/v1.1/addNote?text=note%20" + std::to_string(round), nullptr)->status,
                  200);
        ASSERT_EQ(svc->post("/v1.1/setAlarmLimits?quantity=pH&low=" + low, nullptr)->status, 200);
        svc->proc().kill_now();
        again = std::make_unique<service>(first.folder());
        // Each round's note, then its limits' event.
        const auto events = service::json(again->get("/v1.1/getEvents"))["events"];
        ASSERT_EQ(events.size(), static_cast<std::size_t>(2 * (round + 1)));
        EXPECT_EQ(events[events.size() - 2]["text"], note);
        EXPECT_EQ(events.back()["text"], "Alarm limits of pH: low " + low);
        EXPECT_EQ(service::json(again->get("/v1.1/getAlarmLimits"))["pH"]["low"], 7 + round);
    }
}

TEST(history_test, a_second_service_on_the_same_file_refuses_to_start) {
    service first;
    // The second service gets its own folder and its own free port, so the clash can come only
    // from the shared data file.
    auto props_second = props{{"data_file", (first.folder() / "qel-data.sqlite").string()}};
    service second(props_second, {"-nobrowser"}, false);
    // wait_exit also gives the console readers time to finish, so the message can be looked up
    // below without a wait of its own.
    const auto status = second.proc().wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(console_has(second.proc(), "another QEL Sensors service is using"));
    EXPECT_EQ(first.get("/health")->status, 200);
}

TEST(history_test, an_empty_data_file_setting_keeps_the_history_in_memory_only) {
    service svc(props{{"data_file", ""}});
    EXPECT_TRUE(service::json(svc.get("/health"))["storage"].is_null());
    for (const auto& entry : std::filesystem::directory_iterator(svc.folder())) {
        // A search and not an equality test, so that SQLite's side files, such as
        // qel-data.sqlite-wal, would be found too.
        EXPECT_EQ(entry.path().filename().string().find("qel-data"), std::string::npos);
    }
}

TEST(history_test, a_new_run_starts_afresh_and_earlier_runs_stay_to_download_or_delete) {
    simulator sim({"--baud", "9600", "--period-ms", "100"});
    auto svc = std::make_unique<service>(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc->post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    ASSERT_EQ(svc->get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually([&] { return records_of(*svc) >= 5; }, 10s));
    ASSERT_EQ(svc->get("/v1.0/stopScan")->status, 200);
    std::this_thread::sleep_for(2500ms);
    const int stored = records_of(*svc);
    const std::string output = svc->get("/v1.0/getSensorOutput")->body;

    // The current run downloads whole, with the page's own columns first.
    auto csv = svc->get("/v1.1/getRunCsv?id=1");
    ASSERT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->body.rfind("# QEL Sensors run 1, from ", 0), 0u) << csv->body.substr(0, 200);
    EXPECT_EQ(csv->get_header_value("Content-Disposition"),
              "attachment; filename=\"qel-run-1.csv\"");
    // With the run's units, and the quality flags last: no check of pH yet, which is checked.
    EXPECT_NE(csv->body.find("\r\ntime,pH,Temperature (°C),Salinity (PSU),Conductivity (mS/cm),"
                             "Transducer Health Code,Transducer Health,Sensor Diagnostics "
                             "Code,Sensor Diagnostics,Flags\r\n"),
              std::string::npos);
    EXPECT_EQ(static_cast<int>(std::count(csv->body.begin(), csv->body.end(), '\n')), stored + 2);
    EXPECT_NE(csv->body.find(",8.00,12.0,35.1,52.7,0,Good,0,Good,uncalibrated\r\n"),
              std::string::npos);

    auto started = svc->post("/v1.1/newRun", nullptr);
    ASSERT_EQ(started->status, 200) << started->body;
    EXPECT_EQ(service::json(started)["id"], 2);
    EXPECT_EQ(svc->get("/v1.0/getChartData")->body, R"("\"No Data Reported\"")");
    EXPECT_EQ(svc->get("/latest/getLatestData")->body, R"("\"No Data Reported\"")");
    EXPECT_EQ(svc->get("/v1.0/getSensorOutput")->body, output);
    auto runs = service::json(svc->get("/v1.1/getRuns"));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["records"], stored);
    EXPECT_EQ(runs[0]["serial_number"], "12345");
    EXPECT_EQ(runs[0]["firmware"], "1.2.3");
    EXPECT_EQ(runs[0]["current"], false);
    EXPECT_EQ(runs[1]["current"], true);

    // A restart keeps the new run current and the old one listed.
    const auto folder = svc->folder();
    svc->proc().kill_now();
    service again(folder);
    EXPECT_EQ(again.get("/v1.0/getChartData")->body, R"("\"No Data Reported\"")");
    EXPECT_EQ(service::json(again.get("/latest/getRuns")).size(), 2u);

    struct {
        std::string path;
        int status;
    } cases[] = {
        {"/v1.1/deleteRun?id=2", 409},  // the current run
        {"/v1.1/deleteRun?id=1", 200},
        {"/v1.1/deleteRun?id=1", 404},
        {"/v1.1/deleteRun", 422},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(again.post(k.path, nullptr)->status, k.status);
    }
    EXPECT_EQ(again.get("/v1.1/getRunCsv?id=1")->status, 404);
    EXPECT_EQ(service::json(again.get("/v1.1/getRuns")).size(), 1u);
    EXPECT_EQ(again.get("/v1.0/getRuns")->status, 404);  // 1.0 stays as it was
}

TEST(history_test, runs_need_the_history_file) {
    service svc(props{{"data_file", ""}});
    EXPECT_EQ(svc.get("/v1.1/getRuns")->status, 409);
    EXPECT_EQ(svc.post("/v1.1/newRun", nullptr)->status, 409);
    // Without a file the run routes answer 409, yet the latest data is still served, alike under
    // both versions.
    EXPECT_EQ(svc.get("/v1.1/getLatestData")->body, svc.get("/v1.0/getLatestData")->body);
}
