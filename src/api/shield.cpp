#include "api/shield.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace qel::api {
namespace {

std::string normalized(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// What a script on another site would call: the versioned API, its alias, health and the
// description; the user interface's files are not.
bool is_api_path(std::string_view p) {
    return (p.size() > 2 && p[1] == 'v' && std::isdigit(static_cast<unsigned char>(p[2]))) ||
           p.starts_with("/latest/") || p == "/health" || p == "/openapi.json";
}

}  // namespace

std::string host_of(std::string_view host_header) {
    host_header = trim(host_header);
    if (host_header.starts_with('[')) {
        const std::size_t close = host_header.find(']');
        if (close == std::string_view::npos) return std::string(host_header.substr(1));
        // Only a port may follow the literal: "[::1]evil.example" names no address at all.
        const std::string_view rest = host_header.substr(close + 1);
        if (!rest.empty() &&
            (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
            return std::string(host_header);
        }
        return std::string(host_header.substr(1, close - 1));
    }
    const std::size_t colon = host_header.find(':');
    // Two or more colons without brackets: a bare IPv6 address.
    if (colon != std::string_view::npos &&
        host_header.find(':', colon + 1) == std::string_view::npos) {
        return std::string(host_header.substr(0, colon));
    }
    return std::string(host_header);
}

bool is_ip_address(std::string_view host) {
    const std::string text(host);
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_allowed_host(std::string_view host_header, const std::vector<std::string>& names) {
    if (trim(host_header).empty()) return true;
    const std::string host = host_of(host_header);
    if (is_ip_address(host)) return true;
    const std::string name = normalized(host);
    if (name == "localhost") return true;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& allowed) { return normalized(allowed) == name; });
}

std::vector<std::string> own_host_names() {
    std::vector<std::string> names;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return names;
    names.emplace_back(host);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
        if (found && found->ai_canonname) names.emplace_back(found->ai_canonname);
        freeaddrinfo(found);
    }
    return names;
}

std::vector<std::string> parse_host_list(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view name = trim(text.substr(start, comma - start));
        if (!name.empty()) names.emplace_back(name);
        start = comma + 1;
    }
    return names;
}

bool is_own_origin(std::string_view origin, std::string_view host_header, bool secure) {
    const std::string scheme = secure ? "https://" : "http://";
    const std::string_view default_port = secure ? "443" : "80";
    // "lab-pc:8080" => {"lab-pc", "8080"}; "[::1]" => {"[::1]", default}
    auto split = [&](std::string_view authority) {
        std::size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos &&
            authority.find(']', colon) != std::string_view::npos) {
            colon = std::string_view::npos;  // inside an IPv6 literal
        }
        if (colon == std::string_view::npos) {
            return std::pair{normalized(authority), std::string(default_port)};
        }
        return std::pair{normalized(authority.substr(0, colon)),
                         std::string(authority.substr(colon + 1))};
    };
    origin = trim(origin);
    host_header = trim(host_header);
    if (host_header.empty() || !origin.starts_with(scheme)) return false;
    const std::string_view authority = origin.substr(scheme.size());
    if (authority.empty() || authority.find('/') != std::string_view::npos) return false;
    return split(authority) == split(host_header);
}

std::optional<response> screen_change(const request& req, bool bare_allowed) {
    if (req.header("Sec-Fetch-Site") || req.header("Origin")) return std::nullopt;  // screened
    if (bare_allowed || req.header(page_header)) return std::nullopt;
    return error_response(403, "send X-QEL-Request: 1 (the page does) or a bearer token");
}

std::optional<response> screen(const request& req, const std::vector<std::string>& allowed_hosts) {
    // Two Host headers may be read one way here and another way by a proxy in front.
    const auto hosts = std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) {
        return same_ignoring_case(h.first, "host");
    });
    if (hosts > 1) return error_response(400, "more than one Host header");
    // A WebSocket handshake escapes the checks below in some browsers; nothing here upgrades.
    if (req.header("Upgrade")) return error_response(403, "connection upgrades are refused");
    if (is_api_path(req.path)) {
        // Any web page the user visits could send these requests to the instrument: only our
        // own page, or the user's own typing (none), may.
        if (const auto site = req.header("Sec-Fetch-Site");
            site && *site != "same-origin" && *site != "none") {
            return error_response(403, "cross-site requests are refused");
        }
        if (const auto origin = req.header("Origin");
            origin && !is_own_origin(*origin, req.header("Host").value_or(""), req.secure)) {
            return error_response(403, "requests from other origins are refused");
        }
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
        return error_response(405, "method not allowed");
    }
    // A body must announce its length, so that it is refused before it is read if too large,
    // and so that no body is ever mistaken for the next request.
    if (req.header("Transfer-Encoding") ||
        (req.method == "POST" && !req.header("Content-Length"))) {
        return error_response(411, "send the body with a Content-Length");
    }
    if (!is_allowed_host(req.header("Host").value_or(""), allowed_hosts)) {
        return error_response(403, "unknown host name; add it to allowed_hosts");
    }
    return std::nullopt;
}

}  // namespace qel::api
