#pragma once
// The two request bodies and their validation, done before any handler runs.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qel::api {

struct ComPort {
    std::string port;
};

struct SensorSettings {
    std::string date;
    std::string time;
    std::string interval;
};

enum class body_kind { none, com_port, sensor_settings };

struct client_error {
    int status;  // 400 not JSON, 422 wrong shape
    std::string message;
};

// Checks `raw` against the body's required text fields; nullopt when it is acceptable.
// Members beyond the declared fields are ignored.
std::optional<client_error> validate_body(body_kind kind, std::string_view raw);

ComPort read_com_port(const nlohmann::json& body);
SensorSettings read_sensor_settings(const nlohmann::json& body);

}  // namespace qel::api
