#pragma once
// The connections of the HTTP frame, on Boost.Beast: a listener that accepts, sessions that each
// own one socket and read, check and write on one I/O thread, and one request worker that answers
// one request at a time. Idle and slow clients cost a socket and a few KiB, never a thread. Beast
// stays inside server.cpp and the reply writer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/message.hpp"

namespace qel::api {

using namespace std::chrono_literals;

// Every limit of a connection; past one the service answers if it can and closes.
namespace limits {
// Request line and headers together (431's cousin: answered 400, or 414 for the line alone).
constexpr std::size_t header_block = 16 * 1024;
constexpr std::size_t target_size = 8 * 1024;  // 414 beyond
constexpr std::size_t body_size = 64 * 1024;   // 413 beyond, refused before reading
// Open connections in all and from one client address; one more is answered 503 and closed.
constexpr std::size_t connections = 1000;
constexpr std::size_t connections_per_address = 256;
// From the first byte of a request to its last.
constexpr auto request_time = 10s;
// A kept-alive connection with no new request in this time is closed.
constexpr auto keep_alive_idle = 5s;
// A reply whose next MiB the client has not taken in this time is abandoned.
constexpr auto send_stall = 20s;
constexpr std::size_t send_chunk = 1024 * 1024;
// After a refusal, what the client still sends is read and dropped, never parsed, for at most
// this long and this much, so that the refusal reaches it before the connection closes.
constexpr auto refusal_drain_time = 2s;
constexpr std::size_t refusal_drain_bytes = 16 * 1024 * 1024;
}  // namespace limits

// What the frame makes of a request once its head is in: refused at once, or answered on a
// worker once its body is in.
struct handling {
    // Sent at once, and the connection then closed: nothing after it is read as a request.
    std::optional<response> refusal;
    // On the request worker: the reply, already shaped for the request.
    std::function<response(const request&)> answer;
    // Answered by the quick worker, beside the request worker: for answers that never wait for
    // the sensor.
    bool beside = false;
};

class http_server {
  public:
    // On the I/O thread, once a request's head is in.
    using dispatch_fn = std::function<handling(const request&)>;

    explicit http_server(dispatch_fn dispatch);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Empty on success, else why the address cannot be listened on.
    std::string bind(const std::string& host, int port);
    // The port taken, or -1.
    int bind_to_any_port(const std::string& host);
    void run();   // on the calling thread, until stop()
    void stop();  // from any thread, before or during run()

    struct impl;  // the Beast side, in server.cpp

  private:
    std::unique_ptr<impl> impl_;
};

}  // namespace qel::api
