#include "api/bodies.hpp"

#include <array>
#include <span>

namespace qel::api {
namespace {

std::span<const char* const> fields_of(body_kind kind) {
    static constexpr std::array<const char*, 1> com_port = {"port"};
    static constexpr std::array<const char*, 3> settings = {"date", "time", "interval"};
    switch (kind) {
        case body_kind::com_port:
            return com_port;
        case body_kind::sensor_settings:
            return settings;
        case body_kind::none:
            break;
    }
    return {};
}

}  // namespace

std::optional<client_error> validate_body(body_kind kind, std::string_view raw) {
    if (kind == body_kind::none) return std::nullopt;
    // Invalid UTF-8 inside a JSON text is refused by the parser as well.
    const auto body = nlohmann::json::parse(raw, nullptr, false);
    if (body.is_discarded()) return client_error{400, "request body is not valid JSON"};
    if (!body.is_object()) return client_error{422, "request body must be a JSON object"};
    for (const char* field : fields_of(kind)) {
        const auto it = body.find(field);
        if (it == body.end()) {
            return client_error{422, std::string("missing field '") + field + "'"};
        }
        if (!it->is_string()) {
            return client_error{422, std::string("field '") + field + "' must be text"};
        }
    }
    return std::nullopt;
}

ComPort read_com_port(const nlohmann::json& body) { return {body.at("port").get<std::string>()}; }

SensorSettings read_sensor_settings(const nlohmann::json& body) {
    return {body.at("date").get<std::string>(), body.at("time").get<std::string>(),
            body.at("interval").get<std::string>()};
}

}  // namespace qel::api
