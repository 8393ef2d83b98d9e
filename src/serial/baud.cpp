/*
 * Tries line rates in turn until the device sends something back. guess_baud_rate writes the whole
 * probe at each rate, then goes through the rates again with run_slow_command. Both passes judge
 * by drain_probe, which takes any byte as an answer, whatever it says, so the first rate that
 * brings one wins.
 */
#include "serial/baud.hpp"

#include <chrono>
#include <thread>

#include "serial/protocol.hpp"
#include "serial/serial_link.hpp"

namespace qel {
namespace {

constexpr auto character_gap = std::chrono::milliseconds(100);
constexpr auto extra_wait = std::chrono::milliseconds(500);
constexpr auto drain_limit = std::chrono::seconds(2);

std::string with_line_end(std::string_view probe) {
    std::string line(probe);
    line += protocol::line_end;
    return line;
}

}  // namespace

bool drain_probe(serial_link& probe_link) {
    std::array<char, 4096> buffer;
    bool answered = false;
    // Without this limit a device that sends without pause would hold the loop for ever.
    const auto deadline = std::chrono::steady_clock::now() + drain_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe_link.read(buffer) == 0) break;
        answered = true;
    }
    return answered;
}

bool run_slow_command(serial_link& probe_link, std::string_view probe, int repetitions) {
    const std::string line = with_line_end(probe);
    for (int rep = 0; rep < repetitions; ++rep) {
        // Bytes left from an earlier attempt must not count as this one's answer.
        probe_link.discard_input();
        for (char c : line) {
            probe_link.write(std::string_view(&c, 1));
            std::this_thread::sleep_for(character_gap);
        }
        // Counted from 0, so the third and fifth tries wait longer.
        if (rep == 2 || rep == 4) std::this_thread::sleep_for(extra_wait);
        if (drain_probe(probe_link)) return true;
    }
    return false;
}

int guess_baud_rate(const std::string& port, std::string_view probe) {
    // Closed by its destructor on every way out, before the link is opened on the same port.
    serial_link probe_link = serial_link::open(port, std::nullopt, protocol::probe_read_timeout);
    const std::string line = with_line_end(probe);
    for (int rate : probe_rates) {
        probe_link.set_baud(rate);
        probe_link.discard_input();
        probe_link.write(line);
        if (drain_probe(probe_link)) return rate;
    }
    // Kept for last because it is slow: a line of 3 characters costs a silent rate 5 x 300 ms in
    // gaps and 2 x 500 ms in extra waits, 2.5 s before any read time-out.
    for (int rate : probe_rates) {
        probe_link.set_baud(rate);
        if (run_slow_command(probe_link, probe)) return rate;
    }
    return fallback_rate;
}

}  // namespace qel
