#pragma once
// Requests and replies as the HTTP frame passes them between the connection that read them and
// the request worker that answers them, and the pure rules that shape a reply for the request:
// query decoding, single byte ranges and gzip.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/body_source.hpp"

namespace qel::api {

using field_list = std::vector<std::pair<std::string, std::string>>;

// A request read whole and checked by the connection.
struct request {
    std::string method;  // "GET", "HEAD", "POST", or whatever the client sent
    std::string target;  // as sent: "/v1.0/getDataFile?f=DATA07.CSV%20512"
    std::string path;    // decoded: "/v1.0/getDataFile"
    field_list params;   // decoded: {"f", "DATA07.CSV 512"}
    field_list headers;
    std::string body;
    // The client's IP address: "10.0.0.2", "::1"; an IPv4-mapped IPv6 address as plain IPv4.
    std::string peer;
    bool secure = false;  // came over TLS

    // The first header of that name (any case), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
    std::optional<std::string_view> param(std::string_view name) const;
};

// A reply, with its body in any shape; the writer frames it by its length, or in chunks when the
// body is unsized.
struct response {
    int status = 200;
    std::string content_type = "application/json";
    field_list headers;  // beside Content-Type and Content-Length
    body_source body;
    bool head_only = false;  // the headers of that reply, without its bytes
    bool close = false;      // close the connection after it
};

// {"error": message} with `status`; refusals also close the connection.
response error_response(int status, std::string_view message);
// The same naming the input field it is about: {"error": "...", "field": "latitude"}.
response error_response(int status, std::string_view message,
                        const std::optional<std::string>& field);

// "/a%20b?x=1&y=%41+B" => path "/a b", params {{"x","1"},{"y","A B"}}. '+' is a blank in the
// query only; bad escapes stay as they are.
void split_target(std::string_view target, std::string& path, field_list& params);
std::string percent_decode(std::string_view text, bool plus_is_blank);

struct byte_range {
    std::size_t offset;
    std::size_t length;
};
// What a Range header asks of a body of `size` bytes.
struct range_ask {
    enum kind { whole, part, unsatisfiable } what = whole;
    byte_range range{0, 0};
};
// One range ("bytes=5-9", "bytes=5-", "bytes=-4") gives a part; several ranges or a malformed
// header are answered whole: building many parts in memory is what a client must not get.
range_ask read_range(std::string_view header, std::size_t size);

// True when "gzip" is among the codings with a q above 0.
bool accepts_gzip(std::string_view accept_encoding);

// Only text replies whose compression pays and stays cheap: anything smaller is sent as it is,
// anything larger would cost more CPU than a request may take.
constexpr std::size_t min_gzip_size = 1024;
constexpr std::size_t max_gzip_size = 4 * 1024 * 1024;
bool is_compressible(std::string_view content_type);
std::optional<std::string> gzip(std::string_view text);

// Applies the request's Range and Accept-Encoding to a finished 200 reply, and HEAD.
void shape_reply(const request& req, response& res);

}  // namespace qel::api
