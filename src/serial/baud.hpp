#pragma once
// Finding the sensor's line rate by probing: a fast pass sends the probe whole at each rate, a
// slow pass one character at a time, up to five times per rate.
#include <array>
#include <string>
#include <string_view>

namespace qel {

class serial_link;

constexpr std::array<int, 7> probe_rates = {57600, 9600, 14400, 19200, 28800, 38400, 115200};
constexpr int fallback_rate = 57600;

// Opens its own connection on `port`, probes, closes it on every way out and returns the rate
// at which the sensor answered (57600 when nothing did). Throws when the port cannot be opened
// or a write or read fails.
int guess_baud_rate(const std::string& port, std::string_view probe);

// Writes the probe one character at a time, `repetitions` times; true when anything came back.
bool run_slow_command(serial_link& probe_link, std::string_view probe, int repetitions = 5);

// Reads what arrives until a read of the probe's time-out brings nothing (2 s at most);
// true when any byte came.
bool drain_probe(serial_link& probe_link);

}  // namespace qel
