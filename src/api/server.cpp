#include "api/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#if QEL_HAVE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <type_traits>

#include "access/networks.hpp"
#include "api/reply_writer.hpp"

namespace qel::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Room for a whole header block and body, and for what a client pipelines behind them.
constexpr std::size_t read_buffer_limit = 2 * (limits::header_block + limits::body_size);

class connection_count {
  public:
    // Whether the places open to every address are all taken: only the reserve is left.
    bool open_share_taken() {
        std::lock_guard lock(mutex_);
        return total_ >= limits::connections - limits::reserved_connections;
    }
    // `capped`: the address counts against the per-address limit; `trusted`: it may take a
    // reserved place.
    bool admit(const std::string& address, bool capped, bool trusted) {
        std::lock_guard lock(mutex_);
        if (total_ >= limits::connections) return false;
        if (!trusted && total_ >= limits::connections - limits::reserved_connections) return false;
        auto& mine = per_address_[address];
        if (capped && mine >= limits::connections_per_address) return false;
        ++mine;
        ++total_;
        return true;
    }
    void release(const std::string& address) {
        {
            std::lock_guard lock(mutex_);
            --total_;
            if (--per_address_[address] == 0) per_address_.erase(address);
            if (total_ > 0) return;
        }
        // The last connection gone, after a flood say: what the sessions held goes back to the
        // system rather than staying with the allocator.
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
    }

  private:
    std::mutex mutex_;  // sessions may end on any thread
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> per_address_;
};

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

}  // namespace

lane lane_for(std::string_view peer, bool read_only, bool takes_lock) {
    if (!takes_lock) return lane::quick;
    if (!read_only || access::is_loopback(peer)) return lane::request;
    return lane::reading;
}

struct http_server::impl {
    explicit impl(dispatch_fn d) : dispatch(std::move(d)) {}
    ~impl() {
        worker.join();
        quick_worker.join();
        reading_worker.join();
        maker.join();
    }

    void accept();
    void admit(tcp::socket socket, std::string address);
    void turn_away(tcp::socket socket, const std::string& bytes);
    asio::thread_pool& pool(lane l) {
        switch (l) {
            case lane::quick:
                return quick_worker;
            case lane::reading:
                return reading_worker;
            case lane::request:
                break;
        }
        return worker;
    }

    // Destroyed last: sessions still queued in the I/O context release their count on the way.
    connection_count counts;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry{ioc};
    dispatch_fn dispatch;
    trusted_fn trusted;
#if QEL_HAVE_TLS
    std::optional<asio::ssl::context> tls;  // set: every connection is TLS
#endif
    // The one request worker, and the one place that keeps requests to one at a time: commands
    // to the sensor never interleave on the serial line, and no handler runs on the I/O thread.
    asio::thread_pool worker{1};
    // Answers that only read the store: a monitor is answered while a command holds the worker.
    asio::thread_pool quick_worker{1};
    // Reading routes and static files for clients on other computers (see lane_for).
    asio::thread_pool reading_worker{1};
    // Makes the parts of made bodies, beside the worker, so a long download never holds it; a
    // few of them, so that long replies read from the history file go on side by side. A body
    // asks for its next part only once the last is sent, so no body is made by two at once.
    static constexpr std::size_t maker_threads = 4;
    asio::thread_pool maker{maker_threads};
};

namespace {

#if QEL_HAVE_TLS
using tls_stream = beast::ssl_stream<beast::tcp_stream>;
#endif

// One connection, plain or TLS: the same reading, checking and writing over either stream.
template <class Stream>
class session : public std::enable_shared_from_this<session<Stream>> {
  public:
    static constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

    template <class... Args>
    session(http_server::impl& server, std::string address, Args&&... stream_args)
        : stream_(std::forward<Args>(stream_args)...),
          server_(server),
          address_(std::move(address)) {}
    ~session() { server_.counts.release(address_); }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Nothing happens until the client sends its first byte, within limits::first_byte.
    void start() {
        tcp().expires_after(limits::first_byte);
        tcp().async_read_some(buffer_.prepare(4096),
                              [self = self()](beast::error_code ec, std::size_t n) {
                                  if (ec) return self->stop_now();
                                  self->buffer_.commit(n);
                                  self->first_bytes_in();
                              });
    }

