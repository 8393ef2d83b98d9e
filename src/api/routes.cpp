/*
 * Builds the tables of routes and registers them with the HTTP service. all_routes makes version
 * 1.0; v1_1_routes takes that whole table again, adds its own routes and those of the other route
 * makers, and marks all of them 1.1; unversioned_routes makes health and metrics. Many handlers
 * hold plain pointers to the driver, its store or the history, so these must outlive the routes.
 * register_all ties it together: it sends the versioned routes through synced, which has the store
 * sync after a command, and calls finish_routes last.
 */
#include "api/routes.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "access/rate_limit.hpp"
#include "api/access_routes.hpp"
#include "api/health.hpp"
#include "api/lab_routes.hpp"
#include "api/mail_routes.hpp"
#include "api/metrics.hpp"
#include "api/route_making.hpp"
#include "api/run_routes.hpp"
#include "api/state_routes.hpp"
#include "base/refusal.hpp"
#include "base/version.hpp"
#include "driver/commands.hpp"
#include "driver/keeper.hpp"
#include "driver/sensor_driver.hpp"
#include "serial/ports.hpp"
#include "serial/protocol.hpp"
#include "storage/history.hpp"
#include "store/sensor_log.hpp"
#include "store/sensor_store.hpp"
#include "telemetry/mail.hpp"
#include "telemetry/mqtt.hpp"

