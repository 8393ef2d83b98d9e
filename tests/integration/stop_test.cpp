// The orderly stop under the real service: a stop signal stores what the sensor sent before it
// and ends with status 0; a second one during the stop ends the process at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <string>
#include <vector>

#include "harness.hpp"
#include "storage/sqlite.hpp"

using namespace qel::testing;

namespace {

// The numbers of the scan sentences the simulator had put on the line until now.
std::vector<long> sent_sentences(simulator& sim) {
    std::vector<long> numbers;
    for (const auto& line : sim.proc().out_lines()) {
        if (line.rfind("SENT ", 0) == 0) numbers.push_back(std::stol(line.substr(5)));
    }
    return numbers;
}

std::vector<double> stored_ph(const service& svc) {
    qel::storage::database db(svc.folder() / "qel-data.sqlite",
                              qel::storage::database::access::read_only);
    auto rows = db.prepare("SELECT ph FROM records ORDER BY id");
    std::vector<double> values;
    while (rows.step()) values.push_back(rows.real(0));
    return values;
}

}  // namespace

TEST(stop_test, a_stop_signal_stores_every_record_sent_before_it_and_ends_with_status_0) {
    simulator sim({"--baud", "9600", "--period-ms", "50"});
    service svc(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->body, "1");
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    ASSERT_TRUE(eventually(
        [&] { return service::json(svc.get("/health"))["records"].get<int>() >= 20; }, 10s));
    // Well inside the two seconds between drains: the sentences since the last one wait on the
    // line.
    std::this_thread::sleep_for(900ms);
    const auto sent = sent_sentences(sim);
    ASSERT_EQ(kill(svc.proc().pid(), SIGTERM), 0);
    EXPECT_EQ(svc.proc().wait_exit(15s), 0);
    EXPECT_TRUE(console_has(svc.proc(), "Stopped"));

    // The simulator's pH follows its sentence number: 8.00 + (number % 50) / 100.
    const auto stored = stored_ph(svc);
    ASSERT_GE(stored.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_DOUBLE_EQ(stored[i], 8.0 + static_cast<double>(sent[i] % 50) / 100) << i;
    }
}

TEST(stop_test, a_second_stop_signal_during_the_stop_ends_the_process_at_once) {
    connected_service s;
    // A data-file request holds the sensor for about seven seconds; the stop waits for it.
    auto request = std::async(std::launch::async,
                              [&] { return s.svc.get("/v1.0/getDataFile?f=DATA07.CSV%20512"); });
    ASSERT_TRUE(s.sim.wait_received(s.heard_after_connect + 1, 5s));
    ASSERT_EQ(kill(s.svc.proc().pid(), SIGTERM), 0);
    EXPECT_FALSE(s.svc.proc().wait_exit(1s));
    ASSERT_EQ(kill(s.svc.proc().pid(), SIGTERM), 0);
    EXPECT_EQ(s.svc.proc().wait_exit(2s), 128 + SIGTERM);
    request.wait();
}
