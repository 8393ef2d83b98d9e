// Recording while nobody watches, with the real service and the simulated sensor: a restart and a
// replugged sensor are recorded again without a request, the alarms are judged by the service,
// and what the service says of the sensor is what the sensor said.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "harness.hpp"

using namespace qel::testing;
namespace fs = std::filesystem;

namespace {

// The `--link` name stays the same when one simulator is replaced by another, so the service can
// find the sensor again under it. A period of 200 ms gives about five records a second while
// scanning. Whatever is in `more` goes after these defaults.
std::vector<std::string> sim_args(const std::string& link, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--baud", "9600", "--period-ms", "200", "--link", link};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Tests that restart or replug compare this with an earlier reading, not with zero, because a
// service started on a used folder may already count what was stored there.
std::size_t records(const service& svc) {
    return service::json(svc.get("/health"))["records"].get<std::size_t>();
}

// Keeps the order in which the service lists the events, which the test with the silent sensor
// relies on when it indexes the result.
std::vector<std::string> event_texts(const service& svc) {
    std::vector<std::string> texts;
    const auto page = service::json(svc.get("/v1.1/getEvents"));
    for (const auto& e : page["events"]) texts.push_back(e["text"]);
    return texts;
}

// Matches the whole text of an event; for a text whose ending the test cannot know, use
// `has_event_starting`.
bool has_event(const service& svc, const std::string& text) {
    const auto texts = event_texts(svc);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool has_event_starting(const service& svc, const std::string& start) {
    const auto texts = event_texts(svc);
    // `rfind` with position 0 can match only at the very beginning, so this is a prefix test.
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.rfind(start, 0) == 0; });
}

std::size_t starts_heard(const simulator& sim) {
    const auto heard = sim.received_texts();
    // The literal ends in a backslash and the letter r, not in a carriage return: the received
    // texts are compared in their printable form. The count belongs to one simulator, so a newly
    // made one begins again at zero.
    return static_cast<std::size_t>(std::count(heard.begin(), heard.end(), "start\\r"));
}

// Every call is a new request, so two calls within one check may see two different moments.
nlohmann::json sensor_state(const service& svc) {
    return service::json(svc.get("/v1.1/getSensorState"));
}

// Quantity and kind must match in the same entry, since one quantity can have both a high and a
// low alarm. An acknowledged alarm still counts as active here as long as the service lists it.
bool alarm_active(const service& svc, const std::string& quantity, const std::string& kind) {
    const auto alarms = service::json(svc.get("/v1.1/getAlarms"));
    for (const auto& a : alarms["alarms"]) {
        if (a["quantity"] == quantity && a["kind"] == kind) return true;
    }
    return false;
}

// A connected, scanning service on the simulator's stable link name.
void connect_and_scan(const service& svc, const std::string& link) {
    // The ASSERT macros return from the function they stand in, which is why this helper is void.
    // A failure here ends the helper and marks the test failed, but does not itself return from
    // the calling test.
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", link}})->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually([&] { return records(svc) >= 3; }, 10s));
}

}  // namespace

