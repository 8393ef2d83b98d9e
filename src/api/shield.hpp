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
// as for is_allowed_host.
std::optional<response> screen(const request& req, const std::vector<std::string>& allowed_hosts);

}  // namespace qel::api
