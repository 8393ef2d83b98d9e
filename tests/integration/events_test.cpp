// The run's event log under the real service and the simulated sensor: what the user did to the
// sensor is marked where it happened, and only when it was done.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"

using namespace qel::testing;

TEST(events_test, connect_and_commands_are_marked_where_they_happened_and_failed_ones_are_not) {
    simulator sim({"--baud", "9600", "--period-ms", "100"});
    service svc(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc.get("/v1.0/abradeSensor")->status, 500);  // no link yet
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually(
        [&] { return service::json(svc.get("/health"))["records"].get<int>() >= 3; }, 10s));
    ASSERT_EQ(svc.get("/v1.0/abradeSensor")->status, 200);
    ASSERT_EQ(svc.post("/v1.1/setClock?date=2026-12-14&time=20:31", nullptr)->status, 200);
    ASSERT_EQ(svc.post("/v1.1/setInterval?interval=05", nullptr)->status, 200);

    const auto page = service::json(svc.get("/v1.1/getEvents"));
    struct {
        std::string kind;
        std::string text;
    } expected[] = {
        {"connect", "Connected to " + sim.port() + " at 9600 baud"},
        {"scan", "Scan started"},
        {"abrade", "Abrade sent"},
        {"clock", "Clock set to 2026-12-14 20:31"},
        {"interval", "Interval set to 5 s"},
    };
    ASSERT_EQ(page["next"], std::size(expected)) << page.dump();
    std::size_t last_record = 0;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto& e = page["events"][i];
        EXPECT_EQ(e["id"], i + 1);
        EXPECT_EQ(e["kind"], expected[i].kind);
        EXPECT_EQ(e["text"], expected[i].text);
        EXPECT_GE(e["record"].get<std::size_t>(), last_record);
        last_record = e["record"];
    }
    EXPECT_EQ(page["events"][0]["record"], 0);
    EXPECT_GE(page["events"][2]["record"], 3);

    // The current run's CSV names the sensor from its version report, and reads a window.
    ASSERT_EQ(svc.get("/v1.0/stopScan")->status, 200);
    const auto csv = svc.get("/v1.1/getRunCsv?id=1&from=1&to=2");
    ASSERT_EQ(csv->status, 200);
    EXPECT_NE(csv->body.find(", sensor serial number 12345, firmware 1.2.3\r\n"), std::string::npos)
        << csv->body.substr(0, 200);
    EXPECT_EQ(std::count(csv->body.begin(), csv->body.end(), '\n'), 2 + 2);
    EXPECT_EQ(svc.get("/v1.1/getRunCsv?id=1&from=2&to=1")->status, 422);
    EXPECT_EQ(svc.get("/v1.1/getRunCsv?id=1&from=100000")->status, 422);
}