namespace qel::api {

// The positional values follow the order of route's fields, so a field added or moved there shifts
// them. The trailing true is read_only; takes_lock and needs keep their defaults, true and viewer.
// The version starts as 1.0, and v1_1_routes raises the minor number later.
route get(std::string path, std::string handler_name, std::string summary, nlohmann::json schema,
          std::function<reply(const call&)> handler) {
    return {"GET",
            std::move(path),
            1,
            0,
            std::move(handler_name),
            std::move(summary),
            body_kind::none,
            {},
            std::move(schema),
            std::move(handler),
            true};
}

route post(std::string path, std::string handler_name, std::string summary, body_kind body,
           nlohmann::json schema, std::function<reply(const call&)> handler) {
    // Starts from get and then changes what differs: the method, the body kind, read_only (so HEAD
    // does not run it and synced wraps it) and the right needed, raised from viewer to operator.
    route r = get(std::move(path), std::move(handler_name), std::move(summary), std::move(schema),
                  std::move(handler));
    r.method = "POST";
    r.body = body;
    r.read_only = false;
    r.needs = role::operator_;
    return r;
}

namespace {

const nlohmann::json text_schema = {{"type", "string"}};
const nlohmann::json null_schema = {{"nullable", true}, {"description", "null"}};
const nlohmann::json text_list_schema = {{"type", "array"}, {"items", text_schema}};
const nlohmann::json json_text_schema = {
    {"type", "string"}, {"description", "A JSON text, sent as a JSON string: decode twice"}};

// A command route: an optional console line, then one command line to the sensor.
route command(std::string path, std::string handler_name, std::string summary,
              std::string console_line, std::function<void()> operation) {
    // A command is a GET route although it acts on the sensor, so read_only has to be cleared
    // below: otherwise HEAD could run it and synced would leave it unwrapped.
    route r = get(std::move(path), std::move(handler_name), std::move(summary), null_schema,
                  [console_line = std::move(console_line), operation](const call&) {
                      // Logged before the operation, so the line appears even if the operation
                      // throws. The text is passed as an argument to "{}", so braces in it are not
                      // read as a format.
                      if (!console_line.empty()) spdlog::info("{}", console_line);
                      operation();
                      return reply(nullptr);
                  });
    r.read_only = false;
    // A command moves the sensor: reading is not enough.
    r.needs = role::operator_;
    return r;
}

// The version object in the sensor's own order of lines.
std::string ordered_version_object(const version_info& info) {
    // Written by hand because an nlohmann::json object sorts its keys. Names and values still go
    // through dump for quotes, escapes and the replacement of invalid UTF-8. The entries B and A
    // with the texts 1 and 2 become {"B": "1", "A": "2"}; an empty report becomes {}.
    std::string body = "{";
    for (std::size_t i = 0; i < info.size(); ++i) {
        if (i) body += ", ";
        body += nlohmann::json(info[i].first)
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        body += ": ";
        body += nlohmann::json(info[i].second)
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return body + "}";
}

}  // namespace

std::vector<route> all_routes(const service_parts& parts) {
    std::vector<route> routes;
    sensor_driver* d = &parts.driver;
    sensor_store* s = &parts.driver.store();

    routes.push_back(
        post("/connectSerial", "connect_serial", "Connect to the sensor on a port",
             body_kind::com_port, {{"type", "integer"}, {"enum", {0, 1}}}, [d](const call& c) {
                 const std::string port = read_com_port(c.body).port;
                 // A NUL would cut the name short and open another device; no port
                 // name holds a control character.
                 if (holds_control_character(port)) {
                     throw refusal(refusal_kind::invalid, "port must not hold control characters");
                 }
                 return reply(d->connect(port));
             }));

    routes.push_back(get("/getComPorts", "get_com_ports", "The machine's serial ports",
                         text_list_schema, [](const call&) { return reply(all_serial_ports()); }));

    route output = get("/getSensorOutput", "get_sensor_output",
                       "Everything the sensor printed, with the service's notes", text_schema,
                       [s](const call& c) {
                           // Made as it is sent: never a copy of all of it.
                           return reply::made(s->sensor_output_made(c.index("since")));
                       });
    // get takes no query parameters, so a route that has them is kept in a variable, gets them
    // appended and is then added to the table. What is declared here is what check_query can test.
    // Without since, index gives 0 and the output is sent from its start.
    output.query.push_back({"since", false, param_kind::index,
                            "Character offset into the output: only what came after it"});
    routes.push_back(output);

    routes.push_back(
        command("/startScan", "start_sensor", "Start a scan", "", [d] { start_scan(*d, "O"); }));
    routes.push_back(command("/startFScan", "start_sensor", "Start a freshwater scan",
                             "Starting Freshwater Scan!", [d] { start_scan(*d, "F"); }));
    routes.push_back(command("/stopScan", "stop_sensor", "Stop the scan", "Stopping Scan!",
                             [d] { stop_scan(*d); }));
    routes.push_back(command("/shutdownScan", "shutdown_sensor", "Shut the sensor down",
                             "Shutting Down Sensor!", [d] { shutdown_scan(*d); }));
    routes.push_back(command("/abradeSensor", "abrade_sensor", "Abrade the sensor",
                             "Abrade message sent to Sensor!", [d] { abrade(*d); }));
    routes.push_back(command("/rebootSensor", "reboot_sensor", "Reboot the sensor",
                             "Reboot message sent to Sensor!", [d] { reboot(*d); }));

    // encoded sends the text as it stands; passing the string to reply directly would quote it as
    // a JSON string.
    routes.push_back(
        get("/getSensorVersion", "get_sensor_version", "The sensor's version information",
            {{"type", "object"}},
            [s](const call&) { return reply::encoded(ordered_version_object(get_version(*s))); }));
    routes.push_back(get("/getDataFiles", "get_data_files", "The data files the sensor listed",
                         text_list_schema, [s](const call&) { return reply(get_datafiles(*s)); }));

    route file = get("/getDataFile", "get_data_file", "One data file's content",
                     {{"oneOf", {text_list_schema, text_schema}}}, [d](const call& c) {
                         // Dereferenced without a test because f is declared required below:
                         // check_query refuses a request that lacks it. The reply is a JSON list
                         // when the answer has lines, otherwise a JSON string, as the oneOf schema
                         // says.
                         auto answer = get_datafile(*d, *c.query("f"));
                         return answer.lines ? reply(*answer.lines) : reply(answer.f);
                     });
    file.query.push_back(
        {"f", true, param_kind::text, "A line of the file listing, such as 'DATA07.CSV 512'"});
    file.read_only = false;  // asks the sensor for the file; still only reading for its rights
    routes.push_back(file);

    routes.push_back(get("/getLatestData", "get_latest_data",
                         "The latest measurement with the sensor's status", json_text_schema,
                         [s](const call&) { return reply::encoded(s->latest_data_reply()); }));

    route chart =
        get("/getChartData", "get_all_data", "The whole measurement series", json_text_schema,
            [s](const call& c) { return reply::made(s->chart_data_reply(c.index("since"))); });
    chart.query.push_back(
        {"since", false, param_kind::index, "Record index: only the records from it on"});
    routes.push_back(chart);

    routes.push_back(get("/getComPort", "get_com_port", "The port of the last connect request",
                         text_schema, [s](const call&) { return reply(s->asked_port()); }));

    routes.push_back(
        post("/saveSettings", "save_settings", "Save the interval and the sensor's clock",
             body_kind::sensor_settings, text_schema, [d](const call& c) {
                 const auto settings = read_sensor_settings(c.body);
                 // A line break in any of them would become a command of its own.
                 for (const auto* text : {&settings.interval, &settings.date, &settings.time}) {
                     if (holds_control_character(*text)) {
                         throw refusal(refusal_kind::invalid,
                                       "settings must not hold control characters");
                     }
                 }
                 // Checked first, so that a request is applied whole or not at all.
                 if (!sensor_date(settings.date)) {
                     throw refusal(refusal_kind::invalid, "date must be YYYY-MM-DD");
                 }
                 set_interval(*d, settings.interval);
                 set_datetime(*d, settings.date, settings.time);
                 return reply("Saved!");
             }));

    return routes;
}

namespace {

query_param run_id_param(std::string description) {
    return {"id", true, param_kind::index, std::move(description)};
}

// The sensor's serial number and firmware from its latest version report, when it gave them.
struct sensor_identity {
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware;
};

// Both values come from one call of get_version, so they belong to the same reading. The lookup
// goes through the entries in order and the first match wins; a name that is not there, or an
// empty report, gives no value.
sensor_identity identity_of(const sensor_store& store) {
    const auto version = get_version(store);
    auto field = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [key, value] : version) {
            if (key == name) return value;
        }
        return std::nullopt;
    };
    return {field("Serial Number"), field("Firmware Version")};
}

}  // namespace

