#pragma once
// Commands to the sensor: the command exchange of the connect sequence, and the plain writes of
// the scan, action and settings routes, whose answers the output reader collects.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace qel {

class serial_link;
class sensor_driver;

// Limits of one command exchange with a sensor that never goes quiet.
constexpr auto exchange_time_limit = std::chrono::seconds(10);
constexpr std::size_t exchange_size_limit = 1 << 20;

// Writes `text` and a carriage return as one write; no pause, no read.
void write_line(serial_link& link, std::string_view text);

// Writes the command, waits 0.5 s, then reads 4096-byte blocks until a read brings nothing.
// A block that is not valid UTF-8 is dropped whole.
std::string run_command(serial_link& link, std::string_view command);

// Each command that reached the sensor is an event of the run ("Abrade sent").
// `why`, when given, follows the event's text: "Scan started (resumed after a restart)".
void start_scan(sensor_driver& driver, std::string_view scan_type, std::string_view why = {});
void stop_scan(sensor_driver& driver);
void shutdown_scan(sensor_driver& driver);
void abrade(sensor_driver& driver);
void reboot(sensor_driver& driver);

// "5" => "005", "15" => "015", "é" => "00é" (characters, not bytes); other lengths unchanged.
std::string prepend_zeros(std::string_view text);

// "2024-03-05" => "03/05/2024"; nullopt with fewer than three parts.
std::optional<std::string> sensor_date(std::string_view date);
// "14:07:09" => "14:07"
std::string sensor_time(std::string_view time);

// "time", the sensor's date ("03/05/2024") and its minute ("14:07") as plain writes, 0.5 s apart;
// the sensor starts the minute when the last line arrives.
void send_clock_lines(serial_link& link, std::string_view day, std::string_view minute);

// Both are events of the run once every line is written: "Interval set to 5 s", "Clock set to
// 2024-03-05 14:07".
void set_interval(sensor_driver& driver, std::string_view interval);
void set_datetime(sensor_driver& driver, std::string_view date, std::string_view time);

// The sensor's answer to a setting just sent, looked for in what the reader drains after the log
// held `from` entries, for up to one drain: its refusal ("Invalid time"), or nullopt when it took
// the setting or said nothing.
std::optional<std::string> setting_refused(sensor_driver& driver, std::size_t from);

// Asks the sensor for data file `f` (a line of its listing) and waits for the dump: either the
// entry's lines, or `f` itself when no entry holds the file number.
struct datafile_reply {
    std::optional<std::vector<std::string>> lines;
    std::string f;
};
datafile_reply get_datafile(sensor_driver& driver, std::string_view f);

}  // namespace qel
