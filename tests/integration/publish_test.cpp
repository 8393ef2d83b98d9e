// What a scientist needs to publish a run, under the real service and the simulated sensor: its
// units, where its water came from, the calibration checks, the quality flags and exports a
// report and a spreadsheet take as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "harness.hpp"

using namespace qel::testing;
namespace fs = std::filesystem;

namespace {

// Asks the service afresh on each call, so it can serve as the condition of a polling loop. A
// missing or non-numeric "records" makes get<int> throw instead of passing for zero.
int records_of(const service& svc) {
    return service::json(svc.get("/health"))["records"].get<int>();
}

// Returns void because the ASSERT macros need it; a failed one leaves this helper, not the calling
// test. The wait is for at least `records`, and the scan is still running on return, so callers
// must not count on an exact number.
void connect_and_scan(const service& svc, const simulator& sim, int records) {
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually([&] { return records_of(svc) >= records; }, 15s));
}

// Both quantity and kind must match. The quantity is spelled as the alarms spell it, "pH" or
// "Temperature", while the calibration routes take "ph" and "temperature".
bool alarm_active(const service& svc, const std::string& quantity, const std::string& kind) {
    const auto alarms = service::json(svc.get("/v1.1/getAlarms"));
    for (const auto& a : alarms["alarms"]) {
        if (a["quantity"] == quantity && a["kind"] == kind) return true;
    }
    return false;
}

// Splits at CRLF and leaves a lone \n inside its line. Text after the last CRLF is dropped:
// "a\r\nb\r\n" gives a and b, "a\r\nb" gives just a. For a body that ends in CRLF, back() is
// therefore its last row, not an empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Debian's Python with openpyxl, which reads spreadsheets as a spreadsheet program does.
bool openpyxl_here() {
    // A missing interpreter also gives a non-zero status, so on such a machine the tests skip
    // reading the spreadsheet back and still run their other checks.
    return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0;
}

// "2026-12-15 04:02:00" for sensor-clock seconds.
std::string timestamp(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm civil{};
    // UTC, so the text does not shift with the time zone of the machine running the tests.
    gmtime_r(&t, &civil);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &civil);
    return text;
}

}  // namespace

