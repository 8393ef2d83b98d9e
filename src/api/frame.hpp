#pragma once
// The HTTP face of the service: versioned route registration, reply encoding, client-error
// refusal before handlers, the one-at-a-time rule, and the static user interface.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/bodies.hpp"
#include "api/message.hpp"
#include "api/server.hpp"
#include "base/growing_text.hpp"

namespace qel::api {

// Request bodies beyond this size are refused with 413.
constexpr std::size_t max_body_size = limits::body_size;

// One document, ready to send: whole in `body`, or, when `pieces` is set, as those pieces, or,
// when `produce` is set, made part by part as it is sent, after the handler and outside the
// one-at-a-time lock.
struct reply {
    std::string body;
    std::shared_ptr<const text_pieces> pieces;
    body_producer produce;
    std::optional<std::size_t> produce_size;  // when known in advance
    std::string content_type = "application/json";

    reply(const nlohmann::json& value);  // NOLINT: handlers return plain JSON values
    static reply encoded(std::string json_document);
    static reply encoded(text_pieces json_document);
};

// Thrown by a handler that refuses its input before doing anything: answered with `status`.
struct request_error : std::runtime_error {
    request_error(int status_code, const std::string& message)
        : std::runtime_error(message), status(status_code) {}
    int status;
};

enum class param_kind { text, index };

struct query_param {
    std::string name;
    bool required = false;
    param_kind kind = param_kind::text;
    std::string description;
};

struct call {
    const request& http;
    nlohmann::json body;  // validated against the route's body kind; null without one

    std::optional<std::string> query(const std::string& name) const;
    // A validated `index` parameter, or `fallback` when absent.
    std::size_t index(const std::string& name, std::size_t fallback = 0) const;
};

struct route {
    std::string method;  // "GET" or "POST"
    std::string path;    // "/getLatestData", without the version prefix
    int major = 1;
    int minor = 0;
    std::string handler_name;
    std::string summary;
    body_kind body = body_kind::none;
    std::vector<query_param> query;
    nlohmann::json reply_schema;  // OpenAPI schema of the reply value
    std::function<reply(const call&)> handler;
    // Only reads: HEAD may run it. Routes that command the sensor answer HEAD with 405.
    bool read_only = false;
    // False for routes that only read the state under its own lock (health, metrics): they run
    // beside the others, so that a monitor still gets an answer while a command holds the sensor.
    bool takes_lock = true;
};

// Replies sent so far for one route (its full path, "static" for everything else) and status.
struct request_count {
    std::string route;
    int status = 0;
    std::uint64_t count = 0;
};

// "/v{major}.{minor}"
std::string version_prefix(int major, int minor);

// The file under `root` (canonical) that `url_path` names, or nullopt when the path is refused
// or names nothing. "/" and folders give their "index.html"; "..", NUL bytes and symlinks that
// lead outside `root` are refused.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view url_path);

std::string content_type_for(const std::filesystem::path& file);

class http_service {
  public:
    explicit http_service(std::filesystem::path static_root);
    ~http_service();
    http_service(const http_service&) = delete;
    http_service& operator=(const http_service&) = delete;

    // Registered under "/v{major}.{minor}" and, for the newest version, under "/latest".
    void add_route(route r);
    // Registered at its path as it stands, outside the version prefix.
    void add_unversioned_route(route r);
    // Adds "/openapi.json" and the static user interface; call after every route.
    void finish_routes();

    nlohmann::json openapi() const;

    // Host names besides IP addresses and "localhost" that requests may be addressed to.
    void set_allowed_hosts(std::vector<std::string> names);

    // False when the address cannot be bound; then `bind_error` tells why.
    bool bind(const std::string& host, int port);
    int bind_to_any_port(const std::string& host);
    const std::string& bind_error() const { return bind_error_; }
    void run();  // returns when stopped
    void stop();

    // The request handler, on the request worker: routes, then the static folder.
    response answer(const request& req);
    // Before a body is read: requests refused outright (drive-by, no length, unknown method).
    std::optional<response> screen(const request& req) const;
    // Whether the request goes to a route that runs without the one-at-a-time lock.
    bool runs_unlocked(const request& req) const;

    std::vector<request_count> request_counts() const;

  private:
    const route* find_route(const request& req) const;
    void count_reply(const request& req, int status) const;
    response answer_route(const route& r, const request& req);
    response answer_static(const request& req);

    std::filesystem::path static_root_;
    std::vector<route> routes_;  // versioned, for the description
    std::vector<route> unversioned_;
    std::map<std::string, std::vector<route>> by_path_;  // full path => its routes
    // Route handlers and static answers run one at a time: commands to the sensor must never
    // interleave on the serial line.
    std::mutex worker_;
    std::string bind_error_;
    std::vector<std::string> allowed_hosts_;
    mutable std::mutex counts_mutex_;  // guards request_counts_ only
    mutable std::map<std::pair<std::string, int>, std::uint64_t> request_counts_;
    // Last: its request worker stops before anything it calls goes.
    std::unique_ptr<http_server> server_;
};

}  // namespace qel::api
