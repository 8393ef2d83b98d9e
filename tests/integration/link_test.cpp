// The service against the simulated sensor over a real pty, through the HTTP API.
#include <gtest/gtest.h>

#include <ctime>

#include "harness.hpp"

using namespace qel::testing;

namespace {

// Each test starts the service, usually with a simulated sensor on a port of its own, drives it by
// HTTP requests and compares what comes back with what the simulator heard and what the service
// printed. Tests that need an open link use a fixture that connects in its constructor; those
// about rate detection, silence or a missing link build the parts themselves. Because one
// simulator hears everything from the connect onwards, tests count its lines before acting and
// look only at what follows. Effects that arrive later are polled with a time limit, while the
// absence of an effect is checked at once or after a fixed sleep.
std::size_t count_of(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// The reply is a JSON string, and the return converts it to std::string, so a reply of another
// JSON type would throw here instead of comparing unequal.
std::string output_of(const service& svc) {
    return service::json(svc.get("/v1.0/getSensorOutput"));
}

// A service with a fixed rate, connected to a simulator at that rate.
struct connected {
    // The order of these two members matters: the simulator is built first because the constructor
    // body needs its port name, and destroyed last, so the service is gone before the port it has
    // open.
    simulator sim;
    service svc;
    explicit connected(std::vector<std::string> sim_args = {})
        : sim(with_baud(std::move(sim_args))), svc(props{{"baud_rate", "9600"}}) {
        auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
        // gtest's fatal ASSERT macros return from the enclosing function and cannot be used in a
        // constructor, so a failed connect is recorded here and the test body still runs.
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "1");
    }
    // Puts the rate in front of the test's own arguments. It is the rate given to the service as
    // baud_rate, so both ends agree without a detection pass.
    static std::vector<std::string> with_baud(std::vector<std::string> args) {
        args.insert(args.begin(), {"--baud", "9600"});
        return args;
    }
};

}  // namespace

TEST(link_test, first_connect_detects_the_rate_and_asks_for_the_version_twice) {
    simulator sim({"--baud", "9600"});
    // Without a baud_rate property the service has to find the rate itself, which is why a probe
    // line comes ahead of the version requests below.
    service svc;
    auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "1");
    EXPECT_EQ(service::json(svc.get("/v1.0/getComPort")), sim.port());
    EXPECT_EQ(service::json(svc.get("/health"))["baud_rate"], 9600);
    // The fast pass: the probe is heard at the second rate; then the two version requests.
    EXPECT_EQ(sim.received_texts(),
              (std::vector<std::string>{"#700\\r", "version\\r", "version\\r"}));
    EXPECT_TRUE(console_shows(svc.proc(), "Connecting to Serial Port: " + sim.port()));
    EXPECT_TRUE(svc.proc().wait_for_out(
        [](const std::string& l) { return l.find("****************") != l.npos; }, 1s));
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The rest of the output is left open.
    EXPECT_EQ(output_of(svc).rfind("Connected!", 0), 0u);

    // The connect reply does not wait for the version to be stored, so the route is polled until
    // its object has content, and only then is it read for the checks.
    ASSERT_TRUE(
        eventually([&] { return !service::json(svc.get("/v1.0/getSensorVersion")).empty(); }, 5s));
    const auto version = service::json(svc.get("/v1.0/getSensorVersion"));
    EXPECT_EQ(version["Serial Number"], "12345");
    EXPECT_TRUE(version.contains("System Time"));
    EXPECT_FALSE(version.contains("Current Status"));
    EXPECT_EQ(service::json(svc.get("/health"))["status"], "pass");
}

TEST(link_test, a_sensor_heard_only_by_the_slow_pass_is_found) {
    simulator sim({"--baud", "115200", "--slow-only"});
    // Again no fixed rate. The 115200 reported by /health is the simulator's own rate, so it can
    // only match if detection got as far as hearing it.
    service svc;
    auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "1");
    EXPECT_EQ(service::json(svc.get("/health"))["baud_rate"], 115200);
}