// One run is carried through the whole test and the order matters: units and metadata are set
// before the exports are read, the failed pH check comes before the last records, and the counts
// further down take in everything posted earlier.
TEST(publish_test, units_metadata_and_checks_go_with_the_run_into_every_export) {
    simulator sim({"--baud", "9600", "--period-ms", "200"});
    service svc(props{{"baud_rate", "9600"}});
    connect_and_scan(svc, sim, 3);

    // Units: the defaults, then the lab's, as an event.
    EXPECT_EQ(
        service::json(svc.get("/v1.1/getUnits")),
        nlohmann::json(
            {{"ph", ""}, {"temperature", "°C"}, {"salinity", "PSU"}, {"conductivity", "mS/cm"}}));
    // Names one unit of four. Salinity still being PSU afterwards shows that units left out of the
    // request keep their values.
    const auto units = svc.post("/v1.1/setUnits", {{"temperature", "K"}});
    ASSERT_EQ(units->status, 200) << units->body;
    EXPECT_EQ(service::json(units)["temperature"], "K");
    EXPECT_EQ(service::json(svc.get("/v1.1/getUnits"))["salinity"], "PSU");

    // Refusals name the field they are about, so a form can say it next to it.
    const struct {
        std::string route;
        // Numbers sit just outside a plausible range (90.5, -180.01, 0 and 3651 days) and texts
        // are long by design: 17 characters for a unit, 201 for a name, 2001 for a description. A
        // tab is refused in a description, although a line break is accepted further down.
        nlohmann::json body;
        // Expected in the reply's "field". For a missing value it names what was left out, as with
        // the pH check sent without a standard.
        std::string field;
    } refused[] = {
        {"/v1.1/setUnits", {{"temperature", 5}}, "temperature"},
        {"/v1.1/setUnits", {{"salinity", "12345678901234567"}}, "salinity"},
        {"/v1.1/setUnits", {{"ph", "a\tb"}}, "ph"},
        {"/v1.1/setRunInfo?id=1", {{"latitude", 90.5}}, "latitude"},
        {"/v1.1/setRunInfo?id=1", {{"latitude", "52"}}, "latitude"},
        {"/v1.1/setRunInfo?id=1", {{"longitude", -180.01}}, "longitude"},
        {"/v1.1/setRunInfo?id=1", {{"depth", -0.5}}, "depth"},
        {"/v1.1/setRunInfo?id=1", {{"name", std::string(201, 'n')}}, "name"},
        {"/v1.1/setRunInfo?id=1", {{"site", "Pier\n3"}}, "site"},
        {"/v1.1/setRunInfo?id=1", {{"description", std::string(2001, 'd')}}, "description"},
        {"/v1.1/setRunInfo?id=1", {{"description", "tab\there"}}, "description"},
        {"/v1.1/addCalibration",
         {{"quantity", "oxygen"}, {"standard", 7}, {"tolerance", 1}},
         "quantity"},
        {"/v1.1/addCalibration", {{"quantity", "ph"}, {"tolerance", 0.05}}, "standard"},
        {"/v1.1/addCalibration",
         {{"quantity", "ph"}, {"standard", 7}, {"tolerance", 0.05}, {"time", "2999-01-01 00:00"}},
         "time"},
        {"/v1.1/setCalibrationDue", {{"ph", 0}}, "ph"},
        {"/v1.1/setCalibrationDue", {{"ph", 3651}}, "ph"},
    };
    for (const auto& r : refused) {
        // Every row shares the same assertions, so the trace is what tells which request failed.
        SCOPED_TRACE(r.route + " " + r.body.dump());
        const auto res = svc.post(r.route, r.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 422);
        EXPECT_EQ(service::json(res)["field"], r.field) << res->body;
    }
    // An existing refusal's body stays as it was.
    EXPECT_EQ(svc.post("/v1.1/setAlarmLimits?quantity=pH&low=abc", nullptr)->body,
              R"({"error":"low must be a number"})");

    const nlohmann::json info = {{"name", "Bay survey"},
                                 {"site", "Pier 3"},
                                 {"latitude", 52.1},
                                 {"longitude", -4.25},
                                 {"depth", 2.5},
                                 {"operator", "Ana"},
                                 {"description", "Line one\nLine two"}};
    const auto set = svc.post("/v1.1/setRunInfo?id=1", info);
    ASSERT_EQ(set->status, 200) << set->body;
    // Compares whole objects, so a key dropped, added or altered on the way fails here.
    EXPECT_EQ(service::json(set)["info"], info);
    EXPECT_EQ(svc.post("/v1.1/setRunInfo?id=9", info)->status, 404);

    // Two checks of pH: one passes, one fails; the failed one makes its check due at once.
    const auto passed = svc.post("/v1.1/addCalibration", {{"quantity", "ph"},
                                                          {"standard", 7.00},
                                                          {"tolerance", 0.05},
                                                          {"reading", 7.05},
                                                          {"operator", "Ana"}});
    ASSERT_EQ(passed->status, 200) << passed->body;
    // The reading lies at the edge of the tolerance, 7.05 against 7.00 with 0.05 allowed, and
    // still passes.
    EXPECT_EQ(service::json(passed)["passed"], true);
    EXPECT_FALSE(alarm_active(svc, "pH", "calibration_due"));
    // Sends no reading, so the service takes one from the sensor. At 8 or more, it is at least 4
    // away from the standard, far beyond the 0.05 allowed.
    const auto failed = svc.post(
        "/v1.1/addCalibration",
        {{"quantity", "ph"}, {"standard", 4.00}, {"tolerance", 0.05}, {"note", "buffer 4"}});
    ASSERT_EQ(failed->status, 200) << failed->body;
    const auto check = service::json(failed);
    EXPECT_EQ(check["passed"], false);  // the simulator reads 8 and more
    EXPECT_EQ(check["run"], 1);
    EXPECT_GE(check["reading"].get<double>(), 8.0);
    EXPECT_FALSE(check["temperature"].is_null());
    EXPECT_TRUE(alarm_active(svc, "pH", "calibration_due"));

    // Temperature checked every day: a check two days old is overdue, a new one clears it.
    ASSERT_EQ(svc.post("/v1.1/setCalibrationDue", {{"temperature", 1}})->status, 200);
    // The 30 days for pH were never set here; they also show that the refused 0 and 3651 changed
    // nothing.
    EXPECT_EQ(service::json(svc.get("/v1.1/getCalibrationDue")),
              nlohmann::json({{"ph", 30}, {"temperature", 1}}));
    const std::string two_days_ago = timestamp(std::time(nullptr) - 2 * 86'400);
    // 12.3 is within 2 of 12, so this check passes; the alarm that follows comes from its age, two
    // days against an interval of one.
    ASSERT_EQ(svc.post("/v1.1/addCalibration", {{"quantity", "temperature"},
                                                {"standard", 12},
                                                {"tolerance", 2},
                                                {"reading", 12.3},
                                                {"time", two_days_ago}})
                  ->status,
              200);
    EXPECT_TRUE(alarm_active(svc, "Temperature", "calibration_due"));
    auto due = service::json(svc.get("/v1.1/getCalibrations"));
    EXPECT_EQ(due["due"]["temperature"]["overdue"], true);
    EXPECT_EQ(due["due"]["temperature"]["days"], 1);
    // With no time and no reading, the check counts as made now with the sensor's own value. That
    // value has to be within 2 of 12, since a failed check would leave the alarm standing.
    ASSERT_EQ(svc.post("/v1.1/addCalibration",
                       {{"quantity", "temperature"}, {"standard", 12}, {"tolerance", 2}})
                  ->status,
              200);
    EXPECT_FALSE(alarm_active(svc, "Temperature", "calibration_due"));
    due = service::json(svc.get("/v1.1/getCalibrations?run=1"));
    // Two checks of pH and two of temperature; the refused ones left nothing behind. The
    // back-dated check was posted third yet comes first, so the list goes by the time of the
    // check, not by the order of arrival.
    ASSERT_EQ(due["checks"].size(), 4u);
    EXPECT_EQ(due["checks"][0]["time"], two_days_ago) << "oldest first";
    EXPECT_EQ(due["due"]["temperature"]["overdue"], false);
    EXPECT_EQ(due["due"]["ph"]["overdue"], true);
    // Null is accepted where the number 0 was refused.
    ASSERT_EQ(svc.post("/v1.1/setCalibrationDue", {{"temperature", nullptr}})->status, 200);

    // The scan goes on past the failed check because the last row of the exports has to be a
    // record made after it.
    ASSERT_TRUE(eventually([&] { return records_of(svc) >= 8; }, 10s));
    ASSERT_EQ(svc.get("/v1.0/stopScan")->status, 200);
    // Five sensor periods, time for a record still on its way to land before the exports are read
    // and compared.
    std::this_thread::sleep_for(1s);

    // The CSV: metadata comment lines, units in the header row, flags last.
    const auto csv = svc.get("/v1.1/getRunCsv?id=1");
    ASSERT_EQ(csv->status, 200);
    const auto lines = lines_of(csv->body);
    // Skips the first line and takes the next nine: seven metadata fields fill eight lines because
    // the description breaks in two, then comes the header row. The body must have at least ten
    // lines for these iterators to be valid.
    const std::vector<std::string> head(lines.begin() + 1, lines.begin() + 10);
    EXPECT_EQ(head,
              (std::vector<std::string>{
                  "# name: Bay survey", "# site: Pier 3", "# latitude: 52.1", "# longitude: -4.25",
                  "# depth: 2.5", "# operator: Ana", "# description: Line one", "#   Line two",
                  "time,pH,Temperature (K),Salinity (PSU),Conductivity (mS/cm),Transducer "
                  "Health Code,Transducer Health,Sensor Diagnostics Code,Sensor "
                  "Diagnostics,Flags"}));
    // After the failed check every record is uncalibrated; the last before it was not.
    EXPECT_EQ(lines.back().substr(lines.back().rfind(',') + 1), "uncalibrated");
    // A window says so, in its first line and its file name.
    const auto window = svc.get("/v1.1/getRunCsv?id=1&from=1&to=3");
    ASSERT_EQ(window->status, 200);
    // rfind with position 0 tests the start of the text. The total after "of" is left out because
    // the number of records varies from one execution to the next.
    EXPECT_EQ(window->body.rfind("# QEL Sensors run 1, window of records 1 to 3 of ", 0), 0u)
        << window->body.substr(0, 100);
    EXPECT_EQ(window->get_header_value("Content-Disposition"),
              R"(attachment; filename="qel-run-1-window-1-3.csv")");

    // The events CSV, with the checks and the units change among them.
    const auto events = svc.get("/v1.1/getRunEventsCsv?id=1");
    ASSERT_EQ(events->status, 200);
    EXPECT_EQ(events->get_header_value("Content-Disposition"),
              R"(attachment; filename="qel-run-1-events.csv")");
    EXPECT_NE(events->body.find("\r\n# name: Bay survey\r\n"), std::string::npos);
    EXPECT_NE(events->body.find("\r\ntime,record,kind,text,account\r\n"), std::string::npos);
    // Starts at the comma because the time and record before it vary.
    EXPECT_NE(events->body.find(",units,Temperature unit: °C -> K,local\r\n"), std::string::npos);
    // The text itself contains commas, so the CSV has to put it in quotes.
    EXPECT_NE(events->body.find(",calibration,\"pH check against 7.00: 7.05, passed\",local\r\n"),
              std::string::npos)
        << events->body;

    // The spreadsheet.
    const auto xlsx = svc.get("/v1.1/getRunXlsx?id=1");
    ASSERT_EQ(xlsx->status, 200) << xlsx->body;
    EXPECT_EQ(xlsx->get_header_value("Content-Disposition"),
              R"(attachment; filename="qel-run-1.xlsx")");
    ASSERT_EQ(xlsx->body.rfind("PK", 0), 0u) << "a zip file";
    if (openpyxl_here()) {
        const fs::path file = svc.folder() / "run.xlsx";
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before Python opens it.
        std::ofstream(file, std::ios::binary) << xlsx->body;
        const fs::path script = svc.folder() / "read.py";
        // A failed assert ends the script with a non-zero status. The Calibration sheet must have
        // five rows: a header and the four checks made above.
        std::ofstream(script) << R"py(import datetime, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
assert book.sheetnames == ["Records", "Events", "Calibration", "Run"], book.sheetnames
records = book["Records"]
assert records["C1"].value == "Temperature (K)", records["C1"].value
assert records["J1"].value == "Flags", records["J1"].value
assert isinstance(records["A2"].value, datetime.datetime), records["A2"].value
assert isinstance(records["B2"].value, (int, float)), records["B2"].value
assert records.cell(row=records.max_row, column=10).value == "uncalibrated"
checks = book["Calibration"]
assert [c.value for c in checks[1]][:8] == ["Time", "Record", "Quantity", "Standard", "Reading", "Temperature", "Tolerance", "Passed"]
assert checks.max_row == 5, [[c.value for c in row] for row in checks.iter_rows()]
assert isinstance(checks["A2"].value, datetime.datetime)
run = {row[0].value: row[1].value for row in book["Run"].iter_rows(min_row=2)}
assert run["Site"] == "Pier 3" and run["Latitude (decimal degrees)"] == 52.1, run
assert run["Temperature unit"] == "K", run
events = [row[3].value for row in book["Events"].iter_rows(min_row=2)]
assert "pH check against 7.00: 7.05, passed" in events, events
)py";
        const std::string command =
            "/usr/bin/python3 " + script.string() + " " + file.string() + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << "openpyxl read it back";
    }

    // A new run takes the metadata asked for and the units as they stand.
    const auto bad = svc.post("/v1.1/newRun", {{"site", "Jetty"}, {"latitude", 100}});
    EXPECT_EQ(bad->status, 422);
    EXPECT_EQ(service::json(bad)["field"], "latitude");
    const auto second = svc.post("/v1.1/newRun", {{"name", "Second"}, {"site", "Jetty"}});
    ASSERT_EQ(second->status, 200) << second->body;
    // Nothing is carried over from the first run: its position, depth and operator are absent.
    EXPECT_EQ(service::json(second)["info"],
              nlohmann::json({{"name", "Second"}, {"site", "Jetty"}}));
    ASSERT_EQ(svc.post("/v1.1/setUnits", {{"conductivity", "S/m"}})->status, 200);
    const auto runs = service::json(svc.get("/v1.1/getRuns"));
    // Two runs, not three: the refused newRun created none.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["info"], info);
    EXPECT_EQ(runs[0]["units"]["temperature"], "K");
    EXPECT_EQ(runs[0]["units"]["conductivity"], "mS/cm") << "a closed run keeps its units";
    EXPECT_EQ(runs[1]["units"]["temperature"], "K");
    EXPECT_EQ(runs[1]["units"]["conductivity"], "S/m");
    // The first run holds four checks, so without a run parameter the list follows the current
    // run, which has none yet.
    EXPECT_EQ(service::json(svc.get("/v1.1/getCalibrations"))["checks"].size(), 0u);
}