TEST(unattended_test, a_killed_service_records_again_by_itself_and_resumes_a_scan_the_sensor_lost) {
    // `first` stays in scope after its process is killed, because its folder carries the settings,
    // the data and the link name to each later service.
    service first(props{{"baud_rate", "9600"}});
    const std::string link = (first.folder() / "sensor").string();
    // An optional lets the test end the simulator and start another under the same link while the
    // rest of the test stays in place.
    std::optional<simulator> sim(std::in_place, sim_args(link));
    connect_and_scan(first, link);
    std::this_thread::sleep_for(1s);  // a round of the history writer: the run holds records
    // No orderly stop takes place, so the next service has only what was already on disk to tell
    // it that a scan was being recorded.
    first.proc().kill_now();

    {
        SCOPED_TRACE("the sensor scans on: recorded again, no second start");
        service again(first.folder());
        const std::size_t at_start = records(again);
        ASSERT_TRUE(eventually([&] { return records(again) > at_start + 2; }, 10s));
        // The one start is that of `connect_and_scan`; a second would mean the service restarted a
        // scan that was still running.
        EXPECT_EQ(starts_heard(*sim), 1u);
        EXPECT_TRUE(has_event(again, "Service started"));
        EXPECT_TRUE(has_event(again, "Connected to " + link + " by the service at start"));
        EXPECT_EQ(sensor_state(again)["scan"]["state"], "scanning");
        again.proc().kill_now();
    }
    {
        SCOPED_TRACE("the sensor restarted idle: the scan is started again");
        sim.reset();
        sim.emplace(sim_args(link));
        service again(first.folder());
        const std::size_t at_start = records(again);
        ASSERT_TRUE(eventually([&] { return records(again) > at_start + 2; }, 10s));
        // This simulator was made after the kill and no request to start was sent, so the one
        // start it heard came from the service itself.
        EXPECT_EQ(starts_heard(*sim), 1u);
        EXPECT_TRUE(has_event(again, "Scan started (resumed by the service)"));
        again.proc().kill_now();
    }
    {
        SCOPED_TRACE("auto_connect=false waits for a person");
        sim.reset();
        sim.emplace(sim_args(link));
        // The leading newline keeps the setting on a line of its own even if the file does not end
        // in one. The temporary stream is closed at the end of this statement, so the text is
        // written before the next service reads the file.
        std::ofstream(first.folder() / "qel.properties", std::ios::app) << "\nauto_connect=false\n";
        service again(first.folder());
        const auto heard = sim->received_texts().size();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(sim->received_texts().size(), heard);
        EXPECT_FALSE(sensor_state(again)["link"]["open"].get<bool>());
    }
}

TEST(unattended_test,
     a_sensor_plugged_back_under_its_name_is_recorded_again_and_the_gap_explained) {
    service svc(props{{"baud_rate", "9600"}});
    const std::string link = (svc.folder() / "sensor").string();
    std::optional<simulator> sim(std::in_place, sim_args(link));
    connect_and_scan(svc, link);
    // The simulator's pH runs from 8.00 to 8.49, so a high limit of 1 is crossed by any record.
    ASSERT_EQ(svc.post("/v1.1/setAlarmLimits?quantity=pH&high=1", nullptr)->status, 200);
    ASSERT_TRUE(eventually([&] { return alarm_active(svc, "pH", "high"); }, 5s));

    sim.reset();  // unplugged: the link name goes with it
    ASSERT_TRUE(eventually([&] { return sensor_state(svc)["link"]["lost"].get<bool>(); }, 10s));
    EXPECT_TRUE(alarm_active(svc, "sensor", "link_lost"));
    EXPECT_TRUE(alarm_active(svc, "pH", "high")) << "an alarm holds while the link is lost";
    EXPECT_TRUE(has_event(svc, "The link to " + link + " was lost"));

    sim.emplace(sim_args(link));  // plugged back: a fresh, idle sensor under the same name
    const std::size_t before = records(svc);
    // The new sensor is idle, so a growing count proves both the reconnect and the resumed scan.
    // That is why the checks after it need no waiting of their own.
    ASSERT_TRUE(eventually([&] { return records(svc) > before; }, 10s));
    EXPECT_FALSE(alarm_active(svc, "sensor", "link_lost"));
    EXPECT_TRUE(has_event_starting(svc, "Reconnected to " + link + " by the service after "));
    EXPECT_TRUE(has_event(svc, "Scan started (resumed by the service)"));
}

