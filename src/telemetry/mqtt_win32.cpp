// Windows builds carry no MQTT client: the keys are read, and the console says MQTT is off.
#include <spdlog/spdlog.h>

#include "telemetry/mqtt.hpp"

namespace qel::telemetry {

struct mqtt_publisher::impl {};

mqtt_publisher::mqtt_publisher(sensor_store&, mqtt_config) {}
mqtt_publisher::~mqtt_publisher() = default;
mqtt_status mqtt_publisher::status() const { return {}; }

std::unique_ptr<mqtt_publisher> start_mqtt(sensor_store&, const properties& values) {
    if (const auto it = values.find("mqtt_broker"); it != values.end() && !it->second.empty()) {
        spdlog::error(
            "MQTT is off: mqtt_broker is set, but MQTT is not available in this build "
            "(it is on Linux only)");
    }
    return nullptr;
}

}  // namespace qel::telemetry
