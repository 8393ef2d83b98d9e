/*
 * Tries a configured server on this machine, first whether the resolver finds its host, then
 * whether its CA file opens, and returns the first failure as text.
 */
#include <fmt/format.h>
#include <netdb.h>

#include <fstream>

#include "telemetry/address.hpp"

namespace qel::telemetry {

std::optional<std::string> unusable_server(std::string_view key, const std::string& given,
                                           const std::string& host, std::string_view ca_key,
                                           const std::string& ca_file) {
    addrinfo* found = nullptr;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only success counts, so the address list is freed unread. The call blocks until the resolver
    // answers.
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        return fmt::format("{} '{}': cannot find the host {} ({})", key, given, host,
                           ::gai_strerror(rc));
    }
    ::freeaddrinfo(found);
    // An empty name means no CA file is set.
    if (!ca_file.empty() && !std::ifstream(ca_file).good()) {
        return fmt::format("{} '{}' cannot be read", ca_key, ca_file);
    }
    return std::nullopt;
}

}  // namespace qel::telemetry
