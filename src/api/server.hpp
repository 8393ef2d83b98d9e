#pragma once
// The connections of the HTTP frame, on Boost.Beast: a listener that accepts, sessions that each
// own one socket (plain, or TLS when a certificate is set) and read, check and write on one I/O
// thread, and the workers that answer: the request worker, one request at a time, beside it the
// quick worker and, for clients on other computers, the reading worker. Idle and slow clients
// cost a socket and a few KiB, never a thread. Beast stays inside server.cpp and the reply
// writer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/message.hpp"

namespace qel::api {

using namespace std::chrono_literals;

// Every limit of a connection; past one the service answers if it can and closes.
namespace limits {
// Request line and headers together (431's cousin: answered 400, or 414 for the line alone).
constexpr std::size_t header_block = 16 * 1024;
constexpr std::size_t target_size = 8 * 1024;  // 414 beyond
constexpr std::size_t body_size = 64 * 1024;   // 413 beyond, refused before reading
// Open connections in all; one more is answered 503 and closed. The last `reserved_connections`
// of them only go to loopback and trusted addresses (http_server::set_trusted), so that a monitor
// on this computer and the signed-in users still get in while others hold every place they may.
constexpr std::size_t connections = 1000;
constexpr std::size_t reserved_connections = 100;
// From one address other than loopback (the computer itself is not capped: it can do anything).
constexpr std::size_t connections_per_address = 32;
// A new connection that has sent nothing in this time is closed: slots are not for holding.
constexpr auto first_byte = 3s;
// From the first byte of a TLS connection to the end of its handshake.
constexpr auto tls_handshake = 5s;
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

// The workers that answer requests.
enum class lane {
    // One request at a time: whatever may talk to the sensor, and everything from this computer.
    request,
    // /health and /metrics, which only read the store: a monitor never waits for the sensor.
    quick,
    // What only reads, for clients on other computers: a remote client looping a slow sensor
    // command holds up the others' commands, never their reading.
    reading,
};

// Which worker answers: loopback clients keep the one-at-a-time rule for everything as it has
// always been (a page reload waits behind a file download from the sensor); other clients' reading
// routes and static files go to the reading worker. Routes that do not take the lock (health,
// metrics) go to the quick worker for everyone.
//   lane_for("127.0.0.1", true, true) => request;  lane_for("10.0.0.2", true, true) => reading
lane lane_for(std::string_view peer, bool read_only, bool takes_lock);

// What the frame makes of a request once its head is in: refused at once, or answered on a
// worker once its body is in.
struct handling {
    // Sent at once, and the connection then closed: nothing after it is read as a request.
    std::optional<response> refusal;
    // On the worker of `where`: the reply, already shaped for the request.
    std::function<response(const request&)> answer;
    lane where = lane::request;
};

class http_server {
  public:
    // On the I/O thread, once a request's head is in.
    using dispatch_fn = std::function<handling(const request&)>;

    // On the I/O thread, for a new connection once the open share is taken: whether the address
    // may have one of the reserved places. Loopback always may.
    using trusted_fn = std::function<bool(const std::string& address)>;

    explicit http_server(dispatch_fn dispatch);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    // Before run().
    void set_trusted(trusted_fn trusted);
    // HTTPS only from then on, with the PEM certificate (chain) and key at these paths, TLS 1.2
    // at least. Empty on success, else why they cannot be used (always, in builds without TLS).
    std::string use_tls(const std::string& certificate_file, const std::string& key_file);
    // Whether this build can serve TLS at all (the Windows build cannot).
    static bool has_tls();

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
