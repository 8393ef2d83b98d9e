#pragma once
// The route table of the service: every route with its handler, input and reply.
#include <vector>

#include "api/frame.hpp"

namespace qel {
struct sensor_state;
}

namespace qel::api {

std::vector<route> all_routes(sensor_state& state);

// Routes outside the version prefix ("/health").
std::vector<route> unversioned_routes(sensor_state& state);

// Registers everything and finishes the frame.
void register_all(http_service& service, sensor_state& state);

}  // namespace qel::api