TEST(link_test, nothing_answering_gives_the_fallback_rate) {
    simulator sim({"--baud", "9600", "--silent"});
    service svc;
    auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
    ASSERT_TRUE(res);
    // A connect succeeds even when no rate was answered. The 57600 below differs from the
    // simulator's 9600, so it cannot have come from the sensor.
    EXPECT_EQ(res->body, "1");
    EXPECT_EQ(service::json(svc.get("/health"))["baud_rate"], 57600);
}

TEST(link_test, an_unset_clock_is_set_and_the_second_version_is_not_sent) {
    simulator sim({"--baud", "9600", "--clock-unset"});
    service svc(props{{"baud_rate", "9600"}});
    // Taken before the connect, so that the date and hour the service sends can be compared with
    // the computer's clock at nearly the same moment.
    const std::time_t before = std::time(nullptr);
    auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "1");
    const auto texts = sim.received_texts();
    // The size is asserted first because the indexing below would run past the end of a shorter
    // list. The four lines are the version request, the time command, the date and the time of
    // day.
    ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "version\\r");
    EXPECT_EQ(texts[1], "time\\r");
    std::tm tm{};
    localtime_r(&before, &tm);
    char date[16], minute[8];
    std::strftime(date, sizeof date, "%m/%d/%Y", &tm);
    std::strftime(minute, sizeof minute, "%H:%M", &tm);
    EXPECT_EQ(texts[2], std::string(date) + "\\r");
    // A received text shows the carriage return as two characters, a backslash and an r, so
    // "14:07" arrives with length 5 + 2 = 7. Only the hour is compared next, since the minute may
    // turn between taking the time and sending it.
    EXPECT_EQ(texts[3].size(), 7u);
    EXPECT_EQ(texts[3].substr(0, 2), std::string(minute).substr(0, 2));
    EXPECT_TRUE(svc.proc().wait_for_out(
        [](const std::string& l) { return l == "Setting Clock.... Please wait"; }, 1s));
    // A second version request would come after the clock lines, so the test gives it three
    // seconds to show up before counting again. The count must still be 4.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sim.received_texts().size(), 4u);
    EXPECT_TRUE(service::json(svc.get("/v1.0/getSensorVersion")).empty());
}

