#pragma once
// A small HTTP/1.1 client for the tests, on Beast: one connection per request, a time-out on the
// whole exchange, gzip replies decoded. Result and response read like the usual client libraries'.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qel::test_http {

using headers = std::multimap<std::string, std::string>;

struct response {
    int status = 0;
    std::string body;
    headers fields;  // names in lower case
    bool was_gzip = false;

    std::string get_header_value(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// A reply, or nothing when the exchange failed (refused, reset, timed out).
class result {
  public:
    result() = default;
    explicit result(response r) : response_(std::move(r)) {}
    explicit operator bool() const { return response_.has_value(); }
    const response* operator->() const { return &*response_; }
    const response& operator*() const { return *response_; }

  private:
    std::optional<response> response_;
};

class client {
  public:
    client(std::string host, int port) : host_(std::move(host)), port_(port) {}
    void set_read_timeout(std::chrono::seconds timeout) { timeout_ = timeout; }
    void set_read_timeout(long seconds, long) { timeout_ = std::chrono::seconds(seconds); }
    void set_connection_timeout(std::chrono::seconds) {}
    // Kept alive, requests share one connection, opened again when the service closed it.
    void set_keep_alive(bool on) { keep_alive_ = on; }

    result Get(const std::string& target, const headers& extra = {}) const;
    result Head(const std::string& target, const headers& extra = {}) const;
    result Post(const std::string& target, const std::string& body,
                const std::string& content_type) const;
    result send(const std::string& method, const std::string& target, const headers& extra,
                const std::string& body) const;

    struct connection;

  private:
    std::string host_;
    int port_;
    std::chrono::seconds timeout_{60};
    bool keep_alive_ = false;
    mutable std::shared_ptr<connection> kept_;
};

}  // namespace qel::test_http
