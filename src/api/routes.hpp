#pragma once
// The route table of the service: every route with its handler, input and reply.
#include <vector>

#include "api/frame.hpp"

namespace qel {
struct sensor_state;
namespace storage {
class history;
}
namespace telemetry {
class mqtt_publisher;
}
}  // namespace qel

namespace qel::api {

// Version 1.0, as it always was.
std::vector<route> all_routes(sensor_state& state);

// Version 1.1: every route of 1.0 unchanged, and the runs of the history file (`history` null
// when it is off: those routes then answer 409).
std::vector<route> v1_1_routes(sensor_state& state, storage::history* history);

// Routes outside the version prefix ("/health", "/metrics"); `mqtt` null when MQTT is off. They
// run without the one-at-a-time lock: a monitor is answered while a command holds the sensor.
std::vector<route> unversioned_routes(sensor_state& state, const http_service& service,
                                      const telemetry::mqtt_publisher* mqtt = nullptr);

// Registers everything and finishes the frame.
void register_all(http_service& service, sensor_state& state, storage::history* history = nullptr,
                  const telemetry::mqtt_publisher* mqtt = nullptr);

}  // namespace qel::api