TEST(unattended_test, alarms_are_raised_once_per_crossing_with_no_browser_and_acknowledged) {
    simulator sim({"--baud", "9600", "--period-ms", "100"});
    service svc(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    // Counts over the whole event list, not per round, so the expected number equals the round: 1,
    // then 2.
    auto crossings = [&] {
        const auto texts = event_texts(svc);
        return std::count_if(texts.begin(), texts.end(),
                             [](const std::string& t) { return t.rfind("pH above 1: ", 0) == 0; });
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(svc.post("/v1.1/setAlarmLimits?quantity=pH&high=1", nullptr)->status, 200);
        ASSERT_TRUE(eventually([&] { return alarm_active(svc, "pH", "high"); }, 5s));
        const std::size_t at = records(svc);
        // Five more records above the limit give a service that raised an event per record time to
        // show it.
        ASSERT_TRUE(eventually([&] { return records(svc) >= at + 5; }, 5s));
        EXPECT_EQ(crossings(), round) << "raised once, not once per record";
        ASSERT_EQ(svc.post("/v1.1/setAlarmLimits?quantity=pH&high=100", nullptr)->status, 200);
        // The alarm must have ended before the next round sets the limit to 1 again; otherwise it
        // would simply stay active and there would be no second crossing to count.
        ASSERT_TRUE(eventually([&] { return !alarm_active(svc, "pH", "high"); }, 5s));
    }
    ASSERT_EQ(svc.post("/v1.1/setAlarmLimits?quantity=pH&low=100", nullptr)->status, 200);
    ASSERT_TRUE(eventually([&] { return alarm_active(svc, "pH", "low"); }, 5s));
    const auto health = service::json(svc.get("/health"));
    EXPECT_EQ(health["alarms"][0]["kind"], "low") << health.dump();
    // The high alarm ended in the last round, so there is nothing of that kind to acknowledge,
    // although a low alarm for the same quantity is active.
    EXPECT_EQ(svc.post("/v1.1/acknowledgeAlarm?quantity=pH&kind=high", nullptr)->status, 404);
    const auto acked =
        service::json(svc.post("/v1.1/acknowledgeAlarm?quantity=pH&kind=low", nullptr));
    EXPECT_TRUE(acked["alarms"][0]["acknowledged"].get<bool>());
    EXPECT_TRUE(has_event(svc, "Alarm acknowledged: pH low"));
}

TEST(unattended_test, the_scan_state_is_what_the_sensor_said_and_when) {
    simulator sim({"--baud", "9600", "--period-ms", "200"});
    service svc(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    auto scan = [&] { return sensor_state(svc)["scan"]; };
    EXPECT_EQ(scan()["state"], "idle") << "from the version report of the connect";
    EXPECT_EQ(scan()["source"], "report");

    ASSERT_EQ(svc.post("/v1.1/setInterval?interval=600", nullptr)->status, 200);
    EXPECT_EQ(sensor_state(svc)["interval"], 600);
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually([&] { return scan()["source"] == "answer"; }, 5s));
    EXPECT_EQ(scan()["state"], "scanning");
    ASSERT_EQ(svc.get("/v1.0/stopScan")->status, 200);
    EXPECT_EQ(scan()["state"], "idle") << "the command, before any answer";
    // Waits on the source and not on the state: the state is idle from the command already, and
    // only the source tells that the sensor has confirmed it.
    ASSERT_TRUE(eventually([&] { return scan()["source"] == "answer"; }, 5s));
    EXPECT_EQ(scan()["state"], "idle");
    EXPECT_FALSE(scan()["learnt"].is_null());
    // The two sides come from separate requests, so this comparison needs the settled state
    // reached above.
    EXPECT_EQ(service::json(svc.get("/health"))["scan"], scan());
}

TEST(unattended_test, a_port_where_nothing_answers_is_never_called_connected) {
    simulator sim({"--baud", "9600", "--silent"});
    service svc(props{{"baud_rate", "9600"}});
    // The answer "1" tells only that the port was opened; whether a sensor is there is told by
    // `answered` in the link state.
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    const auto texts = event_texts(svc);
    // The exact count shows that no event claims a connection, and it guards the two indexes
    // below. The events come oldest first.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Port " + sim.port() + " opened at 9600 baud, no answer yet");
    EXPECT_EQ(texts[1], "Scan started (no answer from the sensor since the connect)");
    EXPECT_FALSE(sensor_state(svc)["link"]["answered"].get<bool>());
    EXPECT_EQ(svc.post("/v1.1/disconnect", nullptr)->status, 200);
    EXPECT_FALSE(sensor_state(svc)["link"]["open"].get<bool>());
    EXPECT_EQ(svc.post("/v1.1/disconnect", nullptr)->status, 409);
    EXPECT_TRUE(has_event(svc, "Disconnected from " + sim.port()));
}

TEST(unattended_test, settings_the_sensor_did_not_take_are_reported_as_failed) {
    simulator sim({"--baud", "9600", "--refuse-settings"});
    service svc(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"/v1.1/setClock?date=2026-12-14&time=20:31", "Invalid date"},
        {"/v1.1/setInterval?interval=5", "Invalid interval"},
    };
    // The sensor's own words must reach both the error of the request and the event list, so each
    // case names the refusal expected for its setting.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto res = svc.post(c.request, nullptr);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(service::json(res)["error"], "the sensor did not take it: " + c.answer);
        EXPECT_TRUE(has_event(svc, "The sensor did not take the setting: " + c.answer));
    }
}