namespace {

// The alarm limits every browser shares; the history file keeps them when there is one.
nlohmann::json alarm_limits_json(const sensor_store& store) {
    // Starts as an object, since a default json value would be sent as null when no limits are
    // set. A limit that is not set becomes null: low 7.5 without a high gives {"low": 7.5, "high":
    // null}.
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [quantity, limits] : store.alarm_limits_now()) {
        all[quantity] = {{"low", limits.low ? nlohmann::json(*limits.low) : nlohmann::json()},
                         {"high", limits.high ? nlohmann::json(*limits.high) : nlohmann::json()}};
    }
    return all;
}

// The widest chart a view is made for: wider than any screen.
constexpr std::size_t max_view_width = 10'000;

// A date and time the sensor can take: a real calendar day, and a time of day as HH:MM.
void check_clock_setting(const std::string& date, const std::string& time) {
    // Length and digits are tested before stoi, which would accept a sign or leading spaces and
    // throws on a text without digits. With at most four digits the value always fits an int.
    auto number = [](std::string_view t, std::size_t min, std::size_t max) -> std::optional<int> {
        if (t.size() < min || t.size() > max) return std::nullopt;
        if (t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        return std::stoi(std::string(t));
    };
    // Finds the two dashes; without the first, second is npos too and no part is read. 2026-2-9
    // has them at 4 and 6, which gives 2026, 2 and 9. A third dash falls into the day part and
    // fails the digit test.
    const std::size_t first = date.find('-');
    const std::size_t second = first == std::string::npos ? first : date.find('-', first + 1);
    std::optional<local_time> day;
    if (second != std::string::npos) {
        const auto y = number(std::string_view(date).substr(0, first), 4, 4);
        const auto m = number(std::string_view(date).substr(first + 1, second - first - 1), 1, 2);
        const auto d = number(std::string_view(date).substr(second + 1), 1, 2);
        if (y && m && d) day = make_local_time({*y, *m, *d, 0, 0, 0});
    }
    if (!day) throw refusal(refusal_kind::invalid, "date must be YYYY-MM-DD");
    // The fixed length and the colon at 2 are checked first, so both substr calls stay inside the
    // text. 04:02 gives 4 and 2; 4:02 has four characters and is refused.
    const auto hour =
        time.size() == 5 && time[2] == ':' ? number(time.substr(0, 2), 2, 2) : std::nullopt;
    const auto minute = hour ? number(time.substr(3, 2), 2, 2) : std::nullopt;
    // minute is set only when hour is, so testing it first makes both valid to read. 23:59 passes,
    // 24:00 does not.
    if (!minute || *hour > 23 || *minute > 59)
        throw refusal(refusal_kind::invalid, "time must be HH:MM");
}

// A setting the sensor answered it did not take is a failed request, and an event of the run.
void refuse_unless_taken(sensor_driver& driver, std::size_t from, const std::string& kind) {
    // from is the number of output entries before the setting was sent, so that only the output
    // since then is asked about. The event is added before the throw, because nothing after the
    // throw runs. Callers send the setting first and answer Saved! only if this returns.
    if (const auto answer = setting_refused(driver, from)) {
        driver.store().add_event(kind, "The sensor did not take the setting: " + *answer);
        throw refusal(refusal_kind::failed, "the sensor did not take it: " + *answer);
    }
}

// What the page needs beyond the first version: the tail of the output, and settings that
// touch only what the user changed.
std::vector<route> sensor_v1_1_routes(sensor_driver& driver, link_keeper* keeper) {
    sensor_driver* d = &driver;
    sensor_store* s = &driver.store();
    std::vector<route> routes;

    route series = get(
        "/getChartSeries", "get_chart_series",
        "The measurement series as plain JSON, times as numbers: {\"records\": 2, \"since\": 1, "
        "\"pH\": [8.05], \"Temperature\": [12.3], \"Salinity\": [35.1], \"Conductivity\": "
        "[52.7], \"Time\": [1709647629]}. Time: the sensor's clock as seconds from 1970-01-01 "
        "00:00:00 of that clock, no time zone. Non-finite readings are NaN, Infinity, -Infinity",
        {{"type", "object"}},
        [s](const call& c) { return reply::made(s->chart_series_reply(c.index("since"))); });
    series.query.push_back(
        {"since", false, param_kind::index, "Record index: only the records from it on"});
    routes.push_back(series);

    route view = get(
        "/getChartView", "get_chart_view",
        "A chart of a window for a width in pixels, read from the series' summary however long "
        "the run: {\"records\": 31536000, \"ordered\": true, \"first_time\": and \"last_time\": "
        "of the run, \"axis\": \"time\", \"from\": ..., "
        "\"to\": ..., \"width\": 1000, \"count\": records in the window, \"first\": the first's "
        "position, \"raw\": false, \"columns\": {\"count\": [...], \"first_time\": [...], "
        "\"last_time\": [...], \"pH\": {\"first\", \"last\", \"min\", \"max\", \"min_time\", "
        "\"max_time\"}, ...}, \"stats\": {\"pH\": {\"count\", \"min\", \"max\", \"mean\", "
        "\"sd\"}, ...}}: per pixel column the first, last, minimum and maximum of each quantity "
        "(count 0 and null for a column without records). With fewer than four records per column, "
        "\"raw\" "
        "is true and \"Time\", \"pH\", ... hold the window's records instead of \"columns\". "
        "Times are the sensor's clock as seconds, as in getChartSeries. With unflagged=1 the "
        "\"stats\" count only the records whose quality flags are ok, and \"unflagged\" is true",
        {{"type", "object"}}, [s](const call& c) {
            // Checks the inputs before the store is asked for the view, and fills request as it
            // goes. position is the value for axis=record, so from and to are then record
            // positions, not seconds.
            summary::view_request request;
            const auto axis = c.query("axis").value_or("time");
            if (axis != "time" && axis != "record") {
                throw refusal(refusal_kind::invalid, "axis must be time or record");
            }
            request.axis =
                axis == "time" ? summary::view_request::time : summary::view_request::position;
            // One loop for both ends, each name paired with the address of the field it fills.
            // check_query only tests that these parameters are there: an empty from= counts as
            // given, and number returns none for it, so it is refused here.
            for (const auto& [name, value] :
                 {std::pair{"from", &request.from}, std::pair{"to", &request.to}}) {
                const auto number = c.number(name);
                if (!number) throw refusal(refusal_kind::invalid, std::string(name) + " is needed");
                *value = *number;
            }
            // index gives a size_t; the range is tested before the cast to 32 bits, so nothing is
            // cut off: 4294967297 would otherwise turn into 1.
            const std::size_t width = c.index("width");
            if (width < 1 || width > max_view_width) {
                throw refusal(refusal_kind::invalid,
                              "width must be 1 to " + std::to_string(max_view_width));
            }
            request.width = static_cast<std::uint32_t>(width);
            const auto unflagged = c.query("unflagged").value_or("0");
            if (unflagged != "0" && unflagged != "1") {
                throw refusal(refusal_kind::invalid, "unflagged must be 0 or 1", "unflagged");
            }
            // The flags are read from the file: it holds every record first.
            if (unflagged == "1") s->sync();
            // A refusal from the sync above is not caught here, so a file that cannot be written
            // ends the request before any statistics are made.
            return reply::encoded(s->chart_view_reply(request, unflagged == "1"));
        });
    view.query.push_back({"from", true, param_kind::text,
                          "Start of the window: sensor-clock seconds, or a record position"});
    view.query.push_back(
        {"to", true, param_kind::text, "End of the window, included, in the same unit"});
    view.query.push_back({"width", true, param_kind::index, "Pixel columns, 1 to 10000"});
    view.query.push_back({"axis", false, param_kind::text,
                          "time (the default) or record, for a run whose clock went back"});
    view.query.push_back({"unflagged", false, param_kind::text,
                          "1: statistics of the records whose flags are ok only"});
    routes.push_back(view);

    route tail = get("/getSensorOutputTail", "get_sensor_output_tail",
                     "The end of the sensor output with its offsets: {start, end, text}; go on "
                     "with getSensorOutput?since=end",
                     {{"type", "object"}}, [s](const call& c) {
                         return reply::encoded(s->sensor_output_tail_reply(c.index("chars")));
                     });
    tail.query.push_back({"chars", true, param_kind::index, "How many characters at most"});
    routes.push_back(tail);

    route interval =
        post("/setInterval", "set_interval",
             "Save the measurement interval only; the sensor's clock is not touched. Refused "
             "(500) when the sensor answers that it did not take it",
             body_kind::none, text_schema, [d](const call& c) {
                 const std::string value = *c.query("interval");
                 if (value.empty() || value.size() > 5 ||
                     value.find_first_not_of("0123456789") != std::string::npos) {
                     throw refusal(refusal_kind::invalid, "interval must be 1 to 5 digits");
                 }
                 // Zero has several spellings within five digits: 0, 00 and 00000 hold nothing but
                 // zeros and are refused. 005 passes, and is handed on as typed.
                 if (value.find_first_not_of('0') == std::string::npos) {
                     throw refusal(refusal_kind::invalid, "interval must be at least 1 second");
                 }
                 // Taken before the setting is sent: counted afterwards, a quick refusal could
                 // already be among the entries and be missed by refuse_unless_taken.
                 const auto from =
                     d->store().read([](const store_view& v) { return v.output_entries(); });
                 set_interval(*d, value);
                 refuse_unless_taken(*d, from, "interval");
                 return reply("Saved!");
             });
    interval.query.push_back({"interval", true, param_kind::text, "Whole seconds, such as 5"});
    routes.push_back(interval);

    route clock = post(
        "/setClock", "set_clock",
        "Set the sensor's clock only. Without date and time, from this computer's clock so that "
        "the sensor's minute starts with the computer's: the setting is sent at the next minute "
        "and answered at once with {\"at\": \"2026-12-15 04:02:00\"}, its outcome an event. With "
        "date and time, those (the minute starts when the time line arrives, about 1 s after the "
        "request), refused (500) when the sensor answers that it did not take them",
        body_kind::none, text_schema, [d, keeper](const call& c) {
            // Three cases: neither value schedules the setting through the keeper and answers at
            // once; both set the given time now and check the sensor's answer; one alone is
            // refused. A value given but empty counts as given, and then fails one of the checks.
            const auto date = c.query("date");
            const auto time = c.query("time");
            if (!date && !time) {
                // keeper may be null, so it is tested before use. The open port is tested before
                // scheduling, so a request without a link gets a conflict at once rather than a
                // time at which nothing could be sent.
                if (!keeper) throw refusal(refusal_kind::unavailable, "not available here");
                if (!d->store().snapshot().link.open_port) {
                    throw refusal(refusal_kind::conflict, "no serial link open");
                }
                return reply(
                    nlohmann::json{{"at", format_timestamp(keeper->schedule_exact_clock())}});
            }
            if (!date || !time) throw refusal(refusal_kind::invalid, "date and time go together");
            check_clock_setting(*date, *time);
            const auto from =
                d->store().read([](const store_view& v) { return v.output_entries(); });
            set_datetime(*d, *date, *time);
            refuse_unless_taken(*d, from, "clock");
            return reply("Saved!");
        });
    clock.query.push_back({"date", false, param_kind::text, "YYYY-MM-DD (with time)"});
    clock.query.push_back({"time", false, param_kind::text, "HH:MM (with date)"});
    routes.push_back(clock);

    route limits =
        get("/getAlarmLimits", "get_alarm_limits",
            "The alarm limits every browser shares, by quantity: {\"pH\": {\"low\": "
            "7.5, \"high\": 8.5}}",
            {{"type", "object"}}, [s](const call&) { return reply(alarm_limits_json(*s)); });
    routes.push_back(limits);

    route set_limits = post(
        "/setAlarmLimits", "set_alarm_limits",
        "Set or clear one quantity's alarm limits (an empty or absent limit is none); answers all "
        "of them",
        body_kind::none, {{"type", "object"}}, [s](const call& c) {
            const std::string quantity = *c.query("quantity");
            if (quantity != "pH" && quantity != "Temperature" && quantity != "Salinity" &&
                quantity != "Conductivity") {
                throw refusal(refusal_kind::invalid,
                              "quantity must be pH, Temperature, Salinity or Conductivity");
            }
            // Both limits are always passed on together. A request with low=7.5 and no high asks
            // for a low limit only, so a client that wants to keep the other limit has to send it
            // again. number has already refused text that is not a finite number, so the
            // comparison below is between real numbers; equal limits are allowed.
            const alarm_limits asked{c.number("low"), c.number("high")};
            if (asked.low && asked.high && *asked.low > *asked.high) {
                throw refusal(refusal_kind::invalid, "low must not be above high");
            }
            s->set_alarm_limits(quantity, asked);
            // Called here although synced does it as well: that wrapper swallows a refusal, while
            // here it fails the request, so a success reply means that the sync went through.
            s->sync();
            return reply(alarm_limits_json(*s));
        });
    set_limits.query.push_back(
        {"quantity", true, param_kind::text, "pH, Temperature, Salinity or Conductivity"});
    set_limits.query.push_back({"low", false, param_kind::text, "A number, or empty for none"});
    set_limits.query.push_back({"high", false, param_kind::text, "A number, or empty for none"});
    routes.push_back(set_limits);

    routes.push_back(
        get("/getServiceVersion", "get_service_version",
            "This service's own version: {\"version\": \"1.1.0\", \"build\": "
            "\"1.1.0 (50ee61f)\"}",
            {{"type", "object"}}, [](const call&) {
                return reply({{"version", program_version()}, {"build", version_text()}});
            }));

    routes.push_back(command("/askVersion", "ask_version",
                             "Ask the sensor for a fresh version report (it lands in the output)",
                             "", [d] { d->write_line(protocol::version); }));
    return routes;
}

}  // namespace

