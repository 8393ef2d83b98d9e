#include "api/routes.hpp"

#include <spdlog/spdlog.h>

#include "api/health.hpp"
#include "api/metrics.hpp"
#include "link/commands.hpp"
#include "link/connect.hpp"
#include "link/ports.hpp"
#include "link/serial_link.hpp"
#include "queries/sensor_log.hpp"
#include "sensor/state.hpp"
#include "storage/history.hpp"

namespace qel::api {
namespace {

const nlohmann::json text_schema = {{"type", "string"}};
const nlohmann::json null_schema = {{"nullable", true}, {"description", "null"}};
const nlohmann::json text_list_schema = {{"type", "array"}, {"items", text_schema}};
const nlohmann::json json_text_schema = {
    {"type", "string"}, {"description", "A JSON text, sent as a JSON string: decode twice"}};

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
    route r = get(std::move(path), std::move(handler_name), std::move(summary), std::move(schema),
                  std::move(handler));
    r.method = "POST";
    r.body = body;
    r.read_only = false;
    return r;
}

// A command route: an optional console line, then one command line to the sensor.
route command(std::string path, std::string handler_name, std::string summary,
              std::string console_line, std::function<void()> operation) {
    route r = get(std::move(path), std::move(handler_name), std::move(summary), null_schema,
                  [console_line = std::move(console_line), operation](const call&) {
                      if (!console_line.empty()) spdlog::info("{}", console_line);
                      operation();
                      return reply(nullptr);
                  });
    r.read_only = false;
    return r;
}

// The version object in the sensor's own order of lines.
std::string ordered_version_object(const version_info& info) {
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

std::vector<route> all_routes(sensor_state& state) {
    std::vector<route> routes;
    sensor_state* s = &state;

    routes.push_back(post("/connectSerial", "connect_serial", "Connect to the sensor on a port",
                          body_kind::com_port, {{"type", "integer"}, {"enum", {0, 1}}},
                          [s](const call& c) {
                              const std::string port = read_com_port(c.body).port;
                              // A NUL would cut the name short and open another device; no port
                              // name holds a control character.
                              if (holds_control_character(port)) {
                                  throw request_error(422, "port must not hold control characters");
                              }
                              return reply(connect(*s, port));
                          }));

    routes.push_back(get("/getComPorts", "get_com_ports", "The machine's serial ports",
                         text_list_schema, [](const call&) { return reply(all_serial_ports()); }));

    route output = get(
        "/getSensorOutput", "get_sensor_output",
        "Everything the sensor printed, with the service's notes", text_schema,
        [s](const call& c) { return reply::encoded(sensor_output_reply(*s, c.index("since"))); });
    output.query.push_back({"since", false, param_kind::index,
                            "Character offset into the output: only what came after it"});
    routes.push_back(output);

    routes.push_back(
        command("/startScan", "start_sensor", "Start a scan", "", [s] { start_scan(*s, "O"); }));
    routes.push_back(command("/startFScan", "start_sensor", "Start a freshwater scan",
                             "Starting Freshwater Scan!", [s] { start_scan(*s, "F"); }));
    routes.push_back(command("/stopScan", "stop_sensor", "Stop the scan", "Stopping Scan!",
                             [s] { stop_scan(*s); }));
    routes.push_back(command("/shutdownScan", "shutdown_sensor", "Shut the sensor down",
                             "Shutting Down Sensor!", [s] { shutdown_scan(*s); }));
    routes.push_back(command("/abradeSensor", "abrade_sensor", "Abrade the sensor",
                             "Abrade message sent to Sensor!", [s] { abrade(*s); }));
    routes.push_back(command("/rebootSensor", "reboot_sensor", "Reboot the sensor",
                             "Reboot message sent to Sensor!", [s] { reboot(*s); }));

    routes.push_back(
        get("/getSensorVersion", "get_sensor_version", "The sensor's version information",
            {{"type", "object"}},
            [s](const call&) { return reply::encoded(ordered_version_object(get_version(*s))); }));
    routes.push_back(get("/getDataFiles", "get_data_files", "The data files the sensor listed",
                         text_list_schema, [s](const call&) { return reply(get_datafiles(*s)); }));

    route file = get("/getDataFile", "get_data_file", "One data file's content",
                     {{"oneOf", {text_list_schema, text_schema}}}, [s](const call& c) {
                         auto answer = get_datafile(*s, *c.query("f"));
                         return answer.lines ? reply(*answer.lines) : reply(answer.f);
                     });
    file.query.push_back(
        {"f", true, param_kind::text, "A line of the file listing, such as 'DATA07.CSV 512'"});
    file.read_only = false;  // asks the sensor for the file
    routes.push_back(file);

    routes.push_back(get("/getLatestData", "get_latest_data",
                         "The latest measurement with the sensor's status", json_text_schema,
                         [s](const call&) { return reply::encoded(latest_data_reply(*s)); }));

    route chart =
        get("/getChartData", "get_all_data", "The whole measurement series", json_text_schema,
            [s](const call& c) { return reply::encoded(chart_data_reply(*s, c.index("since"))); });
    chart.query.push_back(
        {"since", false, param_kind::index, "Record index: only the records from it on"});
    routes.push_back(chart);

    routes.push_back(get("/getComPort", "get_com_port", "The port of the last connect request",
                         text_schema, [s](const call&) {
                             std::lock_guard lock(s->mutex);
                             return reply(s->connected_port);
                         }));

    routes.push_back(
        post("/saveSettings", "save_settings", "Save the interval and the sensor's clock",
             body_kind::sensor_settings, text_schema, [s](const call& c) {
                 const auto settings = read_sensor_settings(c.body);
                 // A line break in any of them would become a command of its own.
                 for (const auto* text : {&settings.interval, &settings.date, &settings.time}) {
                     if (holds_control_character(*text)) {
                         throw request_error(422, "settings must not hold control characters");
                     }
                 }
                 // Checked first, so that a request is applied whole or not at all.
                 if (!sensor_date(settings.date)) {
                     throw request_error(422, "date must be YYYY-MM-DD");
                 }
                 set_interval(*s, settings.interval);
                 set_datetime(*s, settings.date, settings.time);
                 return reply("Saved!");
             }));

    return routes;
}

namespace {

storage::history& history_of(storage::history* history) {
    if (!history)
        throw request_error(409, "the history file is off (data_file= in qel.properties)");
    return *history;
}

nlohmann::json run_json(const storage::run_info& run) {
    auto time = [](const std::optional<local_time>& t) -> nlohmann::json {
        if (!t) return nullptr;
        return storage::iso_local(*t);
    };
    auto text = [](const std::optional<std::string>& t) -> nlohmann::json {
        if (!t) return nullptr;
        return *t;
    };
    return {{"id", run.id},
            {"started", time(run.started)},
            {"ended", time(run.ended)},
            {"current", !run.ended},
            {"records", run.records},
            {"serial_number", text(run.serial_number)},
            {"firmware", text(run.firmware)}};
}

// Turns the history's refusals into replies.
template <typename F>
auto refusing(F&& f) {
    try {
        return f();
    } catch (const storage::run_refused& e) {
        throw request_error(e.status, e.what());
    }
}

query_param run_id_param(std::string description) {
    return {"id", true, param_kind::index, std::move(description)};
}

}  // namespace

std::vector<route> v1_1_routes(sensor_state& state, storage::history* history) {
    std::vector<route> routes = all_routes(state);
    sensor_state* s = &state;

    const nlohmann::json run_schema = {{"type", "object"}};
    route list =
        get("/getRuns", "get_runs", "The runs of the history file, oldest first",
            {{"type", "array"}, {"items", run_schema}}, [history](const call&) {
                nlohmann::json runs = nlohmann::json::array();
                for (const auto& run : refusing([&] { return history_of(history).runs(); })) {
                    runs.push_back(run_json(run));
                }
                return reply(runs);
            });
    routes.push_back(list);

    route csv = get("/getRunCsv", "get_run_csv", "One run as CSV (the current one included)",
                    {{"type", "string"}, {"format", "text/csv"}}, [history](const call& c) {
                        auto pieces = std::make_shared<text_pieces>();
                        refusing([&] {
                            history_of(history).write_csv(static_cast<std::int64_t>(c.index("id")),
                                                          [&](std::string_view piece) {
                                                              pieces->add_owned(std::string(piece));
                                                          });
                            return 0;
                        });
                        reply r = reply::encoded(std::move(*pieces));
                        r.content_type = "text/csv; charset=utf-8";
                        return r;
                    });
    csv.query.push_back(run_id_param("The run's id, from /getRuns"));
    routes.push_back(csv);

    route start = post("/newRun", "new_run",
                       "Close the current run and start a new one: the series and the latest "
                       "measurement start empty, the sensor output stays",
                       body_kind::none, run_schema, [s, history](const call&) {
                           const auto version = get_version(*s);
                           auto field = [&](std::string_view name) -> std::optional<std::string> {
                               for (const auto& [key, value] : version) {
                                   if (key == name) return value;
                               }
                               return std::nullopt;
                           };
                           spdlog::info("Starting a new run");
                           return reply(run_json(refusing([&] {
                               return history_of(history).new_run(field("Serial Number"),
                                                                  field("Firmware Version"));
                           })));
                       });
    routes.push_back(start);

    route remove =
        post("/deleteRun", "delete_run", "Delete a run that is over, with its records",
             body_kind::none, null_schema, [history](const call& c) {
                 refusing([&] {
                     history_of(history).delete_run(static_cast<std::int64_t>(c.index("id")));
                     return 0;
                 });
                 return reply(nullptr);
             });
    remove.query.push_back(run_id_param("The run's id, from /getRuns"));
    routes.push_back(remove);
    for (auto& r : routes) r.minor = 1;
    return routes;
}

std::vector<route> unversioned_routes(sensor_state& state, const http_service& service,
                                      const telemetry::mqtt_publisher* mqtt) {
    sensor_state* s = &state;
    const http_service* frame = &service;
    auto mqtt_status = [mqtt]() -> std::optional<telemetry::mqtt_status> {
        if (!mqtt) return std::nullopt;
        return mqtt->status();
    };
    route health = get("/health", "get_health", "The service's health at a glance",
                       {{"type", "object"}}, [s, mqtt_status](const call&) {
                           reply r(health_report(*s, mqtt_status()));
                           r.content_type = "application/health+json";
                           return r;
                       });
    route metrics =
        get("/metrics", "get_metrics", "The service's state for Prometheus",
            {{"type", "string"}, {"format", "Prometheus text exposition 0.0.4"}},
            [s, frame, mqtt_status](const call&) {
                reply r = reply::encoded(metrics_text(*s, frame->request_counts(), mqtt_status()));
                r.content_type = metrics_content_type;
                return r;
            });
    health.takes_lock = false;
    metrics.takes_lock = false;
    return {health, metrics};
}

void register_all(http_service& service, sensor_state& state, storage::history* history,
                  const telemetry::mqtt_publisher* mqtt) {
    for (auto& r : all_routes(state)) service.add_route(std::move(r));
    for (auto& r : v1_1_routes(state, history)) service.add_route(std::move(r));
    for (auto& r : unversioned_routes(state, service, mqtt)) {
        service.add_unversioned_route(std::move(r));
    }
    service.finish_routes();
}

}  // namespace qel::api