TEST(unattended_test, the_clock_is_set_from_the_computers_clock_at_the_minute) {
    simulator sim({"--baud", "9600", "--clock-unset"});
    service svc(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    EXPECT_TRUE(has_event_starting(svc, "Clock was unset: set to "));
    const auto res = svc.post("/v1.1/setClock", nullptr);
    ASSERT_EQ(res->status, 200);
    const std::string at = service::json(res)["at"];
    // Positions 11, 14 and 17 of the timestamp begin the hour, minute and second. The request is
    // answered with the full minute at which the clock will be set, hence "00".
    EXPECT_EQ(at.substr(17), "00");
    EXPECT_EQ(sensor_state(svc)["exact_clock_at"], at);
    // The next full minute can be almost 60 seconds away; the rest is margin. The field turns null
    // once the setting is done.
    ASSERT_TRUE(eventually([&] { return sensor_state(svc)["exact_clock_at"].is_null(); }, 70s));
    EXPECT_TRUE(has_event(svc, "Clock set to " + at.substr(0, 16) + " " +
                                   sensor_state(svc)["clock"]["zone"].get<std::string>() +
                                   " exactly, from the computer's clock"));
    // The fresh report asked for afterwards shows the sensor's clock on the computer's second.
    std::string report_at;
    ASSERT_TRUE(eventually(
        [&] {
            const auto state = sensor_state(svc);
            // Timestamps of fixed width with the largest unit first sort as text in order of time.
            // A report from 20:30:05 is thus passed over when `at` is 20:31:00, since it would
            // still show the clock before the setting.
            if (state["report_at"].is_null() || state["report_at"] < at) return false;
            report_at = state["report_at"];
            return true;
        },
        5s));
    const auto version = service::json(svc.get("/v1.0/getSensorVersion"));
    const std::string sensor_time = version["System Time"];
    // Against the computer's clock when the report came, not when this test got round to
    // asking: a busy machine may take seconds between the two.
    const std::string computer_time = report_at;
    // Seconds since midnight, from fixed positions: "20:31:02" gives 72000 + 1860 + 2 = 73862.
    const auto seconds = [](const std::string& hh_mm_ss) {
        return std::stoi(hh_mm_ss.substr(0, 2)) * 3600 + std::stoi(hh_mm_ss.substr(3, 2)) * 60 +
               std::stoi(hh_mm_ss.substr(6, 2));
    };
    EXPECT_LE(std::abs(seconds(computer_time.substr(11)) - seconds(sensor_time)), 3)
        << sensor_time << " vs " << computer_time;
}
