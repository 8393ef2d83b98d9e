// Faults on the serial side, played by the simulated sensor: unplugged in the middle of the
// connect sequence, garbage at the wrong rates, a port gone before the connect. In each the
// service keeps answering and keeps what it had stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "harness.hpp"

using namespace qel::testing;

namespace {

std::string output_of(const service& svc) {
    return service::json(svc.get("/v1.0/getSensorOutput"));
}

nlohmann::json health_of(const service& svc) { return service::json(svc.get("/health")); }

int records_of(const service& svc) { return health_of(svc)["records"].get<int>(); }

std::future<qel::test_http::result> connect_later(const service& svc, const std::string& port) {
    return std::async(std::launch::async, [&svc, port] {
        return svc.post("/v1.0/connectSerial", {{"port", port}});
    });
}

std::size_t count_out(simulator& sim, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& line : sim.proc().out_lines()) n += line.rfind(prefix, 0) == 0;
    return n;
}

// The simulator pulls its plug and is gone.
void unplug(simulator& sim) {
    sim.command("unplug");
    ASSERT_TRUE(sim.proc().wait_exit(10s));
}

// A fresh sensor on a new port at 9600 that the service connects to and reads data from.
void reconnect_and_read(service& svc, int stored_before) {
    simulator again({"--baud", "9600", "--period-ms", "200"});
    auto res = svc.post("/v1.0/connectSerial", {{"port", again.port()}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    EXPECT_TRUE(eventually([&] { return records_of(svc) >= stored_before + 2; }, 10s));
}

std::string vanishing_path() {
    static int counter = 0;
    return (std::filesystem::temp_directory_path() /
            ("qel-fault-port-" + std::to_string(getpid()) + "-" + std::to_string(++counter)))
        .string();
}

// Unplugged while the connect sequence of the first connect talks to the sensor (the link is open,
// the reader not yet started). `then` runs on the service afterwards.
void unplug_during_first_connect(const std::function<void(service&)>& then) {
    struct {
        std::vector<std::string> sim_args;
        std::string line_heard;  // unplugged once the sensor heard this line
    } cases[] = {
        // Never quiet: the version exchange is still reading.
        {{"--chatter"}, "version\\r"},
        // Slow answers: the clock is being set.
        {{"--clock-unset", "--reply-delay-ms", "1200"}, "time\\r"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line_heard);
        auto args = k.sim_args;
        args.insert(args.begin(), {"--baud", "9600"});
        simulator sim(args);
        service svc(props{{"baud_rate", "9600"}});
        auto pending = connect_later(svc, sim.port());
        ASSERT_TRUE(eventually(
            [&] {
                const auto texts = sim.received_texts();
                return std::find(texts.begin(), texts.end(), k.line_heard) != texts.end();
            },
            10s));
        std::this_thread::sleep_for(300ms);
        unplug(sim);
        auto res = pending.get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500) << res->body;
        // The link had been opened: its note stays.
        EXPECT_EQ(output_of(svc).rfind("Connected!", 0), 0u);
        EXPECT_EQ(service::json(svc.get("/v1.0/getComPort")), sim.port());
        EXPECT_EQ(health_of(svc)["baud_rate"], 9600);
        EXPECT_EQ(svc.get("/")->status, 200);
        then(svc);
    }
}

}  // namespace

TEST(fault_test, unplugged_during_baud_detection_fails_the_connect_and_leaves_the_rate_unset) {
    // Heard only in the slow pass at the last rate, so detection is still probing when unplugged.
    simulator sim({"--baud", "115200", "--slow-only"});
    service svc;
    auto pending = connect_later(svc, sim.port());
    // Six probes of the fast pass at other rates, then the first one of the slow pass.
    ASSERT_TRUE(eventually([&] { return count_out(sim, "RXBAD ") >= 7; }, 20s));
    unplug(sim);
    auto res = pending.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);

    const auto health = health_of(svc);
    EXPECT_TRUE(health["baud_rate"].is_null()) << health.dump();
    EXPECT_FALSE(health["link_open"].get<bool>());
    EXPECT_EQ(service::json(svc.get("/v1.0/getComPort")), sim.port());
    EXPECT_EQ(output_of(svc), "");

    // The next connect detects afresh.
    simulator again({"--baud", "9600"});
    auto next = svc.post("/v1.0/connectSerial", {{"port", again.port()}});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "1");
    EXPECT_EQ(health_of(svc)["baud_rate"], 9600);
}

