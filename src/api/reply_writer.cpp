#include "api/reply_writer.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/system/system_error.hpp>
#include <optional>

#include "api/server.hpp"

namespace qel::api {

namespace beast = boost::beast;
namespace http = beast::http;

struct reply_writer::impl {
    // The body is handed to the serializer a part at a time, as the source gives it.
    http::response<http::buffer_body> message;
    body_source body;
    // Refers to `message`, which never moves: this lives on the heap.
    std::optional<http::response_serializer<http::buffer_body>> serializer;
    std::vector<boost::asio::const_buffer> buffers;
    bool head_only = false;
    bool closes = false;
};

reply_writer::reply_writer(response res, bool keep_alive, bool http11)
    : impl_(std::make_unique<impl>()) {
    auto& m = impl_->message;
    const auto length = res.body.length();
    // HTTP/1.0 has no chunks: the end of a body of unknown length is the end of the connection.
    impl_->closes = res.close || !keep_alive || (!length && !http11);
    // Always HTTP/1.1, which a 1.0 client reads as well.
    m.version(11);
    m.result(static_cast<unsigned>(res.status));
    m.insert("Content-Type", res.content_type);
    if (length) {
        m.insert("Content-Length", std::to_string(*length));
    } else if (http11) {
        m.insert("Transfer-Encoding", "chunked");
    }
    for (const auto& [name, value] : res.headers) m.insert(name, value);
    if (impl_->closes) m.insert("Connection", "close");
    m.body().data = nullptr;
    m.body().more = true;
    impl_->head_only = res.head_only;
    impl_->body = std::move(res.body);
    impl_->serializer.emplace(m);
    impl_->serializer->limit(limits::send_chunk);
    // HEAD: the headers alone, then nothing, not even a last chunk.
    impl_->serializer->split(res.head_only);
}

reply_writer::~reply_writer() = default;
reply_writer::reply_writer(reply_writer&&) noexcept = default;
reply_writer& reply_writer::operator=(reply_writer&&) noexcept = default;

bool reply_writer::closes_connection() const { return impl_->closes; }

reply_writer::step reply_writer::next() {
    auto& serializer = *impl_->serializer;
    auto& part = impl_->message.body();
    while (!serializer.is_done() && !(impl_->head_only && serializer.is_header_done())) {
        beast::error_code ec;
        impl_->buffers.clear();
        serializer.next(ec, [this](beast::error_code&, const auto& buffers) {
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                impl_->buffers.push_back(buffer);
            }
        });
        if (ec == http::error::need_buffer) {
            // The part handed over last is sent: the next one, if the source has it ready.
            const auto bytes = impl_->body.next();
            part.data = nullptr;
            part.more = true;
            if (!bytes) return step::make;
            // An empty part ends the body (in chunks, with the last chunk).
            if (!bytes->empty()) part.data = const_cast<char*>(bytes->data());
            part.size = bytes->size();
            part.more = !bytes->empty();
            continue;
        }
        if (ec) throw boost::system::system_error(ec);
        if (!impl_->buffers.empty()) return step::write;
    }
    return step::done;
}

const std::vector<boost::asio::const_buffer>& reply_writer::buffers() const {
    return impl_->buffers;
}

void reply_writer::written(std::size_t bytes) { impl_->serializer->consume(bytes); }

void reply_writer::make_part() { impl_->body.make_next(); }

std::string reply_bytes(response res, bool keep_alive, bool http11) {
    reply_writer writer(std::move(res), keep_alive, http11);
    std::string bytes;
    for (auto step = writer.next(); step != reply_writer::step::done; step = writer.next()) {
        if (step == reply_writer::step::make) {
            writer.make_part();
            continue;
        }
        const std::size_t before = bytes.size();
        for (const auto& buffer : writer.buffers()) {
            bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
        }
        writer.written(bytes.size() - before);
    }
    return bytes;
}

}  // namespace qel::api