namespace {
// New runs a minute from one client of another computer, and from all of them.
constexpr std::size_t runs_per_client = 6;
// Held against all these clients together: with 6 each, three clients can use their full share
// (18), and a fourth gets only 2 more in the same minute.
constexpr std::size_t runs_in_all = 20;
}  // namespace

// The 1.0 routes come first, made anew, so a client of 1.1 finds them under its own prefix too.
// history may be null, which is why handlers pass it through history_of instead of using the
// pointer directly.
std::vector<route> v1_1_routes(const service_parts& parts) {
    std::vector<route> routes = all_routes(parts);
    sensor_store* s = &parts.driver.store();
    storage::history* history = parts.history;

    const nlohmann::json run_schema = {{"type", "object"}};
    route list = get("/getRuns", "get_runs", "The runs of the history file, oldest first",
                     {{"type", "array"}, {"items", run_schema}}, [history](const call&) {
                         nlohmann::json runs = nlohmann::json::array();
                         for (const auto& run : history_of(history).runs()) {
                             runs.push_back(run_json(run));
                         }
                         return reply(runs);
                     });
    routes.push_back(list);

    // The run's records, whole or a window, as CSV or as a spreadsheet.
    auto window_of = [s](const call& c) {
        storage::csv_options window;
        window.from = c.index("from");
        // to is set only when given, because index would return 0 for an absent one and the window
        // would end at the first record.
        if (c.query("to")) window.to = c.index("to");
        // The window holds whole seconds, so fractions are rounded inwards: from_time=10.2 starts
        // at 11 and to_time=10.8 ends at 10. Rounding the other way would let in a record outside
        // what was asked.
        if (const auto t = c.number("from_time")) {
            window.from_time = static_cast<std::int64_t>(std::ceil(*t));
        }
        if (const auto t = c.number("to_time")) {
            window.to_time = static_cast<std::int64_t>(std::floor(*t));
        }
        const auto sensor = identity_of(*s);
        window.serial_number = sensor.serial_number;
        window.firmware = sensor.firmware;
        return window;
    };
    auto export_reply = [](std::shared_ptr<storage::csv_reader> reader, std::int64_t id,
                           std::string content_type, std::string_view suffix) {
        const auto window = reader->window();
        // The parts are made after the handler has returned. The producer's copy of the shared
        // pointer keeps the reader alive until then. No size is passed, so over HTTP/1.1 the reply
        // goes out in chunks.
        reply r = reply::made([reader] { return reader->next(); });
        r.content_type = std::move(content_type);
        r.headers.emplace_back("Content-Disposition",
                               attachment(storage::export_file_name(id, window, suffix)));
        return r;
    };
    // Shared by the CSV and spreadsheet routes so that both take the same window; window_of reads
    // these names, so a change here needs one there.
    auto window_params = [](route& r) {
        r.query.push_back(run_id_param("The run's id, from /getRuns"));
        r.query.push_back({"from", false, param_kind::index,
                           "The first record's position in the run, from 0 (default 0)"});
        r.query.push_back({"to", false, param_kind::index,
                           "The last record's position, inclusive (default the run's last)"});
        r.query.push_back({"from_time", false, param_kind::text,
                           "Only records from this time of the sensor's clock on, in seconds as "
                           "getChartSeries gives them"});
        r.query.push_back({"to_time", false, param_kind::text,
                           "Only records up to this time, inclusive, in the same seconds"});
    };
    route csv =
        get("/getRunCsv", "get_run_csv",
            "One run as CSV (the current one included), whole or from one record to another: its "
            "metadata as comment lines, the units in the header row, the quality flags last",
            {{"type", "string"}, {"format", "text/csv"}},
            [history, window_of, export_reply](const call& c) {
                // The run is opened inside the handler, so an error in opening it comes before any
                // of the reply is sent. Once the parts are on their way, a failure can only cut
                // the reply short.
                const auto id = static_cast<std::int64_t>(c.index("id"));
                return export_reply(history_of(history).open_csv(id, window_of(c)), id,
                                    "text/csv; charset=utf-8", ".csv");
            });
    window_params(csv);
    routes.push_back(csv);

    route xlsx = get(
        "/getRunXlsx", "get_run_xlsx",
        "One run as a spreadsheet (.xlsx: sheets Records, Events, Calibration, Run), whole or a "
        "window as for getRunCsv; refused (503) where this build writes no spreadsheets",
        {{"type", "string"}, {"format", "binary"}},
        [history, window_of, export_reply](const call& c) {
            // The spreadsheet comes through the same reader type as the CSV, so export_reply
            // streams both alike; only the content type and the suffix differ.
            const auto id = static_cast<std::int64_t>(c.index("id"));
            return export_reply(history_of(history).open_xlsx(id, window_of(c)), id,
                                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                                ".xlsx");
        });
    window_params(xlsx);
    routes.push_back(xlsx);

    // Runs another computer starts are a fair share, as its notes are.
    auto runs = std::make_shared<access::rate_limit>(runs_per_client, runs_in_all);
    // The handler holds the rate limit by shared pointer, so each copy of this route counts into
    // the same one. Another call of v1_1_routes would start a second, separate count.
    route start = post("/newRun", "new_run",
                       "Close the current run and start a new one: the series and the latest "
                       "measurement start empty, the sensor output stays. An optional body names "
                       "the new run's metadata, as for setRunInfo; it takes the current units",
                       body_kind::optional_object, run_schema, [s, history, runs](const call& c) {
                           // The body is read before a share is spent, so a request whose details
                           // are refused costs the client nothing. The share is spent before the
                           // run is made; local callers spend none.
                           const run_details details = storage::apply_details(c.body);
                           if (c.account != "local") runs->spend_or_refuse(c.account, "new runs");
                           const auto sensor = identity_of(*s);
                           spdlog::info("Starting a new run");
                           return reply(run_json(history_of(history).new_run(
                               sensor.serial_number, sensor.firmware, details)));
                       });
    routes.push_back(start);

    route remove = post("/deleteRun", "delete_run", "Delete a run that is over, with its records",
                        body_kind::none, null_schema, [s, history](const call& c) {
                            const auto id = static_cast<std::int64_t>(c.index("id"));
                            // If this throws, the event below is not added, so the events name
                            // only runs that were deleted.
                            history_of(history).delete_run(id);
                            // The current run tells who deleted which.
                            s->add_event("run", "Run " + std::to_string(id) + " deleted");
                            return reply(nullptr);
                        });
    remove.query.push_back(run_id_param("The run's id, from /getRuns"));
    remove.needs = role::admin;
    routes.push_back(remove);
    for (auto& r : sensor_v1_1_routes(parts.driver, parts.keeper)) routes.push_back(std::move(r));
    for (auto& r : state_routes(parts.driver, parts.keeper)) routes.push_back(std::move(r));
    for (auto& r : lab_routes(*s)) routes.push_back(std::move(r));
    for (auto& r : run_routes(*s, history)) routes.push_back(std::move(r));
    for (auto& r : mail_routes(parts.mail)) routes.push_back(std::move(r));
    for (auto& r : access_routes(parts.gate, *s)) routes.push_back(std::move(r));
    // Has to come after the last table is added, so that every route carries 1.1, the ones from
    // all_routes included. A route added below this line would keep the minor version its maker
    // gave it.
    for (auto& r : routes) r.minor = 1;
    return routes;
}

