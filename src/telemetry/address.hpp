#pragma once
// What the MQTT and mail settings share: reading a key, and a server's host and port.
#include <optional>
#include <string>
#include <string_view>

#include "base/properties.hpp"

namespace qel::telemetry {

// The key's value without surrounding blanks; nullopt when the key is absent.
std::optional<std::string> value_of(const properties& values, const std::string& key);

// Whether `text` holds a control character (or, with `blank_too`, a space).
bool has_control(std::string_view text, bool blank_too);

struct host_port {
    std::string host;
    std::optional<int> port;  // none when not given
};

// "[::1]:1883", "host:1883" or "host", as it follows "scheme://". Nullopt with `why` set ("no
// host name", "the port must be 1 to 65535") when it is none of them.
std::optional<host_port> split_host_port(const std::string& text, std::string& why);

// Why `host` cannot be found (the resolver's words), or nullopt when it can. Not on Windows.
std::optional<std::string> host_lookup_error(const std::string& host);

}  // namespace qel::telemetry