  private:
    std::shared_ptr<session> self() { return this->shared_from_this(); }
    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

    void first_bytes_in() {
        if constexpr (is_tls) {
            // Every TLS connection opens with a handshake record; anything else is most likely
            // plain HTTP, told in plain HTTP where to go.
            if (static_cast<const unsigned char*>(buffer_.data().data())[0] != 0x16) {
                static const std::string plain = reply_bytes(
                    error_response(400, "this port speaks HTTPS only: use https:// in the address"),
                    false);
                tcp().expires_after(limits::send_stall);
                return asio::async_write(
                    tcp(), asio::buffer(plain),
                    [self = self()](beast::error_code, std::size_t) { self->close_plain(); });
            }
            tcp().expires_after(limits::tls_handshake);
            // The bytes already read are the start of the handshake. `used` has a default only
            // because Boost 1.81's ssl_stream checks this handler against the unbuffered
            // handshake's signature; it is always called with both. `Stream::server` (the stream
            // is an ssl::stream_base) rather than the base's name: builds without TLS lack it.
            stream_.async_handshake(Stream::server, buffer_.data(),
                                    [self = self()](beast::error_code ec, std::size_t used = 0) {
                                        if (ec) return self->stop_now();
                                        self->buffer_.consume(used);
                                        self->wait_for_request();
                                    });
        } else {
            read_header();
        }
    }