std::vector<route> unversioned_routes(const service_parts& parts, const http_service& service) {
    const sensor_store* s = &parts.driver.store();
    const http_service* frame = &service;
    // This and the two lambdas after it are called at each request, not once when the table is
    // built, so a reply shows the present state. A part that is absent is a null pointer here and
    // becomes no value in the report.
    auto mqtt_status = [mqtt = parts.mqtt]() -> std::optional<telemetry::mqtt_status> {
        if (!mqtt) return std::nullopt;
        return mqtt->status();
    };
    auto storage_status = [history = parts.history]() -> std::optional<storage::storage_status> {
        if (!history) return std::nullopt;
        return history->status();
    };
    auto mail_status = [mail = parts.mail]() -> std::optional<telemetry::mail_status> {
        if (!mail) return std::nullopt;
        return mail->status();
    };
    route health =
        get("/health", "get_health", "The service's health at a glance", {{"type", "object"}},
            [s, storage_status, mqtt_status, mail_status](const call&) {
                reply r(health_report(s->snapshot(), storage_status(), mqtt_status(), now_local(),
                                      mail_status()));
                r.content_type = "application/health+json";
                return r;
            });
    route metrics =
        get("/metrics", "get_metrics", "The service's state for Prometheus",
            {{"type", "string"}, {"format", "Prometheus text exposition 0.0.4"}},
            [s, frame, mqtt_status](const call&) {
                // The counts are read from the service at request time, which is why its pointer
                // is kept. encoded sends the Prometheus text as it is, where the JSON constructor
                // would put it in quotes.
                reply r = reply::encoded(metrics_text(*s, frame->request_counts(), mqtt_status()));
                r.content_type = metrics_content_type;
                return r;
            });
    health.takes_lock = false;
    metrics.takes_lock = false;
    return {health, metrics};
}

