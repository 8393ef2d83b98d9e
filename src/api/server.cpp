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
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <vector>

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

enum class framing { length, chunked, until_close };

std::string head_text(const response& res, bool close, framing how = framing::length) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
    std::string text = "HTTP/1.1 " + std::to_string(res.status) + " ";
    text.append(reason.data(), reason.size());
    text += "\r\nContent-Type: " + res.content_type + "\r\n";
    if (how == framing::length) text += "Content-Length: " + std::to_string(res.length) + "\r\n";
    if (how == framing::chunked) text += "Transfer-Encoding: chunked\r\n";
    for (const auto& [name, value] : res.headers) text += name + ": " + value + "\r\n";
    if (close) text += "Connection: close\r\n";
    return text + "\r\n";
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
    // Answers that only read the state: a monitor is answered while a command holds the worker.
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
            auto res = error_response(500, "internal error");
            res.length = res.body.size();
            return res;
        }
    }

    // Nothing after a refused request is read as a request: the connection closes after it.
    void refuse(response res) {
        request_timer_.cancel();
        res.close = true;
        res.offset = 0;
        res.length = res.full_size();
        send(std::move(res));
    }

    void send(response res) {
        res_ = std::move(res);
        const bool made = res_.produce != nullptr;
        const bool chunked = made && !res_.produce_size;
        // HTTP/1.0 has no chunks: the end of a body of unknown length is the end of the
        // connection.
        close_after_ = res_.close || !keep_alive_ || (chunked && !http11_);
        head_ = head_text(res_, close_after_,
                          !chunked  ? framing::length
                          : http11_ ? framing::chunked
                                    : framing::until_close);
        head_sent_ = false;
        sent_ = 0;
        made_ = 0;
        if (made && !res_.head_only && (chunked || res_.length > 0)) return make_part();
        write_next();
    }

    struct made_part {
        std::string bytes;
        bool last = false;
    };

    // On the maker: the next bytes to send, or nullopt when the body failed or fell short.
    std::optional<made_part> next_part() {
        const bool sized = res_.produce_size.has_value();
        const std::size_t from = res_.offset;
        const std::size_t to = res_.offset + res_.length;
        while (true) {
            std::string part = res_.produce();
            if (part.empty()) {
                if (sized) return std::nullopt;  // less than its length said
                return made_part{{}, true};
            }
            if (!sized) return made_part{std::move(part), false};
            // Only the bytes of the range asked for.
            const std::size_t begin = made_;
            made_ += part.size();
            if (made_ <= from) continue;
            const std::size_t skip = from > begin ? from - begin : 0;
            part = part.substr(skip, std::min(made_, to) - begin - skip);
            return made_part{std::move(part), made_ >= to};
        }
    }

    void make_part() {
        asio::post(server_.maker, [self = shared_from_this()]() mutable {
            std::optional<made_part> part;
            try {
                part = self->next_part();
                if (!part) throw std::runtime_error("the body ended before its length");
            } catch (const std::exception& e) {
                part.reset();
                spdlog::warn("{} {} failed while sent: {}", self->req_.method, self->req_.path,
                             e.what());
            }
            auto executor = self->stream_.get_executor();
            asio::post(executor, [self = std::move(self), part = std::move(part)]() mutable {
                self->write_part(std::move(part));
            });
        });
    }

    void write_part(std::optional<made_part> part) {
        if (!part) return stop_now();
        const bool last = part->last;
        if (res_.produce_size || !http11_) {
            part_ = std::move(part->bytes);
        } else if (!last) {
            part_ = fmt::format("{:x}\r\n{}\r\n", part->bytes.size(), part->bytes);
        } else {
            part_ = "0\r\n\r\n";
        }
        chunk_.clear();
        if (!head_sent_) chunk_.emplace_back(asio::buffer(head_));
        chunk_.emplace_back(asio::buffer(part_));
        stream_.expires_after(limits::send_stall);
        asio::async_write(stream_, chunk_,
                          [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
                              if (ec) return self->stop_now();
                              self->head_sent_ = true;
                              if (last) return self->after_reply();
                              self->make_part();
                          });
    }

    // The reply goes out a chunk at a time, straight from where its bytes lie.
    void write_next() {
        chunk_.clear();
        if (!head_sent_) chunk_.emplace_back(asio::buffer(head_));
        const std::size_t left = res_.head_only ? 0 : res_.length - sent_;
        const std::size_t take = std::min(left, limits::send_chunk);
        if (take > 0) {
            const std::size_t from = res_.offset + sent_;
            if (res_.pieces) {
                res_.pieces->write_range(from, take, [this](const char* bytes, std::size_t n) {
                    chunk_.emplace_back(bytes, n);
                    return true;
                });
            } else {
                chunk_.emplace_back(res_.body.data() + from, take);
            }
        }
        stream_.expires_after(limits::send_stall);
        asio::async_write(
            stream_, chunk_,
            [self = shared_from_this(), take, left](beast::error_code ec, std::size_t) {
                if (ec) return self->stop_now();
                self->head_sent_ = true;
                self->sent_ += take;
                if (take < left) return self->write_next();
                self->after_reply();
            });
    }

    void after_reply() {
        res_ = response{};  // lets go of the stored blocks
        if (close_after_) return close_gracefully();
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
    response res_;
    std::string part_;
    std::size_t made_ = 0;  // bytes of a made body made so far, by the maker
    bool close_after_ = false;
    std::string head_;
    bool head_sent_ = false;
    std::size_t sent_ = 0;
    std::vector<asio::const_buffer> chunk_;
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
        std::string address = socket.remote_endpoint(ignored).address().to_string();
        if (counts.admit(address)) {
            std::make_shared<session>(std::move(socket), *this, std::move(address))->start();
        } else {
            turn_away(std::move(socket));
        }
        accept();
    });
}

void http_server::impl::turn_away(tcp::socket socket) {
    static const std::string busy = [] {
        auto res = error_response(503, "too many connections");
        res.length = res.body.size();
        return head_text(res, true) + res.body;
    }();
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
