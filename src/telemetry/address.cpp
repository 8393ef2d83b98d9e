/*
 * Takes apart the server address of a setting and holds the small checks the settings readers
 * share. split_server narrows the text step by step: it drops one closing slash, refuses
 * credentials, then other slashes and blanks, and only then looks for brackets, host and port.
 * Nothing is kept between calls; a refusal is nullopt with its reason in `why`.
 */
#include "telemetry/address.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace qel::telemetry {

std::optional<std::string> value_of(const properties& values, const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return std::string(trim(it->second));
}

bool has_control(std::string_view text, bool blank_too) {
    // The cast matters: where char is signed, the bytes of a UTF-8 character are negative and
    // would count as control characters.
    return std::any_of(text.begin(), text.end(), [blank_too](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || (blank_too && c == ' ');
    });
}

std::optional<host_port> split_server(std::string text, std::string_view key,
                                      std::string_view login_prefix, const std::string& given,
                                      std::string& why) {
    auto refuse = [&](std::string_view reason) {
        why = fmt::format("{} '{}': {}", key, given, reason);
        return std::nullopt;
    };
    if (!text.empty() && text.back() == '/') text.pop_back();
    // Tested before the first use of refuse, which quotes the whole setting.
    if (text.find('@') != std::string::npos) {
        // Not shown: it would put the password on the console.
        why = fmt::format(
            "{}: put the user name and password in {}_username and {}_password, not in the "
            "address",
            key, login_prefix, login_prefix);
        return std::nullopt;
    }
    if (text.find('/') != std::string::npos || has_control(text, true)) {
        return refuse("only a host name and a port may follow the scheme");
    }
    host_port found;
    std::string port_text;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return refuse("no ']'");
        // In "[::1]:1883" the bracket closes at 4, so the host is the 3 characters "::1" and the
        // port text starts at 6.
        found.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return refuse("bad port");
            port_text = text.substr(close + 2);
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        found.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    } else {
        found.host = text;
    }
    if (found.host.empty()) return refuse("no host name");
    // A colon with nothing after it, as in "host:", also goes to the number check instead of
    // passing for no port given.
    if (!port_text.empty() || text.ends_with(':')) {
        const auto port = parse_whole_number(port_text);
        if (!port || *port < 1 || *port > 65535) return refuse("the port must be 1 to 65535");
        found.port = static_cast<int>(*port);
    }
    return found;
}

}  // namespace qel::telemetry
