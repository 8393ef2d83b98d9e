#pragma once
// Start-up: the command line, the settings taken from "qel.properties", the browser launch.
#include <optional>
#include <string>
#include <vector>

#include "service/properties.hpp"

namespace qel {

constexpr const char* SERVICE_NAME = "QEL Sensors REST API";
// The program's own version, told to monitors.
constexpr const char* PROGRAM_VERSION = "1.1.0";

struct command_line {
    bool no_browser = false;
    bool help = false;
    std::optional<std::string> error;  // an argument we do not take
};

command_line parse_command_line(const std::vector<std::string>& args);
std::string usage_text(const std::string& program);
std::string help_text(const std::string& program);

struct settings {
    std::string listen_port = "8080";  // the accepted text, used unchanged
    std::optional<int> baud_rate;
    std::string allowed_hosts;  // extra host names, comma-separated
    // The history file, relative to the working directory; empty keeps history in memory only.
    std::string data_file = "qel-data.sqlite";
};

// Applies the two keys and writes their console lines.
settings settings_from(const properties& values);

// The listen-port text as a number; nullopt outside what an int holds.
std::optional<int> port_number(const std::string& text);

// Asks the system's opener to show `url`; never waits and never fails loudly.
void open_browser(const std::string& url);

}  // namespace qel