    // A kept-alive connection may stay quiet for the idle time, a new one (after its TLS
    // handshake) for the first-byte time; once a request begins, all of it must arrive within
    // the request time.
    void wait_for_request() {
        keep_alive_ = false;
        if (buffer_.size() > 0) return read_header();
        tcp().expires_after(answered_ ? limits::keep_alive_idle : limits::first_byte);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = self()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->stop_now();
                                    self->buffer_.commit(n);
                                    self->read_header();
                                });
    }

    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits::header_block));
        parser_->body_limit(limits::body_size);
        // Its own timer rather than the stream's, which would close the socket: a client too
        // slow to send its request is still told so.
        tcp().expires_never();
        timed_out_ = false;
        request_timer_.expires_after(limits::request_time);
        request_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            const auto self = weak.lock();
            if (ec || !self) return;
            self->timed_out_ = true;
            beast::error_code ignored;
            self->tcp().socket().cancel(ignored);
        });
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = self()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (timed_out_) return refuse(error_response(408, "request not received in time"));
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            // The parser takes the request line as soon as it is whole: no target yet means the
            // line alone passed the limit.
            return parser_->get().target().empty()
                       ? refuse(error_response(414, "request line too long"))
                       : refuse(error_response(400, "request headers too large"));
        }
        if (ec == http::error::body_limit) {
            return refuse(error_response(413, "request body too large"));
        }
        if (ec) return is_parse_error(ec) ? refuse(error_response(400, "bad request")) : stop_now();

        const auto& head = parser_->get();
        req_ = request{};
        req_.method = std::string(head.method_string());
        req_.target = std::string(head.target());
        req_.peer = address_;
        req_.secure = is_tls;
        for (const auto& field : head) {
            req_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        if (req_.target.size() > limits::target_size) {
            return refuse(error_response(414, "request line too long"));
        }
        if ((head.version() != 10 && head.version() != 11) || !req_.target.starts_with('/')) {
            return refuse(error_response(400, "bad request"));
        }
        split_target(req_.target, req_.path, req_.params);
        // The route is found here, once, and its answer goes with the request to the worker.
        handling_ = server_.dispatch(req_);
        if (handling_.refusal) return refuse(std::move(*handling_.refusal));
        keep_alive_ = head.keep_alive();
        http11_ = head.version() == 11;
        if (parser_->is_done()) return on_body({});
        http::async_read(
            stream_, buffer_, *parser_,
            [self = self()](beast::error_code read_ec, std::size_t) { self->on_body(read_ec); });
    }

    void on_body(beast::error_code ec) {
        if (timed_out_) return refuse(error_response(408, "request not received in time"));
        request_timer_.cancel();
        if (ec == http::error::body_limit) {
            return refuse(error_response(413, "request body too large"));
        }
        if (ec) return is_parse_error(ec) ? refuse(error_response(400, "bad request")) : stop_now();
        req_.body = std::move(parser_->get().body());
        parser_.reset();
        // The handler may wait half a minute for the sensor; the client waits with it.
        tcp().expires_never();
        asio::post(server_.pool(handling_.where), [self = self()]() mutable {
            response res = self->answer();
            auto executor = self->stream_.get_executor();
            asio::post(executor, [self = std::move(self), res = std::move(res)]() mutable {
                self->send(std::move(res));
            });
        });
    }

    // On the request's worker.
    response answer() {
        try {
            return handling_.answer(req_);
        } catch (...) {
            return error_response(500, "internal error");
        }
    }

    // Nothing after a refused request is read as a request: the connection closes after it.
    void refuse(response res) {
        request_timer_.cancel();
        res.close = true;
        send(std::move(res));
    }

    void send(response res) {
        answered_ = true;
        writer_.emplace(std::move(res), keep_alive_, http11_);
        write_on();
    }

    // The reply goes out a step at a time, straight from where its bytes lie; each step of at
    // most send_chunk bytes must be taken within send_stall.
    void write_on() {
        switch (writer_->next()) {
            case reply_writer::step::write:
                tcp().expires_after(limits::send_stall);
                asio::async_write(stream_, writer_->buffers(),
                                  [self = self()](beast::error_code ec, std::size_t n) {
                                      if (ec) return self->stop_now();
                                      self->writer_->written(n);
                                      self->write_on();
                                  });
                return;
            case reply_writer::step::make:
                return make_part();
            case reply_writer::step::done:
                return after_reply();
        }
    }

    // Made bodies are made on the maker, beside the workers, so a long download never holds
    // one.
    void make_part() {
        asio::post(server_.maker, [self = self()]() mutable {
            bool made = false;
            try {
                self->writer_->make_part();
                made = true;
            } catch (const std::exception& e) {
                spdlog::warn("{} {} failed while sent: {}", self->req_.method, self->req_.path,
                             e.what());
            }
            auto executor = self->stream_.get_executor();
            asio::post(executor, [self = std::move(self), made]() mutable {
                if (!made) return self->stop_now();
                self->write_on();
            });
        });
    }

    void after_reply() {
        const bool close = writer_->closes_connection();
        writer_.reset();  // lets go of the stored blocks
        if (close) return close_gracefully();
        wait_for_request();
    }

    void close_gracefully() {
        if constexpr (is_tls) {
            // The close_notify, then the client's, within the drain time.
            tcp().expires_after(limits::refusal_drain_time);
            stream_.async_shutdown([self = self()](beast::error_code) { self->stop_now(); });
        } else {
            close_plain();
        }
    }

    // What the client still sends is read and dropped, so that closing with unread bytes does
    // not reset the connection before it has read the reply.
    void close_plain() {
        beast::error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
        buffer_.consume(buffer_.size());
        drained_ = 0;
        tcp().expires_after(limits::refusal_drain_time);
        drain();
    }

    void drain() {
        tcp().async_read_some(buffer_.prepare(4096),
                              [self = self()](beast::error_code ec, std::size_t n) {
                                  self->drained_ += n;
                                  if (ec || self->drained_ > limits::refusal_drain_bytes) {
                                      return self->stop_now();
                                  }
                                  self->drain();
                              });
    }

    void stop_now() {
        beast::error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp().close();
    }

    Stream stream_;
    http_server::impl& server_;
    std::string address_;
    beast::flat_buffer buffer_{read_buffer_limit};
    std::optional<http::request_parser<http::string_body>> parser_;
    request req_;
    handling handling_;  // of req_
    asio::steady_timer request_timer_{stream_.get_executor()};
    bool timed_out_ = false;
    bool keep_alive_ = false;
    bool http11_ = true;
    bool answered_ = false;               // a reply went out: the kept-alive idle time applies
    std::optional<reply_writer> writer_;  // the reply being sent
    std::size_t drained_ = 0;
};

}  // namespace

