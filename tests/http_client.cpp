/*
 * Callers see a plain blocking call, although each exchange is a chain of asynchronous Beast steps
 * run on an io_context until no work is left. Get, Head and Post all pass through send, which
 * builds the request, uses a one-off or the kept connection, and turns the parsed reply into a
 * response with lower-case field names and an unpacked body. A refused connection, a time-out or a
 * gzip body that does not unpack gives an empty result. With keep-alive on, these const methods
 * change kept_ without a lock, so a client belongs to one thread at a time.
 */
#include "http_client.hpp"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>

namespace qel::test_http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string lower(std::string text) {
    // tolower is undefined for negative values, so bytes above 127 go through unsigned char first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> gunzip(const std::string& packed) {
    z_stream z{};
    // The largest window, 15, plus 16, which tells zlib to expect a gzip header and trailer.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::string out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    // Cut-off input makes inflate report that it can't go on, which ends the loop without
    // Z_STREAM_END and so gives nullopt.
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        // avail_out is the room left over: 100,000 bytes of text arrive as 65,536 and then 34,464.
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

std::string response::get_header_value(const std::string& name) const {
    const auto it = fields.find(lower(name));
    return it == fields.end() ? std::string() : it->second;
}

bool response::has_header(const std::string& name) const { return fields.count(lower(name)) > 0; }

result client::Get(const std::string& target, const headers& extra) const {
    return send("GET", target, extra, "");
}

result client::Head(const std::string& target, const headers& extra) const {
    return send("HEAD", target, extra, "");
}

result client::Post(const std::string& target, const std::string& body,
                    const std::string& content_type) const {
    return send("POST", target, {{"Content-Type", content_type}}, body);
}

// The stream is built on ioc, so ioc must stay declared first. The buffer lives as long as the
// connection because a read may take in bytes beyond the current reply.
struct client::connection {
    asio::io_context ioc;
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
    bool open = false;
};

result client::send(const std::string& method, const std::string& target, const headers& extra,
                    const std::string& body) const {
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.method_string(method);
    req.set(http::field::host, host_ + ":" + std::to_string(port_));
    if (!keep_alive_) req.set(http::field::connection, "close");
    // set replaces a field of the same name, so an extra Host takes the place of the default one
    // above.
    for (const auto& [name, value] : extra) req.set(name, value);
    if (method == "POST" || !body.empty()) {
        req.body() = body;
        req.prepare_payload();
    }

    // One exchange; false when the connection failed on the way.
    auto exchange = [&](connection& c, http::response_parser<http::string_body>& parser) {
        bool ok = false;
        // A context whose run() has returned stays stopped; without the restart a second exchange
        // on a kept connection would do nothing.
        c.ioc.restart();
        // Set once and not renewed, so connecting, writing and reading share this one deadline.
        c.stream.expires_after(timeout_);
        auto write_and_read = [&] {
            http::async_write(c.stream, req, [&](beast::error_code write_ec, std::size_t) {
                if (write_ec) return;
                http::async_read(c.stream, c.buffer, parser,
                                 [&](beast::error_code read_ec, std::size_t) { ok = !read_ec; });
            });
        };
        if (c.open) {
            write_and_read();
        } else {
            const asio::ip::tcp::endpoint to(asio::ip::make_address(host_),
                                             static_cast<unsigned short>(port_));
            c.stream.async_connect(to, [&](beast::error_code ec) {
                if (ec) return;
                c.open = true;
                write_and_read();
            });
        }
        c.ioc.run();
        return ok;
    };
    auto fresh_parser = [&] {
        auto parser = std::make_unique<http::response_parser<http::string_body>>();
        parser->body_limit(boost::none);
        // A HEAD reply may state a Content-Length with no body behind it; the parser would
        // otherwise wait for those bytes.
        if (method == "HEAD") parser->skip(true);
        return parser;
    };

    auto parser = fresh_parser();
    bool ok = false;
    if (keep_alive_) {
        // Noted before the exchange, which sets open itself: a failure on a brand-new connection
        // is not tried again.
        const bool reused = kept_ && kept_->open;
        if (!kept_) kept_ = std::make_shared<connection>();
        ok = exchange(*kept_, *parser);
        if (!ok && reused) {
            // The service closed the kept connection meanwhile: once more on a new one.
            kept_ = std::make_shared<connection>();
            // The failed attempt may have left the old parser half fed.
            parser = fresh_parser();
            ok = exchange(*kept_, *parser);
        }
        if (!ok || !parser->get().keep_alive()) kept_.reset();
    } else {
        connection once;
        ok = exchange(once, *parser);
    }
    if (!ok) return {};

    response r;
    auto& got = parser->get();
    r.status = static_cast<int>(got.result_int());
    for (const auto& field : got) {
        r.fields.emplace(lower(std::string(field.name_string())), std::string(field.value()));
    }
    r.body = std::move(got.body());
    // The fields stay as received, so a Content-Length still counts the packed bytes.
    if (r.get_header_value("Content-Encoding") == "gzip") {
        auto plain = gunzip(r.body);
        if (!plain) return {};
        r.body = std::move(*plain);
        r.was_gzip = true;
    }
    return result(std::move(r));
}

}  // namespace qel::test_http
