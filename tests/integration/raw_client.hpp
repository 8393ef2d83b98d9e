#pragma once
// A plain TCP connection to the service, for requests no HTTP client library would send, and
// the service's resident memory, for the flood tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace qel::testing {

using steady_clock = std::chrono::steady_clock;

class raw_client {
  public:
    // From `source`, one of the loopback addresses (127.0.0.2 counts as another client), or a
    // lab network's client address with `to` its service address.
    explicit raw_client(int port, const char* source = nullptr, const char* to = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (source && fd_ >= 0) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, to, &addr.sin_addr);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~raw_client() {
        if (fd_ >= 0) ::close(fd_);
    }
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    bool connected() const { return connected_; }

    // False once the service has closed its side (a reset or a broken pipe).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    struct reply {
        std::string bytes;
        bool closed = false;  // the service closed the connection (or reset it)
        int status() const {
            if (bytes.rfind("HTTP/1.", 0) != 0 || bytes.size() < 12) return 0;
            return std::stoi(bytes.substr(9, 3));
        }
    };

    // Reads until the service closes the connection or `timeout` passes.
    reply read_until_closed(std::chrono::milliseconds timeout) {
        reply r;
        const auto deadline = steady_clock::now() + timeout;
        char buffer[65536];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - steady_clock::now());
            if (left.count() <= 0) return r;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return r;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                r.closed = true;
                return r;
            }
            r.bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    bool connected_ = false;
};

// The sanitizers keep freed memory in quarantine and shadow every byte: resident memory then
// says nothing of what the service itself holds, and its bounds are not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_is_measured = false;
#else
constexpr bool memory_is_measured = true;
#endif

// Resident memory of process `pid` in KiB, from /proc (0 when unreadable).
inline long resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace qel::testing
