#pragma once
// Address ranges: which clients count as this computer, and which networks the lab declared as
// its own ("192.168.1.0/24, 10.0.0.0/8, fd00::/8").
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::access {

struct address_range {
    std::array<unsigned char, 16> bytes{};  // IPv4 in the first four
    bool v6 = false;
    int prefix = 0;    // bits that must match
    std::string text;  // as written: "10.0.0.0/8"
};

// "10.1.0.0/16" or a single address; nullopt for anything else (host bits set are allowed and
// ignored: "10.1.2.3/16" is 10.1.0.0/16).
std::optional<address_range> parse_range(std::string_view text);

// A comma-separated list; `bad` gets what could not be read.
std::vector<address_range> parse_ranges(std::string_view text, std::vector<std::string>& bad);

// `address` as the frame gives it (plain IPv4 for an IPv4-mapped one).
bool in_range(const address_range& range, std::string_view address);
bool in_any(const std::vector<address_range>& ranges, std::string_view address);

// 127.0.0.0/8 and ::1.
bool is_loopback(std::string_view address);

}  // namespace qel::access
