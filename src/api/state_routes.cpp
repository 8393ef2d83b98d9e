/*
 * Builds the HTTP routes that report the sensor's state and its alarms, acknowledge an alarm and
 * close the serial link. Building only fills a list; the handlers run later, one call per request,
 * and hold nothing but plain pointers to the driver, its store and the keeper, so those objects
 * must outlive the routes. Reading and acknowledging go through the store, while closing the link
 * goes through the driver. Answers are JSON, and a request that doesn't fit the link's state
 * leaves its handler as a thrown refusal.
 */
#include "api/state_routes.hpp"

#include "api/health.hpp"
#include "api/route_making.hpp"
#include "base/refusal.hpp"
#include "driver/keeper.hpp"
#include "driver/sensor_driver.hpp"
#include "store/sensor_store.hpp"

namespace qel::api {
namespace {

// {"time": "2026-12-15 04:01:02", "zone": "CET", "utc_offset": "+01:00"}
nlohmann::json clock_json(local_time now) {
    // The offset is cut from the end of the ISO text, so that text must end in six characters such
    // as "+01:00"; a text shorter than six would make the subtraction wrap and substr throw.
    const std::string iso = iso_local(now);
    return {{"time", format_timestamp(now)},
            {"zone", zone_name_now()},
            {"utc_offset", iso.substr(iso.size() - 6)}};
}

}  // namespace

std::vector<route> state_routes(sensor_driver& driver, link_keeper* keeper) {
    sensor_driver* d = &driver;
    sensor_store* s = &driver.store();
    std::vector<route> routes;

    routes.push_back(
        get("/getSensorState", "get_sensor_state",
            "What the service knows of the sensor and when it learnt it: {\"scan\": {\"state\": "
            "\"idle\", \"kind\", \"source\": \"report\", \"learnt\"}, \"interval\", \"link\": "
            "{\"port\", \"open\", \"answered\", \"lost\", \"connected_at\"}, \"report_at\", "
            "\"seconds_since_last_record\", \"clock\": {\"time\", \"zone\", \"utc_offset\"}, "
            "\"exact_clock_at\"}. Times are the computer's, in its zone",
            {{"type", "object"}}, [s, keeper](const call&) {
                // One snapshot feeds the whole reply, so its scan, link and record fields belong
                // to the same moment; `link` refers into it and is valid only as long as `snap`
                // is.
                const auto snap = s->snapshot();
                const local_time now = now_local();
                const link_facts& link = snap.link;
                nlohmann::json since = nullptr;
                // Stays null until a first record exists. The same `now` fills "clock", so a
                // record at second 1000 and a clock at 1012 give 12 in one consistent reply.
                if (snap.last_record) since = now.seconds - snap.last_record->seconds;
                // "answered" is null, not false, while no port is open, which lets a client tell a
                // silent sensor from a closed link. A null `keeper` is allowed and counts as no
                // pending clock setting.
                return reply({
                    {"scan", scan_json(snap.scan)},
                    {"interval", snap.interval ? nlohmann::json(*snap.interval) : nlohmann::json()},
                    {"link",
                     {{"port", link.port_in_use()},
                      {"open", link.open_port.has_value()},
                      {"answered",
                       link.open_port ? nlohmann::json(link.sensor_answered) : nlohmann::json()},
                      {"lost", link.lost},
                      {"connected_at", optional_time(link.connected_at)}}},
                    {"report_at", optional_time(snap.report_at)},
                    {"seconds_since_last_record", since},
                    {"clock", clock_json(now)},
                    {"exact_clock_at",
                     optional_time(keeper ? keeper->exact_clock_pending() : std::nullopt)},
                });
            }));

    routes.push_back(get("/getAlarms", "get_alarms",
                         "The alarms active now, judged by the service on every record: "
                         "{\"alarms\": [{\"quantity\", \"kind\", \"acknowledged\", \"since\", "
                         "\"value\", \"limit\", \"text\"}]}",
                         {{"type", "object"}}, [s](const call&) {
                             return reply(nlohmann::json{{"alarms", alarms_json(s->alarms())}});
                         }));

    route ack = post("/acknowledgeAlarm", "acknowledge_alarm",
                     "Acknowledge an active alarm (an event of the run); answers the alarms",
                     body_kind::none, {{"type", "object"}}, [s](const call& c) {
                         // Both values are dereferenced directly, so the handler must run only
                         // when both parameters are present. The alarms are read again afterwards,
                         // so the reply shows the list as it stands after the acknowledgement.
                         s->acknowledge_alarm(*c.query("quantity"), *c.query("kind"));
                         return reply(nlohmann::json{{"alarms", alarms_json(s->alarms())}});
                     });
    ack.query.push_back(
        {"quantity", true, param_kind::text, "pH, Temperature, Salinity, Conductivity or sensor"});
    ack.query.push_back(
        {"kind", true, param_kind::text, "low, high, no_record, link_lost or calibration_due"});
    // The list takes a copy of `ack`, so its query parameters have to be added before this line.
    routes.push_back(ack);

    routes.push_back(post("/disconnect", "disconnect",
                          "Close the link and stop reading it (an event); a restart then waits "
                          "for a connect",
                          body_kind::none, {{"nullable", true}}, [d](const call&) {
                              // Checked before the driver is called, so a request without an open
                              // link changes nothing and is answered as a conflict.
                              if (!d->store().snapshot().link.open_port) {
                                  throw refusal(refusal_kind::conflict, "no serial link open");
                              }
                              d->disconnect();
                              return reply(nullptr);
                          }));
    return routes;
}

}  // namespace qel::api
