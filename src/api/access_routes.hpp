#pragma once
// Signing in and out, and the accounts and tokens an admin keeps for other computers.
#include <vector>

#include "api/frame.hpp"

namespace qel {
class sensor_store;
}

namespace qel::api {

// `gate` is null in the frame's own tests: then nobody signs in and the lists are empty.
std::vector<route> access_routes(access::gate* gate, sensor_store& store);

}  // namespace qel::api
