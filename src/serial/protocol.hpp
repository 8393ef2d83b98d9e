#pragma once
// What the service sends the sensor: one line of text and a carriage return per command.
#include <chrono>
#include <string_view>

namespace qel::protocol {

constexpr char line_end = '\r';

constexpr std::string_view probe = "#700";
constexpr std::string_view version = "version";
constexpr std::string_view time = "time";
constexpr std::string_view interval = "interval";
constexpr std::string_view start = "start";
constexpr std::string_view stop = "stop";
constexpr std::string_view shutdown = "shutdown";
constexpr std::string_view abrade = "abrade";
constexpr std::string_view reboot = "reboot";
constexpr std::string_view results = "results";

// What the sensor's replies are searched for.
constexpr std::string_view system_date_name = "System Date (MM/DD/YY)";
constexpr std::string_view clock_unset = "00/00/00";
constexpr std::string_view version_marker = "****************";
constexpr std::string_view listing_marker = "Empty Files Are Not Listed";
constexpr std::string_view data_file_mark = ".CSV";

constexpr auto link_read_timeout = std::chrono::seconds(1);
constexpr auto probe_read_timeout = std::chrono::milliseconds(100);
constexpr auto command_gap = std::chrono::milliseconds(500);

}  // namespace qel::protocol
