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

// What follows "scheme://" in the setting `key` (given whole as `given`): "[::1]:1883",
// "host:1883" or "host", with an optional "/" at the end. Nullopt with `why` set, naming the key,
// when it is none of them; credentials in it are refused without showing them, pointing to
// `<login_prefix>_username` and `<login_prefix>_password`.
std::optional<host_port> split_server(std::string text, std::string_view key,
                                      std::string_view login_prefix, const std::string& given,
                                      std::string& why);

// Whether the service can use the server it was given: its host must resolve and its CA file, if
// any, be readable. The reason when not, naming the key.
std::optional<std::string> unusable_server(std::string_view key, const std::string& given,
                                           const std::string& host, std::string_view ca_key,
                                           const std::string& ca_file);

}  // namespace qel::telemetry