void http_server::impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, most likely: try again shortly rather than spin.
            retry.expires_after(50ms);
            retry.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        beast::error_code ignored;
        // Small keep-alive replies would otherwise wait for the peer's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ignored);
        auto peer = socket.remote_endpoint(ignored).address();
        if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
            peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
        }
        admit(std::move(socket), peer.to_string());
        accept();
    });
}

void http_server::impl::admit(tcp::socket socket, std::string address) {
    static const std::string busy = reply_bytes(error_response(503, "too many connections"), false);
    const bool loopback = access::is_loopback(address);
    // Asked only once the open places are gone: a flood does not call it for each connection.
    bool may_reserve = loopback || !counts.open_share_taken();
    if (!may_reserve && trusted) {
        try {
            may_reserve = trusted(address);
        } catch (const std::exception& e) {
            spdlog::warn("Cannot tell whether {} is trusted: {}", address, e.what());
        }
    }
    if (!counts.admit(address, !loopback, may_reserve)) return turn_away(std::move(socket), busy);
#if QEL_HAVE_TLS
    if (tls) {
        std::make_shared<session<tls_stream>>(*this, std::move(address), std::move(socket), *tls)
            ->start();
        return;
    }
#endif
    std::make_shared<session<beast::tcp_stream>>(*this, std::move(address), std::move(socket))
        ->start();
}

// Plain, even on a TLS port: a refusal without a handshake costs the service next to nothing.
void http_server::impl::turn_away(tcp::socket socket, const std::string& bytes) {
    auto owned = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*owned, asio::buffer(bytes), [owned](beast::error_code, std::size_t) {
        beast::error_code ignored;
        owned->shutdown(tcp::socket::shutdown_both, ignored);
        owned->close(ignored);
    });
}

http_server::http_server(dispatch_fn dispatch)
    : impl_(std::make_unique<impl>(std::move(dispatch))) {}

http_server::~http_server() = default;

void http_server::set_trusted(trusted_fn trusted) { impl_->trusted = std::move(trusted); }

bool http_server::has_tls() { return QEL_HAVE_TLS != 0; }

std::string http_server::use_tls(const std::string& certificate_file, const std::string& key_file) {
#if QEL_HAVE_TLS
    namespace ssl = asio::ssl;
    ssl::context context(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                        ssl::context::single_dh_use);
    // A client asking for renegotiation again and again would cost a handshake each time.
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_RENEGOTIATION);
    // A key with a pass phrase is refused at once rather than asked for on a terminal.
    context.set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });
    beast::error_code ec;
    context.use_certificate_chain_file(certificate_file, ec);
    if (ec) return "tls_certificate " + certificate_file + " cannot be used (" + ec.message() + ")";
    context.use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec && ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
        return "tls_key " + key_file + " is not the key of tls_certificate " + certificate_file;
    }
    if (ec) return "tls_key " + key_file + " cannot be used (" + ec.message() + ")";
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
        return "tls_key " + key_file + " is not the key of tls_certificate " + certificate_file;
    }
    impl_->tls.emplace(std::move(context));
    return {};
#else
    (void)certificate_file;
    (void)key_file;
    return "this build has no TLS: remove tls_certificate and tls_key from qel.properties";
#endif
}

std::string http_server::bind(const std::string& host, int port) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return "'" + host + "' is not an IP address";
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
#ifdef _WIN32
        // Windows' SO_REUSEADDR would let a second instance share the port: claim it alone.
        BOOL yes = TRUE;
        ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&yes), sizeof yes);
#else
        // Only SO_REUSEADDR: a restart need not wait for old connections, but a second
        // instance on a busy port still fails.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
        acceptor.bind(endpoint, ec);
    }
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return ec.message();
    }
    return {};
}

int http_server::bind_to_any_port(const std::string& host) {
    if (!bind(host, 0).empty()) return -1;
    beast::error_code ec;
    const auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? -1 : endpoint.port();
}

void http_server::run() {
    impl_->accept();
    impl_->ioc.run();
}

void http_server::stop() { impl_->ioc.stop(); }

}  // namespace qel::api