TEST(link_test, settings_are_sent_line_by_line_with_their_pauses) {
    connected c;
    // The fixture's connect has already sent lines, so the settings are found from this index on.
    const std::size_t before = c.sim.received().size();
    // The values are rewritten for the sensor: interval 5 is padded to 005, and 2024-03-05 becomes
    // 03/05/2024. Each value follows its command on a line of its own, which makes five lines in
    // all.
    auto res = c.svc.post("/v1.0/saveSettings",
                          {{"interval", "5"}, {"date", "2024-03-05"}, {"time", "14:07"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "\"Saved!\"");
    ASSERT_TRUE(c.sim.wait_received(before + 5, 2s));
    const auto lines = c.sim.received();
    std::vector<std::string> sent;
    for (std::size_t i = before; i < lines.size(); ++i) sent.push_back(lines[i].text);
    EXPECT_EQ(sent, (std::vector<std::string>{"interval\\r", "005\\r", "time\\r", "03/05/2024\\r",
                                              "14:07\\r"}));
    // Five lines have four gaps. Starting at before + 1 keeps the first comparison inside the
    // settings, between the interval command and its value, and leaves out the time since the
    // connect. Each gap must be at least 400 ms.
    for (std::size_t i = before + 1; i < before + 5; ++i) {
        EXPECT_GE(lines[i].ms - lines[i - 1].ms, 400) << i;
    }
    EXPECT_TRUE(console_shows(c.svc.proc(), "Setting interval to 005"));
    EXPECT_TRUE(console_shows(c.svc.proc(), "Setting Date/Time to 03/05/2024 14:07"));
}

TEST(link_test, settings_that_would_inject_a_command_are_refused_before_anything_is_sent) {
    connected c;
    // A baseline for the whole loop: none of the four bodies may add a line. The first three hide
    // a line break in a value, a carriage return, a line feed and the separator U+2028. Sent as it
    // stands, "5\rstart" would end the interval line early and leave "start" as a command.
    const std::size_t before = c.sim.received().size();
    for (const auto& body :
         {nlohmann::json{{"interval", "5\rstart"}, {"date", "2024-03-05"}, {"time", "14:07"}},
          nlohmann::json{{"interval", "5"}, {"date", "2024-03-05\n"}, {"time", "14:07"}},
          nlohmann::json{{"interval", "5"}, {"date", "2024-03-05"}, {"time", "14:07\u2028reboot"}},
          // Applied whole or not at all: the interval is not sent before a bad date.
          nlohmann::json{{"interval", "5"}, {"date", "05.03.2024"}, {"time", "14:07"}}}) {
        SCOPED_TRACE(body.dump());
        auto res = c.svc.post("/v1.0/saveSettings", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 422);
    }
    // A line sent by mistake would reach the simulator only after the reply, so an immediate count
    // could pass wrongly. The sleep gives it time to arrive.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(c.sim.received().size(), before);
    EXPECT_FALSE(console_has(c.svc.proc(), "Setting interval"));
}

TEST(link_test, command_routes_send_their_lines_and_console_lines) {
    connected c;
    // An empty console text means that no console line is checked for that route. /startScan and
    // /startFScan send the same line to the sensor and differ here only in what is printed.
    struct {
        std::string route, line, console;
    } cases[] = {
        {"/startScan", "start\\r", ""},
        {"/stopScan", "stop\\r", "Stopping Scan!"},
        {"/startFScan", "start\\r", "Starting Freshwater Scan!"},
        {"/stopScan", "stop\\r", "Stopping Scan!"},
        {"/abradeSensor", "abrade\\r", "Abrade message sent to Sensor!"},
        {"/rebootSensor", "reboot\\r", "Reboot message sent to Sensor!"},
        {"/shutdownScan", "shutdown\\r", "Shutting Down Sensor!"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.route);
        // Counted anew for each route, so that the wait below is met by this route's line and not
        // by one left from the route before. After that wait the newest line is the one to
        // compare.
        const std::size_t before = c.sim.received().size();
        auto res = c.svc.get("/latest" + k.route);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "null");
        ASSERT_TRUE(c.sim.wait_received(before + 1, 2s));
        EXPECT_EQ(c.sim.received().back().text, k.line);
        if (!k.console.empty()) {
            EXPECT_TRUE(console_shows(c.svc.proc(), k.console));
        }
    }
}

TEST(link_test, a_scan_fills_the_series_and_the_latest_data) {
    connected c({"--period-ms", "300", "--health", "1"});
    ASSERT_EQ(c.svc.get("/v1.0/startScan")->status, 200);
    // Three records are needed before the series can be compared. The scan keeps running during
    // the requests that follow, so the size check is a lower bound and not an exact count.
    ASSERT_TRUE(
        eventually([&] { return service::json(c.svc.get("/health"))["records"] >= 3; }, 10s));
    const auto latest = service::json_text(c.svc.get("/v1.0/getLatestData"));
    EXPECT_EQ(latest["Transducer Health"], "Requires Abrasion Soon");
    EXPECT_EQ(latest["Transducer Status"], 1);
    EXPECT_EQ(latest["Salinity"], 35.1);
    const auto chart = service::json_text(c.svc.get("/v1.0/getChartData"));
    EXPECT_GE(chart["pH"].size(), 3u);
    EXPECT_EQ(chart["pH"][0], 8.0);
    EXPECT_EQ(chart["pH"].size(), chart["TimeAxis"].size());
    // since=1 leaves out the first record, so element 0 of this reply must equal element 1 of the
    // full series. Later records do not disturb this, because new values are added at the end.
    const auto tail = service::json_text(c.svc.get("/v1.0/getChartData?since=1"));
    EXPECT_EQ(tail["pH"][0], chart["pH"][1]);
    EXPECT_EQ(service::json(c.svc.get("/health"))["status"], "warn");  // health code 1
}

TEST(link_test, the_listing_and_one_file_are_read_from_the_sensor_output) {
    connected c;
    // The query holds a listing entry, name and size, with %20 for each space. The service takes
    // the number 07 out of the name and sends that to the sensor, as the checks on the received
    // lines show.
    auto res = c.svc.get("/v1.0/getDataFile?f=DATA07.CSV%20%20256");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto lines = service::json(res);
    ASSERT_TRUE(lines.is_array()) << res->body;
    // The sensor's lines keep their carriage return in the JSON array, so the expected text has to
    // end in one too.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "File 07 DATA07.CSV\r"), lines.end())
        << res->body;
    const auto texts = c.sim.received_texts();
    EXPECT_EQ(count_of(texts, "results\\r"), 1u);
    EXPECT_EQ(count_of(texts, "07\\r"), 1u);
    EXPECT_TRUE(console_shows(c.svc.proc(), "Downloading Data File DATA07.CSV [07]"));
    const auto files = service::json(c.svc.get("/v1.0/getDataFiles"));
    EXPECT_EQ(files, (nlohmann::json{"DATA01.CSV   512", "DATA02.CSV  1024", "DATA07.CSV   256"}));
}

TEST(link_test, without_a_link_operations_fail_with_500) {
    service svc;
    for (const char* path :
         {"/v1.0/startScan", "/v1.0/startFScan", "/v1.0/stopScan", "/v1.0/shutdownScan",
          "/v1.0/abradeSensor", "/v1.0/rebootSensor", "/v1.0/getDataFile?f=DATA07.CSV"}) {
        SCOPED_TRACE(path);
        auto res = svc.get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
    }
    // A name without a file number ends in the same 500 as a well-formed one.
    EXPECT_EQ(svc.get("/v1.0/getDataFile?f=DATA.CSV")->status, 500);
    // The short forms "2024-3-5" and "1" are accepted, so this is no 422: the request gets as far
    // as announcing the interval and then fails for want of a link. The date and time are
    // therefore not announced.
    auto settings =
        svc.post("/v1.0/saveSettings", {{"interval", "5"}, {"date", "2024-3-5"}, {"time", "1"}});
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 500);
    EXPECT_TRUE(console_shows(svc.proc(), "Setting interval to 005"));
    EXPECT_FALSE(console_has(svc.proc(), "Setting Date/Time"));
    // A date the sensor's form cannot be built from is refused before anything is sent.
    EXPECT_EQ(svc.post("/v1.0/saveSettings", {{"interval", "7"}, {"date", "2024"}, {"time", "1"}})
                  ->status,
              422);
    EXPECT_FALSE(console_has(svc.proc(), "Setting interval to 007"));

    auto missing = svc.post("/v1.0/connectSerial", {{"port", "/dev/qel-no-such-port"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
    // The port named in the last request is kept even though opening it failed. The refused
    // requests further down must leave this name as it is.
    EXPECT_EQ(service::json(svc.get("/v1.0/getComPort")), "/dev/qel-no-such-port");
    EXPECT_EQ(output_of(svc), "");
    EXPECT_EQ(svc.post("/v1.0/connectSerial", nlohmann::json::object())->status, 422);
    // A NUL would cut the name short and open another device; a line feed would forge console
    // lines. Refused before anything is opened, the port of the last request unchanged.
    for (const std::string& bad : {std::string("/dev/pts/0\0junk", 15), std::string("/dev/pts/0\n"),
                                   std::string("/dev/\x1b[2Jtty")}) {
        // The length 15 given with the first name keeps all of it: ten characters of path, the NUL
        // and four of "junk". Built without a length, the string would end at the NUL and the case
        // would test a plain name.
        EXPECT_EQ(svc.post("/v1.0/connectSerial", {{"port", bad}})->status, 422);
    }
    EXPECT_EQ(service::json(svc.get("/v1.0/getComPort")), "/dev/qel-no-such-port");
    // These names contain no control characters, so they pass the check that gives 422. What they
    // name is a null device, a regular file and a directory, none of them a serial port, and the
    // request fails with 500.
    for (const char* not_a_port : {"/dev/null", "/etc/passwd", "/tmp"}) {
        SCOPED_TRACE(not_a_port);
        EXPECT_EQ(svc.post("/v1.0/connectSerial", {{"port", not_a_port}})->status, 500);
    }
    EXPECT_EQ(service::json(svc.get("/health"))["status"], "fail");
}

TEST(link_test, a_second_connect_reuses_the_open_link_or_moves_it_to_another_port) {
    connected c;
    simulator other({"--baud", "9600", "--period-ms", "300"});
    // Connecting to the port already in use succeeds and appends a second "Connected!" to the
    // output. The search below starts at 1 to skip the one at position 0.
    ASSERT_EQ(c.svc.post("/v1.0/connectSerial", {{"port", c.sim.port()}})->body, "1");
    std::string out = output_of(c.svc);
    EXPECT_EQ(out.rfind("Connected!", 0), 0u);
    EXPECT_NE(out.find("Connected!", 1), std::string::npos);

    // Another port that does not open: the request fails and the open link stays in use.
    auto missing = c.svc.post("/v1.0/connectSerial", {{"port", "/dev/qel-no-such-port"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
    // The two routes differ on purpose here: getComPort gives the port last asked for, /health the
    // port of the link that is open.
    EXPECT_EQ(service::json(c.svc.get("/v1.0/getComPort")), "/dev/qel-no-such-port");
    EXPECT_EQ(service::json(c.svc.get("/health"))["port"], c.sim.port());
    // A stop line that still reaches the first simulator shows that the failed request left the
    // old link working, beyond what /health reports.
    const std::size_t heard = c.sim.received().size();
    EXPECT_EQ(c.svc.get("/v1.0/stopScan")->status, 200);
    EXPECT_TRUE(c.sim.wait_received(heard + 1, 2s));

    // Another port that opens: the link and its reader move there.
    auto moved = c.svc.post("/v1.0/connectSerial", {{"port", other.port()}});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->body, "1");
    EXPECT_EQ(service::json(c.svc.get("/health"))["port"], other.port());
    // Counted after the move. The scan start and everything later must go to the other simulator,
    // so this count may not grow.
    const std::size_t old_heard = c.sim.received().size();
    ASSERT_EQ(c.svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(
        eventually([&] { return service::json(c.svc.get("/health"))["records"] >= 2; }, 8s));
    EXPECT_EQ(c.sim.received().size(), old_heard);
    EXPECT_EQ(other.received_texts().front(), "version\\r");
    EXPECT_EQ(service::json(c.svc.get("/health"))["status"], "pass");
}

TEST(link_test, a_second_connect_during_a_scan_loses_no_measurement) {
    connected c({"--period-ms", "400"});
    ASSERT_EQ(c.svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(
        eventually([&] { return service::json(c.svc.get("/health"))["records"] >= 2; }, 8s));
    // Its version exchange reads the port itself while sentences keep coming.
    ASSERT_EQ(c.svc.post("/v1.0/connectSerial", {{"port", c.sim.port()}})->body, "1");
    ASSERT_EQ(c.svc.get("/v1.0/stopScan")->status, 200);
    // Lets sentences sent before the stop reach the series. Reading the chart too early would only
    // shorten it, and the size check below could then fail.
    std::this_thread::sleep_for(3s);
    const auto ph = service::json_text(c.svc.get("/v1.0/getChartData"))["pH"];
    ASSERT_GE(ph.size(), 10u);
    // Sentence i reads 8.00 + (i % 50) * 0.01: in order, none missing.
    for (std::size_t i = 0; i < ph.size(); ++i) {
        SCOPED_TRACE(i);
        // For example, i = 3 expects 8.03 and i = 50 is back at 8.00. One lost or doubled sentence
        // would shift the values after it by 0.01, far more than the tolerance.
        EXPECT_NEAR(ph[i].get<double>(), 8.0 + static_cast<double>(i % 50) * 0.01, 1e-9);
    }
}

TEST(link_test, a_port_that_answers_nothing_is_told_apart_from_a_sensor) {
    simulator sim({"--baud", "9600", "--silent"});
    service svc(props{{"baud_rate", "9600"}});
    // Silence does not fail the connect: the link is open and the body is "1". Only /health tells
    // the cases apart, with "warn" here, "pass" for a sensor that answered and "fail" when there
    // is no link.
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    auto health = service::json(svc.get("/health"));
    EXPECT_EQ(health["sensor_answered"], false);
    EXPECT_EQ(health["status"], "warn");

    connected c;
    health = service::json(c.svc.get("/health"));
    EXPECT_EQ(health["sensor_answered"], true);
    EXPECT_EQ(health["status"], "pass");
}

TEST(link_test, a_prompt_without_a_line_end_never_costs_the_next_sentence) {
    connected c;
    std::this_thread::sleep_for(2500ms);   // let the reader store the version answer
    c.sim.command("send 52656164793e20");  // "Ready> "
    std::this_thread::sleep_for(2500ms);   // a drain takes the prompt alone
    // No scan was started, so this is the only sentence sent and the record count must become
    // exactly 1. If the prompt were joined to the front of it, the sentence could be lost.
    c.sim.command("sentence");
    ASSERT_TRUE(
        eventually([&] { return service::json(c.svc.get("/health"))["records"] == 1; }, 6s));
    EXPECT_TRUE(console_shows(c.svc.proc(), "Ready> "));
}

TEST(link_test, a_sentence_cut_by_a_pause_is_recorded_once_whole) {
    connected c;
    std::this_thread::sleep_for(2500ms);  // let the reader store the version answer
    c.sim.command("cut 40");
    std::this_thread::sleep_for(4500ms);  // at least one drain sees only the first piece
    c.sim.command("resume");
    // Exactly one record: storing the two pieces separately would give another count, and dropping
    // the first would lose the sentence. The values below then show that the joined text was
    // parsed correctly.
    ASSERT_TRUE(
        eventually([&] { return service::json(c.svc.get("/health"))["records"] == 1; }, 6s));
    const auto latest = service::json_text(c.svc.get("/v1.0/getLatestData"));
    EXPECT_EQ(latest["pH"], 8.0);
    EXPECT_EQ(latest["Conductivity"], 52.7);
}

TEST(link_test, an_unplugged_sensor_is_reconnected_on_a_new_port) {
    connected c({"--period-ms", "200"});
    ASSERT_EQ(c.svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(
        eventually([&] { return service::json(c.svc.get("/health"))["records"] >= 2; }, 8s));
    c.sim.command("unplug");
    ASSERT_TRUE(
        eventually([&] { return service::json(c.svc.get("/health"))["status"] == "fail"; }, 6s));
    // Taken once the link is reported as failed. The wait at the end asks for two more than this,
    // so records from before the unplugging cannot satisfy it.
    const auto stored = service::json(c.svc.get("/health"))["records"].get<int>();
    EXPECT_EQ(c.svc.get("/v1.0/startScan")->status, 500);

    simulator again({"--baud", "9600", "--period-ms", "200"});
    auto res = c.svc.post("/v1.0/connectSerial", {{"port", again.port()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "1");
    ASSERT_EQ(c.svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually(
        [&] { return service::json(c.svc.get("/health"))["records"].get<int>() >= stored + 2; },
        8s));
    EXPECT_EQ(service::json(c.svc.get("/health"))["status"], "pass");
}

TEST(link_test, a_sensor_that_never_goes_quiet_ends_the_exchange_at_its_bound) {
    simulator sim({"--baud", "9600", "--chatter"});
    service svc(props{{"baud_rate", "9600"}});
    // The client gives up after 60 s: the exchange must stop at its own bound well before.
    auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
    // A client that gave up would leave no result, so this check is the one that proves the
    // exchange ended in time. The request for "/" then shows that the service still answers.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "1");
    EXPECT_TRUE(svc.get("/"));
}