TEST(publish_test, a_health_code_that_looks_like_a_formula_stays_words_in_both_exports) {
    simulator sim({"--baud", "9600", "--period-ms", "200", "--health", "=HYPERLINK(1)"});
    service svc(props{{"baud_rate", "9600"}});
    connect_and_scan(svc, sim, 3);
    ASSERT_EQ(svc.get("/v1.0/stopScan")->status, 200);
    std::this_thread::sleep_for(1s);
    const auto csv = svc.get("/v1.1/getRunCsv?id=1");
    ASSERT_EQ(csv->status, 200);
    const auto lines = lines_of(csv->body);
    ASSERT_GE(lines.size(), 3u);
    // The CSV puts an apostrophe before the equals sign so that a spreadsheet program takes the
    // code as text. The empty field after it is the health wording, and the two flags share one
    // column, joined by a bar.
    EXPECT_NE(lines[2].find(",'=HYPERLINK(1),,0,Good,health|uncalibrated"), std::string::npos)
        << lines[2];
    // Both ends count: from 0 to 1 gives two records.
    const auto flags = service::json(svc.get("/v1.1/getRecordFlags?id=1&from=0&to=1"));
    EXPECT_EQ(flags, nlohmann::json(
                         {{"from", 0}, {"flags", {"health|uncalibrated", "health|uncalibrated"}}}));
    const auto xlsx = svc.get("/v1.1/getRunXlsx?id=1");
    ASSERT_EQ(xlsx->status, 200);
    if (openpyxl_here()) {
        const fs::path file = svc.folder() / "run.xlsx";
        std::ofstream(file, std::ios::binary) << xlsx->body;
        // F2 is the health code of the first record. Type 's' is a string cell, and its value has
        // no apostrophe, because here the cell type does the work that the prefix does in the CSV.
        const std::string command =
            "/usr/bin/python3 -c \"import sys, openpyxl; cell = "
            "openpyxl.load_workbook(sys.argv[1])['Records']['F2']; assert cell.data_type == 's' "
            "and cell.value == '=HYPERLINK(1)', (cell.data_type, cell.value)\" " +
            file.string() + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << "a string cell, not a formula";
    }
    // Statistics without the flagged records: none is left.
    const auto view =
        svc.get("/v1.1/getChartView?from=0&to=100&width=10&axis=record&unflagged=1")->body;
    // Each record carries at least the uncalibrated flag, as no check was made. The search is on
    // raw text, so it depends on the key order and spacing of the reply.
    EXPECT_NE(view.find(R"("unflagged": true, "stats": {"pH": {"count": 0, )"), std::string::npos)
        << view;
}

