#pragma once
// What the service knows and judges by itself, for version 1.1: the sensor's scan state as the
// sensor told it, the computer's clock and zone, the alarms with their acknowledgement, and
// closing the link.
#include <vector>

#include "api/frame.hpp"

namespace qel {
class sensor_driver;
class link_keeper;
}  // namespace qel

namespace qel::api {

std::vector<route> state_routes(sensor_driver& driver, link_keeper* keeper);

}  // namespace qel::api
