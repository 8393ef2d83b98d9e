#include "telemetry/address.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace qel::telemetry {

std::optional<std::string> value_of(const properties& values, const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return std::string(trim(it->second));
}

bool has_control(std::string_view text, bool blank_too) {
    return std::any_of(text.begin(), text.end(), [blank_too](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || (blank_too && c == ' ');
    });
}

std::optional<host_port> split_host_port(const std::string& text, std::string& why) {
    host_port found;
    std::string port_text;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            why = "no ']'";
            return std::nullopt;
        }
        found.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                why = "bad port";
                return std::nullopt;
            }
            port_text = text.substr(close + 2);
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        found.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    } else {
        found.host = text;
    }
    if (found.host.empty()) {
        why = "no host name";
        return std::nullopt;
    }
    if (!port_text.empty() || text.ends_with(':')) {
        const auto port = parse_whole_number(port_text);
        if (!port || *port < 1 || *port > 65535) {
            why = "the port must be 1 to 65535";
            return std::nullopt;
        }
        found.port = static_cast<int>(*port);
    }
    return found;
}

}  // namespace qel::telemetry