namespace {

// Whatever a command changed (its event, say) is in the history file before its reply goes.
// When the file cannot be written the reply stands, since the command did reach the sensor;
// /health tells. Routes whose whole point is to store something refuse instead (they sync
// themselves).
route synced(route r, const sensor_store& store) {
    if (r.read_only) return r;
    // The old handler is moved into the new one that replaces it. store is held by reference, so
    // it must outlive the route.
    r.handler = [handler = std::move(r.handler), &store](const call& c) {
        // Outside the try, so a refusal by the handler itself reaches the caller; only one from
        // sync is swallowed. Other kinds of exception from sync still pass.
        reply answer = handler(c);
        try {
            store.sync();
        } catch (const refusal&) {
        }
        return answer;
    };
    return r;
}

}  // namespace

void register_all(http_service& service, const service_parts& parts) {
    const sensor_store& store = parts.driver.store();
    // The 1.0 routes are registered twice, here and, through v1_1_routes, under the 1.1 prefix:
    // two sets of handlers over one driver and store.
    for (auto& r : all_routes(parts)) service.add_route(synced(std::move(r), store));
    for (auto& r : v1_1_routes(parts)) service.add_route(synced(std::move(r), store));
    // Not wrapped: both are get routes, which synced would return unchanged.
    for (auto& r : unversioned_routes(parts, service)) service.add_unversioned_route(std::move(r));
    service.finish_routes();
}

}  // namespace qel::api
