#pragma once
// What a route is: its method and path, its inputs, the reply it gives and the handler that
// gives it.
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "access/roles.hpp"
#include "api/bodies.hpp"
#include "api/body_source.hpp"
#include "api/message.hpp"
#include "base/growing_text.hpp"
#include "store/sensor_store.hpp"

namespace qel::api {

// One document, ready to send, in any of the body's shapes.
struct reply {
    body_source body;
    std::string content_type = "application/json";
    field_list headers;  // beside Content-Type: a Set-Cookie, say

    reply(const nlohmann::json& value);  // NOLINT: handlers return plain JSON values
    static reply encoded(std::string json_document);
    static reply encoded(text_pieces json_document);
    // Made as it is sent, after the handler and outside the one-at-a-time rule; `size` when
    // known in advance.
    static reply made(body_producer next, std::optional<std::size_t> size = std::nullopt);
    // A store's reply made as it is sent, able to start in its middle for a range.
    static reply made(qel::made_body body);
};

enum class param_kind { text, index };

using access::role;

struct query_param {
    std::string name;
    bool required = false;
    param_kind kind = param_kind::text;
    std::string description;
};

struct call {
    const request& http;
    nlohmann::json body;  // read and checked against the route's body kind; null without one
    // Who asks: "local" on this computer, else the account, the token's name or a lab network
    // client's address. Shares (notes a minute, say) are counted by it.
    std::string account = "local";
    bool by_token = false;      // the account is a token's name, not a person's account
    role rights = role::admin;  // the account's; `anyone` for a client that showed nothing

    std::optional<std::string> query(const std::string& name) const;
    // A checked `index` parameter, or `fallback` when absent.
    std::size_t index(const std::string& name, std::size_t fallback = 0) const;
    // A finite number, or none for an absent or empty parameter: "7.5" => 7.5, "" => none;
    // refused (invalid) otherwise.
    std::optional<double> number(const std::string& name) const;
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
    // False for routes that only read the store under its own lock (health, metrics): they run
    // beside the others, so that a monitor still gets an answer while a command holds the sensor.
    bool takes_lock = true;
    // Reading routes need a viewer, changing ones an operator (set by the route makers).
    role needs = role::viewer;
};

// "/v{major}.{minor}"
std::string version_prefix(int major, int minor);

// Checks the query parameters `params` declares; throws a refusal (invalid) for a missing or
// mistyped one.
void check_query(const std::vector<query_param>& params, const request& req);

}  // namespace qel::api
