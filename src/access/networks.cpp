/*
 * Turns written addresses and networks into bytes and a prefix length, and tells whether a
 * client's address falls inside one. Ranges and clients go through the same parse_address(), so
 * both hold their bytes in network order and can be compared from the front. An address that
 * cannot be read belongs to no range, and IPv4 and IPv6 never match each other.
 */
#include "access/networks.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace qel::access {
namespace {

struct parsed_address {
    std::array<unsigned char, 16> bytes{};
    bool v6 = false;
};

std::optional<parsed_address> parse_address(std::string_view text) {
    // inet_pton needs a terminating null, which a string_view does not promise.
    const std::string owned(text);
    parsed_address out;
    if (inet_pton(AF_INET, owned.c_str(), out.bytes.data()) == 1) return out;
    if (inet_pton(AF_INET6, owned.c_str(), out.bytes.data()) == 1) {
        out.v6 = true;
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<address_range> parse_range(std::string_view text) {
    text = trim(text);
    const std::size_t slash = text.find('/');
    const auto address = parse_address(text.substr(0, slash));
    if (!address) return std::nullopt;
    address_range range;
    range.bytes = address->bytes;
    range.v6 = address->v6;
    range.text = std::string(text);
    // Without a slash the whole address must match, so the range is that one address.
    const int bits = address->v6 ? 128 : 32;
    range.prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        int prefix = -1;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // from_chars stops at the first character it cannot use, so the end is checked to refuse
        // "24x"; it also reads a minus sign, hence the test below zero.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            prefix < 0 || prefix > bits) {
            return std::nullopt;
        }
        range.prefix = prefix;
    }
    return range;
}

std::vector<address_range> parse_ranges(std::string_view text, std::vector<std::string>& bad) {
    std::vector<address_range> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = trim(text.substr(start, comma - start));
        if (!item.empty()) {
            if (auto range = parse_range(item)) {
                out.push_back(std::move(*range));
            } else {
                bad.emplace_back(item);
            }
        }
        start = comma + 1;
    }
    return out;
}

bool in_range(const address_range& range, std::string_view address) {
    const auto parsed = parse_address(address);
    if (!parsed || parsed->v6 != range.v6) return false;
    const int whole = range.prefix / 8;
    if (!std::equal(range.bytes.begin(), range.bytes.begin() + whole, parsed->bytes.begin())) {
        return false;
    }
    const int rest = range.prefix % 8;
    // Must return before the byte after the whole ones is read: with prefix 128, whole is 16, one
    // past the array's end.
    if (rest == 0) return true;
    // For prefix 12, whole is 1 and rest is 4, so the mask is 0xf0: a second byte of 16 matches 20
    // (both leave 16) but not 32.
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (range.bytes[static_cast<std::size_t>(whole)] & mask) ==
           (parsed->bytes[static_cast<std::size_t>(whole)] & mask);
}

bool in_any(const std::vector<address_range>& ranges, std::string_view address) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const address_range& r) { return in_range(r, address); });
}

bool is_loopback(std::string_view address) {
    // Parsed once, on the first call; the dereference holds because both texts are valid ranges.
    static const auto v4 = *parse_range("127.0.0.0/8");
    static const auto v6 = *parse_range("::1");
    return in_range(v4, address) || in_range(v6, address);
}

}  // namespace qel::access
