#pragma once
// Refuses requests that a web page the user visits could have sent behind their back: API calls
// marked cross-site by the browser, and any request for a host name that is not this machine
// (DNS rebinding); and, before any body is read, requests the frame never answers (an unknown
// method, a body without a length).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.hpp"

namespace qel::api {

// The host part of a Host header: "example.org:8080" => "example.org", "[::1]:80" => "::1".
std::string host_of(std::string_view host_header);

bool is_ip_address(std::string_view host);

// True for an empty header (no Host at all), an IP address, "localhost", or one of `names`
// (compared without case and without a trailing dot).
bool is_allowed_host(std::string_view host_header, const std::vector<std::string>& names);

// The machine's own host names: its host name and its canonical name.
std::vector<std::string> own_host_names();

// "a.lab, b.lab" => {"a.lab", "b.lab"}
std::vector<std::string> parse_host_list(std::string_view text);

// Once a request's head is in: its refusal (403, 405, 411), or nullopt to go on. `allowed_hosts`
// as for is_allowed_host. Refuses connection upgrades (WebSocket), and API requests a browser
// marks as coming from another site or that carry another origin.
std::optional<response> screen(const request& req, const std::vector<std::string>& allowed_hosts);

// True when `origin` ("http://lab-pc:8080") is this service as the request's Host names it, over
// HTTPS when `secure`; a default port (80, 443) may be written or left out.
bool is_own_origin(std::string_view origin, std::string_view host_header, bool secure);

// The header every request of our own page carries. A page of another origin cannot add it
// without asking first (a CORS preflight), which is never granted.
constexpr const char* page_header = "X-QEL-Request";

// A request that changes something must show it comes from our page: the browser's own marks
// (Sec-Fetch-Site, Origin, checked by screen), or, where a browser sends neither (plain HTTP to a
// lab address), our page's header. `bare_allowed` is for clients that are not browsers: scripts
// on this computer, bearer tokens, open access. Its refusal (403), or nullopt.
std::optional<response> screen_change(const request& req, bool bare_allowed);

}  // namespace qel::api
