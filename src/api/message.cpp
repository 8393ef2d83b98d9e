/*
 * Turns a raw request target into a decoded path and query fields, and reshapes a finished reply
 * to what the request's headers ask for. shape_reply is where the helpers meet: read_range judges
 * the Range header, a usable range becomes a 206 and ends the work there, and only a reply still
 * whole goes on to the gzip checks. A reply is therefore either cut or compressed, never both.
 * Malformed input is not an error here: bad escapes stay literal and a malformed range is ignored.
 */
#include "api/message.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace qel::api {
namespace {

// Returns a view into the field list, so it holds only while that list is unchanged. With
// duplicate names the first one wins.
std::optional<std::string_view> find(const field_list& fields, std::string_view name,
                                     bool any_case) {
    for (const auto& [key, value] : fields) {
        if (any_case ? same_ignoring_case(key, name) : key == name) return value;
    }
    return std::nullopt;
}

// The value 0 to 15 of a hex digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes digits only, and the whole text: "5x", "+5", an empty text and a number too large for
// size_t all give nullopt.
std::optional<std::size_t> whole_number(std::string_view text) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string_view> request::header(std::string_view name) const {
    return find(headers, name, true);
}

std::optional<std::string_view> request::param(std::string_view name) const {
    return find(params, name, false);
}

response error_response(int status, std::string_view message) {
    response res;
    res.status = status;
    // The replace handler puts U+FFFD in place of invalid UTF-8 in the message; the default
    // handler would throw while the error is being answered.
    res.body = body_source(nlohmann::json{{"error", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
    return res;
}

response error_response(int status, std::string_view message,
                        const std::optional<std::string>& field) {
    if (!field) return error_response(status, message);
    response res;
    res.status = status;
    res.body = body_source(nlohmann::json{{"error", message}, {"field", *field}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
    return res;
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Needs two hex digits after the sign: "%41" becomes "A", while "%4" and "%zz" are copied
        // as they stand.
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

void split_target(std::string_view target, std::string& path, field_list& params) {
    const std::size_t question = target.find('?');
    path = percent_decode(target.substr(0, question), false);
    params.clear();
    if (question == std::string_view::npos) return;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(std::min(amp + 1, query.size()));
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        // Names and values are decoded only after the split, so an escaped "%26" or "%3D" stays
        // data: "a=1%262" gives "a" the value "1&2".
        params.emplace_back(percent_decode(pair.substr(0, eq), true),
                            eq == std::string_view::npos
                                ? std::string()
                                : percent_decode(pair.substr(eq + 1), true));
    }
}

range_ask read_range(std::string_view header, std::size_t size) {
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit) || header.find(',') != std::string_view::npos) return {};
    const std::string_view spec = trim(header.substr(unit.size()));
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view first = trim(spec.substr(0, dash));
    const std::string_view last = trim(spec.substr(dash + 1));
    if (first.empty()) {
        // The last n bytes.
        const auto n = whole_number(last);
        if (!n) return {};
        if (*n == 0 || size == 0) return {range_ask::unsatisfiable};
        // Asking for more than there is gives the whole body: "bytes=-900" of 500 bytes is offset
        // 0, length 500.
        const std::size_t length = std::min(*n, size);
        return {range_ask::part, {size - length, length}};
    }
    const auto start = whole_number(first);
    // An open end means the last byte; size 0 is kept apart, as size - 1 would wrap around.
    const auto end =
        last.empty() ? std::optional<std::size_t>(size ? size - 1 : 0) : whole_number(last);
    if (!start || !end) return {};
    // Tested before the order of the two ends, so "bytes=600-5" of 500 bytes is unsatisfiable
    // while "bytes=9-5" is ignored as malformed.
    if (*start >= size) return {range_ask::unsatisfiable};
    if (*end < *start) return {};
    // Both ends are inclusive, hence the + 1: "bytes=490-900" of 500 bytes gives offset 490 and
    // length 499 - 490 + 1 = 10.
    return {range_ask::part, {*start, std::min(*end, size - 1) - *start + 1}};
}

bool accepts_gzip(std::string_view accept_encoding) {
    // The first item named gzip decides; a wildcard "*" does not count as one.
    while (!accept_encoding.empty()) {
        const std::size_t comma = std::min(accept_encoding.find(','), accept_encoding.size());
        const std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding.remove_prefix(std::min(comma + 1, accept_encoding.size()));
        const std::size_t semicolon = item.find(';');
        if (!same_ignoring_case(trim(item.substr(0, semicolon)), "gzip")) continue;
        if (semicolon == std::string_view::npos) return true;
        const std::string_view parameter = trim(item.substr(semicolon + 1));
        if (!parameter.starts_with("q=")) return true;
        // "q=0", "q=0.0", "q=0.000" refuse it.
        return trim(parameter.substr(2)).find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

bool is_compressible(std::string_view content_type) {
    return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
           content_type.starts_with("application/health+json") ||
           content_type.starts_with("image/svg+xml");
}

std::optional<std::string> gzip(std::string_view text) {
    z_stream z{};
    // 15 window bits, +16 for the gzip wrapper; 8 is zlib's default memory level.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return std::nullopt;
    }
    // deflateBound gives the most the output can take, so one deflate call with Z_FINISH can end
    // the stream; there is no loop for more.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    // Read before deflateEnd, which runs on success and failure alike so that zlib's memory is
    // freed.
    const std::size_t written = z.total_out;
    deflateEnd(&z);
    if (status != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

void shape_reply(const request& req, response& res) {
    const bool head = req.method == "HEAD";
    res.head_only = head;
    // A made body of unknown length has no ranges.
    const auto size = res.body.length();
    if (!size) return;
    if (res.status != 200 || (req.method != "GET" && !head)) return;
    if (!res.body.is_text()) res.headers.emplace_back("Accept-Ranges", "bytes");
    if (const auto range = req.header("Range")) {
        const auto ask = read_range(*range, *size);
        if (ask.what == range_ask::unsatisfiable) {
            // Replaces the whole reply, with the headers set so far, so head_only must be set
            // again.
            res = error_response(416, "range not satisfiable");
            res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(*size));
            res.head_only = head;
            return;
        }
        if (ask.what == range_ask::part) {
            res.status = 206;
            res.body.select(ask.range.offset, ask.range.length);
            res.headers.emplace_back(
                "Content-Range", "bytes " + std::to_string(ask.range.offset) + "-" +
                                     std::to_string(ask.range.offset + ask.range.length - 1) + "/" +
                                     std::to_string(*size));
            // Returns before compression: the offsets in Content-Range count bytes of the
            // uncompressed body.
            return;
        }
    }
    // Streamed replies are never compressed: they would have to be joined first.
    const std::string& text = res.body.text();
    if (!res.body.is_text() || text.size() < min_gzip_size || text.size() > max_gzip_size ||
        !is_compressible(res.content_type)) {
        return;
    }
    const auto ask = req.header("Accept-Encoding");
    if (!ask || !accepts_gzip(*ask)) return;
    // If packing fails the reply goes out uncompressed, without the header.
    if (auto packed = gzip(text)) {
        res.body = body_source(std::move(*packed));
        res.headers.emplace_back("Content-Encoding", "gzip");
    }
}

}  // namespace qel::api
