// What the settings, alarm-limit and output routes of version 1.1 refuse, through the real
// service without a sensor: each refusal comes with its status and the reason the page shows,
// and version 1.0 stays without the routes that 1.1 added.
#include <gtest/gtest.h>

#include <string_view>

#include "harness.hpp"

using namespace qel::testing;

namespace {

// The method is a view, so it must point at text that outlives the case, as the string literals in
// the table do, while the target is owned.
struct exchange {
    std::string_view method;
    std::string target;
};

// POSTs carry the empty JSON object the page sends.
qel::test_http::result send(const service& svc, const exchange& e) {
    // Only the exact text POST is posted; a case with any other method goes out as a GET.
    return e.method == "POST" ? svc.post(e.target, nlohmann::json::object()) : svc.get(e.target);
}

}  // namespace

// One service without a link takes all the cases in turn, so a refusal that left something behind
// would show in the limits read at the end.
TEST(refusals_test, bad_input_is_refused_with_its_status_and_reason) {
    service svc;
    // The status tells the kinds of refusal apart. Input that cannot be right is a 422 even with
    // no link open, a setClock without parameters or a disconnect is a 409, a well-formed
    // setInterval that finds no link is a 500, and an unknown route or alarm is a 404.
    const struct {
        exchange request;
        int status;
        std::string message;
    } cases[] = {
        {{"POST", "/v1.1/setInterval?interval=abc"}, 422, "interval must be 1 to 5 digits"},
        {{"POST", "/v1.1/setInterval?interval=123456"}, 422, "interval must be 1 to 5 digits"},
        {{"POST", "/v1.1/setInterval"}, 422, "missing query parameter 'interval'"},
        {{"POST", "/v1.1/setClock?date=2024-03&time=14:07"}, 422, "date must be YYYY-MM-DD"},
        {{"POST", "/v1.1/setClock?date=2024-03-05&time=14:7"}, 422, "time must be HH:MM"},
        {{"POST", "/v1.1/setClock?date=2024-03-05&time=14:07:09"}, 422, "time must be HH:MM"},
        {{"POST", "/v1.1/setInterval?interval=5"}, 500, "no serial link open"},
        // Values the sensor cannot take are refused before anything is sent.
        {{"POST", "/v1.1/setInterval?interval=0"}, 422, "interval must be at least 1 second"},
        {{"POST", "/v1.1/setInterval?interval=000"}, 422, "interval must be at least 1 second"},
        {{"POST", "/v1.1/setClock?date=2026-13-01&time=14:07"}, 422, "date must be YYYY-MM-DD"},
        {{"POST", "/v1.1/setClock?date=2026-12-45&time=14:07"}, 422, "date must be YYYY-MM-DD"},
        {{"POST", "/v1.1/setClock?date=2026-02-29&time=14:07"}, 422, "date must be YYYY-MM-DD"},
        {{"POST", "/v1.1/setClock?date=2026-12-15&time=99:99"}, 422, "time must be HH:MM"},
        {{"POST", "/v1.1/setClock?date=2026-12-15&time=24:00"}, 422, "time must be HH:MM"},
        {{"POST", "/v1.1/setClock?date=2026-12-15"}, 422, "date and time go together"},
        {{"POST", "/v1.1/setClock"}, 409, "no serial link open"},
        {{"POST", "/v1.1/disconnect"}, 409, "no serial link open"},
        {{"POST", "/v1.1/acknowledgeAlarm?quantity=pH&kind=high"}, 404, "no such alarm is active"},
        {{"POST", "/v1.1/setAlarmLimits?quantity=Oxygen&low=1"},
         422,
         "quantity must be pH, Temperature, Salinity or Conductivity"},
        {{"POST", "/v1.1/setAlarmLimits?quantity=pH&low=abc"}, 422, "low must be a number"},
        {{"POST", "/v1.1/setAlarmLimits?quantity=pH&low=inf"}, 422, "low must be a number"},
        {{"POST", "/v1.1/setAlarmLimits?quantity=pH&low=9&high=8"},
         422,
         "low must not be above high"},
        {{"POST", "/v1.0/setInterval?interval=5"}, 404, "not found"},
        {{"POST", "/v1.0/setClock?date=2024-03-05&time=14:07"}, 404, "not found"},
        {{"GET", "/v1.0/getSensorOutputTail?chars=10"}, 404, "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request.method) + " " + c.request.target);
        const auto res = send(svc, c.request);
        // A request without a reply ends the test here, because the lines below dereference the
        // result.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // The whole body is compared, so a reply with a second key beside the error would fail
        // too.
        EXPECT_EQ(service::json(res), nlohmann::json({{"error", c.message}}));
    }
    // Nothing refused was kept.
    EXPECT_EQ(service::json(svc.get("/v1.1/getAlarmLimits")), nlohmann::json::object());
}

// The cases share one service and build on each other, so their order matters: pH is set, Salinity
// is added beside it, then Salinity is cleared by empty values and pH must be left as it was.
TEST(refusals_test, limits_are_set_and_cleared_one_quantity_at_a_time) {
    service svc;
    // A side that was not given comes back as null while the other is set: high=40 alone gives low
    // null and high 40.0. A quantity with neither side disappears from the reply.
    const struct {
        std::string query;
        nlohmann::json limits;  // all of them, as the reply gives them
    } cases[] = {
        {"quantity=pH&low=7.5&high=8.5", {{"pH", {{"low", 7.5}, {"high", 8.5}}}}},
        {"quantity=Salinity&high=40",
         {{"pH", {{"low", 7.5}, {"high", 8.5}}}, {"Salinity", {{"low", nullptr}, {"high", 40.0}}}}},
        {"quantity=Salinity&low=&high=", {{"pH", {{"low", 7.5}, {"high", 8.5}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto res = svc.post("/v1.1/setAlarmLimits?" + c.query, nlohmann::json::object());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(service::json(res), c.limits);
    }
    // The read route must agree with the last reply to a change, here pH alone with 7.5 and 8.5.
    EXPECT_EQ(service::json(svc.get("/latest/getAlarmLimits")), cases[2].limits);
    // Leaving out both parameters clears a quantity just as empty ones do. pH was the last one
    // set, so an empty object remains.
    const auto cleared = svc.post("/v1.1/setAlarmLimits?quantity=pH", nlohmann::json::object());
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->status, 200);
    EXPECT_EQ(service::json(cleared), nlohmann::json::object());
}

// Needs a service of its own that no sensor has written to: start and end are then both 0,
// although ten characters were asked for.
TEST(refusals_test, the_output_tail_before_any_output_is_empty) {
    service svc;
    EXPECT_EQ(service::json(svc.get("/v1.1/getSensorOutputTail?chars=10")),
              nlohmann::json({{"start", 0}, {"end", 0}, {"text", ""}}));
}
