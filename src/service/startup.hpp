#pragma once
// Start-up: the command line, the settings taken from "qel.properties", the browser launch.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/properties.hpp"

namespace qel {

constexpr const char* SERVICE_NAME = "QEL Sensors REST API";

struct command_line {
    bool no_browser = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> error;  // an argument we do not take
    // --add-user NAME --role ROLE: add an account for another computer's user, then exit.
    std::optional<std::string> add_user;
    std::string role;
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
    // Connect at start to the port of the last connect that worked, and again when that device
    // comes back after a loss; "false" waits for a person instead.
    bool auto_connect = true;
    // Where the service listens: every IPv4 address by default, or one (127.0.0.1, say).
    std::string listen_address = "0.0.0.0";
    // "open": every client acts as this computer's own, as the first release had it.
    bool remote_access_open = false;
    // Ranges whose clients need no sign-in, as those on this computer; bad ones are left out.
    std::string local_networks;
    // Sign-ins over plain HTTP from other computers (their passwords cross the lab network).
    bool allow_plain_login = false;
    // PEM files: with both, the service speaks HTTPS only.
    std::string tls_certificate;
    std::string tls_key;
};

// Applies the two keys and writes their console lines.
settings settings_from(const properties& values);

// The listen-port text as a number; nullopt outside what an int holds.
std::optional<int> port_number(const std::string& text);

// The folders the interface may be served from, first choice first: `static` in the working
// directory (a source tree, a folder set up by hand), then the one installed with the program:
// <prefix>/share/qel-sensors/static for <prefix>/bin/qel-sensors, static beside qel-sensors.exe.
std::vector<std::filesystem::path> static_folder_candidates(
    const std::filesystem::path& working_directory, const std::filesystem::path& executable);

// The first candidate that is a folder; the working directory's `static` when none is.
std::filesystem::path find_static_folder(const std::filesystem::path& working_directory,
                                         const std::filesystem::path& executable);

// The running program's own file; empty when the system does not say.
std::filesystem::path executable_path();

// Asks the system's opener to show `url`; never waits and never fails loudly.
void open_browser(const std::string& url);

}  // namespace qel
