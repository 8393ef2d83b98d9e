#pragma once
// The route table of the service: every route with its handler, input and reply.
#include <vector>

#include "api/frame.hpp"

namespace qel {
struct sensor_state;
namespace storage {
class history;
}
}  // namespace qel

namespace qel::api {

// Version 1.0, as it always was.
std::vector<route> all_routes(sensor_state& state);

// Version 1.1: every route of 1.0 unchanged, and the runs of the history file (`history` null
// when it is off: those routes then answer 409).
std::vector<route> v1_1_routes(sensor_state& state, storage::history* history);

// Routes outside the version prefix ("/health").
std::vector<route> unversioned_routes(sensor_state& state);

// Registers everything and finishes the frame.
void register_all(http_service& service, sensor_state& state, storage::history* history = nullptr);

}  // namespace qel::api