TEST(publish_test, a_note_is_placed_at_the_record_at_or_before_its_time_and_never_in_the_future) {
    simulator sim({"--baud", "9600", "--period-ms", "1000"});
    service svc(props{{"baud_rate", "9600"}});
    connect_and_scan(svc, sim, 4);
    const auto series = service::json(svc.get("/v1.1/getChartSeries"));
    const auto& times = series["Time"];
    ASSERT_GE(times.size(), 4u);
    // The last record of the second record's second.
    const std::int64_t at = times[1].get<std::int64_t>();
    // Several records can share one second. With times 10, 11, 11, 12 the search starts at index 1
    // and ends at 2, the last record at 11.
    std::size_t expected = 1;
    while (expected + 1 < times.size() && times[expected + 1] == at) ++expected;
    // Half a second past the record matches no record's time exactly, so the service has to fall
    // back to the one before it.
    const auto note =
        svc.post("/v1.1/addNote?text=Sample%20taken&time=" + std::to_string(at) + ".5", nullptr);
    ASSERT_EQ(note->status, 200) << note->body;
    EXPECT_EQ(service::json(note)["record"], expected);
    EXPECT_EQ(service::json(note)["time"], timestamp(at)) << "listed at its record's time";

    // The scan is still running, so an hour is added to stay well ahead of any record that arrives
    // in the meantime.
    const auto last = times.back().get<std::int64_t>();
    const auto future =
        svc.post("/v1.1/addNote?text=Tomorrow&time=" + std::to_string(last + 3600), nullptr);
    EXPECT_EQ(future->status, 422);
    EXPECT_EQ(service::json(future),
              nlohmann::json({{"error", "the time is in the future"}, {"field", "time"}}));
}
