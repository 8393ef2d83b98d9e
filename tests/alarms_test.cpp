/*
 * Checks when alarms are raised, held, acknowledged and cleared, first on an alarm_board alone and
 * then through a sensor_store. The board tests feed it records and limit changes and compare the
 * changes it returns with what stays active. The store test moves time forward by passing later
 * times to check_quiet, so nothing has to wait.
 */
#include "store/alarms.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "store/sensor_store.hpp"

using namespace qel;

namespace {

record with_ph(double ph) { return {{0}, ph, 12.0, 35.0, 52.0}; }

}  // namespace

TEST(alarms_test, a_quantity_raises_once_per_crossing_and_holds_on_a_reading_that_is_no_number) {
    alarm_board board;
    const std::map<std::string, alarm_limits> limits{{"pH", {7.5, 8.5}}};
    const struct {
        double ph;
        std::vector<std::string> changes;  // "+high", "-high", ...
    } steps[] = {
        {8.0, {}},        {8.6, {"+high"}}, {8.7, {}}, {NAN, {}},
        {8.5, {"-high"}}, {7.4, {"+low"}},  {7.4, {}}, {9.0, {"-low", "+high"}},
    };
    // The steps share one board, so their order counts. 8.5 lies on the limit and clears the high
    // alarm, NaN leaves it standing, and the jump from 7.4 to 9.0 clears low before it raises
    // high.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.ph);
        std::vector<std::string> seen;
        for (const auto& c : board.judge(with_ph(step.ph), limits, {100})) {
            seen.push_back((c.raised ? "+" : "-") + c.alarm.kind);
        }
        EXPECT_EQ(seen, step.changes);
    }
    ASSERT_EQ(board.active().size(), 1u);
    EXPECT_EQ(board.active()[0].text, "pH above 8.5: 9");
    EXPECT_EQ(board.active()[0].limit, 8.5);
}

TEST(alarms_test, a_removed_limit_clears_its_alarm_and_acknowledgement_lasts_until_cleared) {
    alarm_board board;
    board.judge(with_ph(9), {{"pH", {std::nullopt, 8.5}}}, {1});
    EXPECT_FALSE(board.acknowledge("pH", "low"));
    EXPECT_TRUE(board.acknowledge("pH", "high"));
    EXPECT_TRUE(board.active()[0].acknowledged);
    // pH 9 is within the new limit of 9.5, yet nothing clears here: limits_set does not judge the
    // last record again.
    EXPECT_TRUE(board.limits_set("pH", {std::nullopt, 9.5}, {2}).empty());
    EXPECT_TRUE(board.is_active("pH", "high")) << "a changed limit waits for the next record";
    const auto cleared = board.limits_set("pH", {}, {3});
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].text, "pH has no high limit any more");
    EXPECT_TRUE(board.active().empty());
    ASSERT_TRUE(board.set_sensor_alarm(alarm_kinds::link_lost, true, "lost", {4}));
    EXPECT_FALSE(board.set_sensor_alarm(alarm_kinds::link_lost, true, "lost again", {5}));
    EXPECT_EQ(board.active()[0].quantity, "sensor");
}

TEST(alarms_test, no_record_for_a_while_during_a_scan_is_an_alarm_until_one_comes) {
    sensor_store store;
    store.link_opened("/dev/ttyUSB0");
    store.interval_commanded(5);
    const local_time start = now_local();
    store.check_quiet({start.seconds + 60});
    EXPECT_TRUE(store.alarms().empty()) << "no scan runs";
    store.scan_commanded("start", "O");
    // With an interval of 5 s the alarm is due after three missed records: none at 13 s, raised at
    // 16 s. The gap around 15 s leaves room for the clock ticking over between the calls above.
    store.check_quiet({start.seconds + 3 * 5 - 2});
    EXPECT_TRUE(store.alarms().empty());
    store.check_quiet({start.seconds + 3 * 5 + 1});
    ASSERT_EQ(store.alarms().size(), 1u);
    EXPECT_EQ(store.alarms()[0].kind, "no_record");
    sentence_reading r;
    r.values = {start, 8.0, 12.0, 35.0, 52.0};
    r.transducer_status = 0;
    r.sensor_status = 0;
    store.apply(r);
    EXPECT_TRUE(store.alarms().empty());
    store.link_closed(true);
    ASSERT_EQ(store.alarms().size(), 1u);
    EXPECT_EQ(store.alarms()[0].kind, "link_lost");
    EXPECT_EQ(store.events_since(0).events.back().text, "The link to /dev/ttyUSB0 was lost");
}
