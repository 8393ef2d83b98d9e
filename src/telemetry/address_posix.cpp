#include <netdb.h>

#include "telemetry/address.hpp"

namespace qel::telemetry {

std::optional<std::string> host_lookup_error(const std::string& host) {
    addrinfo* found = nullptr;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        return std::string(::gai_strerror(rc));
    }
    ::freeaddrinfo(found);
    return std::nullopt;
}

}  // namespace qel::telemetry
