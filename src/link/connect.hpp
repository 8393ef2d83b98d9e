#pragma once
// The connect sequence: settle the rate, open the link, ask for the version, set the sensor's
// clock when it has none, start the output reader, ask for the version again.
#include <string>
#include <string_view>
#include <vector>

#include "sensor/state.hpp"

namespace qel {

// Settles the rate and opens the link; true when the link is open. Throws when the port cannot
// be opened.
bool connectSerial(sensor_state& state, const std::string& port);

// The whole sequence; 1 when it completes, 0 when the link did not open.
int connect(sensor_state& state, const std::string& port);

// The values of every "System Date (MM/DD/YY)" line of a version answer, in order.
// "System Date (MM/DD/YY): 00/00/00: x" gives "00/00/00".
std::vector<std::string> system_dates(std::string_view answer);

}  // namespace qel