TEST(fault_test, unplugged_during_a_command_exchange_of_the_first_connect_fails_with_500) {
    unplug_during_first_connect([](service& svc) {
        EXPECT_EQ(svc.get("/v1.0/getSensorVersion")->status, 200);
        EXPECT_EQ(service::json_text(svc.get("/v1.0/getLatestData")), "No Data Reported");
    });
}

TEST(fault_test, a_sensor_unplugged_during_the_first_connect_can_be_replaced) {
    unplug_during_first_connect([](service& svc) { reconnect_and_read(svc, 0); });
}

TEST(fault_test, unplugged_during_a_repeated_connect_loses_nothing_stored) {
    simulator sim({"--baud", "9600", "--period-ms", "200"});
    service svc(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually([&] { return records_of(svc) >= 3; }, 10s));
    ASSERT_EQ(svc.get("/v1.0/stopScan")->status, 200);
    ASSERT_TRUE(eventually(
        [&] {
            const auto texts = sim.received_texts();
            return !texts.empty() && texts.back() == "stop\\r";
        },
        5s));
    sim.command("chatter on");  // the exchange of the next connect keeps reading
    const std::size_t heard = sim.received().size();
    auto pending = connect_later(svc, sim.port());
    ASSERT_TRUE(sim.wait_received(heard + 1, 10s));
    std::this_thread::sleep_for(300ms);
    // Counted by a route that waits its turn behind the connect (/health answers at once).
    const int stored =
        static_cast<int>(service::json_text(svc.get("/v1.0/getChartData"))["pH"].size());
    const std::string log_before = output_of(svc);
    unplug(sim);
    auto res = pending.get();
    ASSERT_TRUE(res);
    // Whether the exchange or the reader meets the unplug first decides between the two.
    EXPECT_TRUE(res->status == 500 || res->body == "1") << res->status << " " << res->body;
    EXPECT_TRUE(eventually([&] { return !health_of(svc)["link_open"].get<bool>(); }, 10s));
    EXPECT_EQ(records_of(svc), stored);
    EXPECT_EQ(output_of(svc).compare(0, log_before.size(), log_before), 0);
    EXPECT_EQ(service::json_text(svc.get("/v1.0/getChartData"))["pH"].size(),
              static_cast<std::size_t>(stored));
    reconnect_and_read(svc, stored);
    EXPECT_EQ(output_of(svc).compare(0, log_before.size(), log_before), 0);
}

TEST(fault_test, a_connect_right_after_an_unplug_reads_the_new_sensor_first_time) {
    simulator sim({"--baud", "9600", "--period-ms", "200"});
    service svc(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually([&] { return records_of(svc) >= 2; }, 10s));
    // A quiet sensor keeps the connect short: it ends before the reader's next poll could notice
    // the dead link, when the plug is pulled just after a drain.
    simulator again({"--baud", "9600", "--silent"});
    const auto summaries = [&] {
        const auto lines = svc.proc().err_lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find(" pH=") != l.npos; });
    };
    const auto before = summaries();
    for (int i = 0; i < 400 && summaries() == before; ++i) std::this_thread::sleep_for(10ms);
    sim.command("unplug");
    ASSERT_TRUE(
        sim.proc().wait_for_out([](const std::string& l) { return l == "UNPLUGGED"; }, 10s));
    auto res = svc.post("/v1.0/connectSerial", {{"port", again.port()}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, "1");
    const int stored = records_of(svc);
    again.command("sentence");
    EXPECT_TRUE(eventually([&] { return records_of(svc) == stored + 1; }, 6s));
    const auto health = health_of(svc);
    EXPECT_EQ(health["status"], "pass") << health.dump();
    EXPECT_EQ(health["port"], again.port());
    EXPECT_TRUE(health["reader_running"].get<bool>());
}

