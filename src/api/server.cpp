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
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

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
    bool admit(const std::string& address) {
        std::lock_guard lock(mutex_);
        auto& mine = per_address_[address];
        if (total_ >= limits::connections || mine >= limits::connections_per_address) {
            if (mine == 0) per_address_.erase(address);
            return false;
        }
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

struct http_server::impl {
    explicit impl(dispatch_fn d) : dispatch(std::move(d)) {}
    ~impl() {
        worker.join();
        quick_worker.join();
        maker.join();
    }

    void accept();
    void turn_away(tcp::socket socket);

    // Destroyed last: sessions still queued in the I/O context release their count on the way.
    connection_count counts;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry{ioc};
    dispatch_fn dispatch;
    // The one request worker, and the one place that keeps requests to one at a time: commands
    // to the sensor never interleave on the serial line, and no handler runs on the I/O thread.
    asio::thread_pool worker{1};
    // Answers that only read the store: a monitor is answered while a command holds the worker.
    asio::thread_pool quick_worker{1};
    // Makes the parts of made bodies, beside the worker, so a long download never holds it.
    asio::thread_pool maker{1};
};

namespace {

class session : public std::enable_shared_from_this<session> {
  public:
    session(tcp::socket socket, http_server::impl& server, std::string address)
        : stream_(std::move(socket)), server_(server), address_(std::move(address)) {}
    ~session() { server_.counts.release(address_); }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void start() { wait_for_request(); }

  private:
    // A kept-alive connection may stay quiet for the idle time; once a request begins, all of it
    // must arrive within the request time.
    void wait_for_request() {
        keep_alive_ = false;
        if (buffer_.size() > 0) return read_header();
        stream_.expires_after(limits::keep_alive_idle);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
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
        stream_.expires_never();
        timed_out_ = false;
        request_timer_.expires_after(limits::request_time);
        request_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            const auto self = weak.lock();
            if (ec || !self) return;
            self->timed_out_ = true;
            beast::error_code ignored;
            self->stream_.socket().cancel(ignored);
        });
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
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
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code read_ec, std::size_t) {
                             self->on_body(read_ec);
                         });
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
        stream_.expires_never();
        auto& lane = handling_.beside ? server_.quick_worker : server_.worker;
        asio::post(lane, [self = shared_from_this()]() mutable {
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
        writer_.emplace(std::move(res), keep_alive_, http11_);
        write_on();
    }

    // The reply goes out a step at a time, straight from where its bytes lie; each step of at
    // most send_chunk bytes must be taken within send_stall.
    void write_on() {
        switch (writer_->next()) {
            case reply_writer::step::write:
                stream_.expires_after(limits::send_stall);
                asio::async_write(stream_, writer_->buffers(),
                                  [self = shared_from_this()](beast::error_code ec, std::size_t n) {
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
        asio::post(server_.maker, [self = shared_from_this()]() mutable {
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
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        buffer_.consume(buffer_.size());
        drained_ = 0;
        stream_.expires_after(limits::refusal_drain_time);
        drain();
    }

    void drain() {
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > limits::refusal_drain_bytes) {
                                        return self->stop_now();
                                    }
                                    self->drain();
                                });
    }

    void stop_now() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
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
        std::string address = peer.to_string();
        if (counts.admit(address)) {
            std::make_shared<session>(std::move(socket), *this, std::move(address))->start();
        } else {
            turn_away(std::move(socket));
        }
        accept();
    });
}

void http_server::impl::turn_away(tcp::socket socket) {
    static const std::string busy = reply_bytes(error_response(503, "too many connections"), false);
    auto owned = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*owned, asio::buffer(busy), [owned](beast::error_code, std::size_t) {
        beast::error_code ignored;
        owned->shutdown(tcp::socket::shutdown_both, ignored);
        owned->close(ignored);
    });
}

http_server::http_server(dispatch_fn dispatch)
    : impl_(std::make_unique<impl>(std::move(dispatch))) {}

http_server::~http_server() = default;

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
