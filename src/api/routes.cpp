#include "api/routes.hpp"

#include "sensor/state.hpp"

namespace qel::api {
namespace {

const nlohmann::json text_schema = {{"type", "string"}};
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
            std::move(handler)};
}

}  // namespace

std::vector<route> all_routes(sensor_state& state) {
    std::vector<route> routes;

    route output = get("/getSensorOutput", "get_sensor_output",
                       "Everything the sensor printed, with the service's notes", text_schema,
                       [&state](const call& c) {
                           return reply::encoded(sensor_output_reply(state, c.index("since")));
                       });
    output.query.push_back({"since", false, param_kind::index,
                            "Character offset into the output: only what came after it"});
    routes.push_back(output);

    routes.push_back(
        get("/getLatestData", "get_latest_data", "The latest measurement with the sensor's status",
            json_text_schema,
            [&state](const call&) { return reply::encoded(latest_data_reply(state)); }));

    route chart = get("/getChartData", "get_all_data", "The whole measurement series",
                      json_text_schema, [&state](const call& c) {
                          return reply::encoded(chart_data_reply(state, c.index("since")));
                      });
    chart.query.push_back(
        {"since", false, param_kind::index, "Record index: only the records from it on"});
    routes.push_back(chart);

    return routes;
}

std::vector<route> unversioned_routes(sensor_state&) { return {}; }

void register_all(http_service& service, sensor_state& state) {
    for (auto& r : all_routes(state)) service.add_route(std::move(r));
    for (auto& r : unversioned_routes(state)) service.add_unversioned_route(std::move(r));
    service.finish_routes();
}

}  // namespace qel::api