TEST(fault_test, garbage_at_a_wrong_rate_ends_detection_at_the_rate_in_use) {
    // Detection tries 57600 first: a sensor at any other rate that answers with garbage there is
    // taken to run at 57600. Each rate has its own sensor and service, all connecting at once.
    struct garbage_case {
        int rate;
        std::unique_ptr<simulator> sim;
        std::unique_ptr<service> svc;
    };
    std::vector<garbage_case> cases;
    for (const int rate : {9600, 14400, 19200, 28800, 38400, 115200}) {
        cases.push_back({rate,
                         std::make_unique<simulator>(
                             std::vector<std::string>{"--baud", std::to_string(rate), "--garbage"}),
                         std::make_unique<service>()});
    }
    auto check = [](const garbage_case& k) {
        SCOPED_TRACE(k.rate);
        auto res = k.svc->post("/v1.0/connectSerial", {{"port", k.sim->port()}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "1");
        EXPECT_EQ(health_of(*k.svc)["baud_rate"], 57600);
        // One probe only, and nothing heard at the sensor's own rate.
        std::vector<std::string> unheard;
        for (const auto& line : k.sim->proc().out_lines()) {
            if (line.rfind("RXBAD ", 0) == 0) unheard.push_back(line.substr(line.rfind(' ') + 1));
        }
        ASSERT_FALSE(unheard.empty());
        EXPECT_EQ(unheard.front(), "#700");
        EXPECT_EQ(std::count(unheard.begin(), unheard.end(), "#700"), 1);
        EXPECT_TRUE(k.sim->received().empty());
        // The garbage reaches the log without its byte 0xFF.
        EXPECT_TRUE(eventually(
            [&] { return output_of(*k.svc).find("Connected!\x13?") != std::string::npos; }, 5s))
            << output_of(*k.svc);
        EXPECT_EQ(k.svc->get("/health")->status, 200);
    };
    std::vector<std::future<void>> runs;
    for (const auto& k : cases) runs.push_back(std::async(std::launch::async, check, std::cref(k)));
    for (auto& run : runs) run.get();
}

TEST(fault_test, a_port_that_vanishes_between_listing_and_connect_fails_with_500) {
    for (const bool configured_rate : {false, true}) {
        SCOPED_TRACE(configured_rate ? "configured rate" : "detected rate");
        const std::string path = vanishing_path();
        service svc(configured_rate ? props{{"baud_rate", "9600"}} : props{});
        {
            simulator sim({"--baud", "9600", "--link", path});
            ASSERT_TRUE(std::filesystem::exists(path));
            auto ports = svc.get("/v1.0/getComPorts");
            ASSERT_TRUE(ports);
            EXPECT_EQ(ports->status, 200);
            EXPECT_TRUE(service::json(ports).is_array());
            sim.command("quit");
            ASSERT_TRUE(sim.proc().wait_exit(10s));
        }
        ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        auto res = svc.post("/v1.0/connectSerial", {{"port", path}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(service::json(svc.get("/v1.0/getComPort")), path);
        EXPECT_EQ(output_of(svc), "");
        const auto health = health_of(svc);
        EXPECT_FALSE(health["link_open"].get<bool>());
        EXPECT_EQ(health["baud_rate"].is_null(), !configured_rate);

        simulator sensor({"--baud", "9600"});
        auto next = svc.post("/v1.0/connectSerial", {{"port", sensor.port()}});
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "1");
    }
}
