#pragma once
// The route table of the service: every route with its handler, input and reply.
#include <vector>

#include "api/frame.hpp"

namespace qel {
class sensor_store;
class sensor_driver;
class link_keeper;
namespace storage {
class history;
}
namespace telemetry {
class mqtt_publisher;
class mail_notifier;
}  // namespace telemetry
}  // namespace qel

namespace qel::api {

// What the routes act on; `history`, `mqtt` and `mail` are null while they are off.
struct service_parts {
    sensor_driver& driver;
    storage::history* history = nullptr;
    const telemetry::mqtt_publisher* mqtt = nullptr;
    link_keeper* keeper = nullptr;  // the service's own care of the link
    telemetry::mail_notifier* mail = nullptr;
    access::gate* gate = nullptr;  // who may do what; null: everyone is local
};

// Version 1.0, as it always was.
std::vector<route> all_routes(const service_parts& parts);

// Version 1.1: every route of 1.0 unchanged, and the runs of the history file (while it is off
// those routes answer 409).
std::vector<route> v1_1_routes(const service_parts& parts);

// Routes outside the version prefix ("/health", "/metrics"). They run without the
// one-at-a-time lock: a monitor is answered while a command holds the sensor.
std::vector<route> unversioned_routes(const service_parts& parts, const http_service& service);

// Registers everything and finishes the frame.
void register_all(http_service& service, const service_parts& parts);

}  // namespace qel::api
