#pragma once
// The HTTP face of the service: versioned route registration, and the router that finds each
// request's route once, from its head, and answers it on its worker: refusals turned into
// statuses, the static user interface for everything else.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "access/gate.hpp"
#include "api/message.hpp"
#include "api/request_counts.hpp"
#include "api/route.hpp"
#include "api/server.hpp"

namespace qel::api {

// Request bodies beyond this size are refused with 413.
constexpr std::size_t max_body_size = limits::body_size;

// What the gate reads of a request: its address, TLS, and the credentials it shows.
access::client_facts facts_of(const request& req);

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

    // Host names besides IP addresses and "localhost" that requests may be addressed to.
    void set_allowed_hosts(std::vector<std::string> names);
    // Who may do what; without one every client is local (the frame's own tests).
    void set_gate(access::gate* gate);

    // Addresses that may take the reserved connection places (loopback always may); see
    // http_server::set_trusted. Before run().
    void set_trusted(http_server::trusted_fn trusted);
    // HTTPS only, with these PEM files; false when they cannot be used, and then `tls_error`
    // tells why (always, in a build without TLS).
    bool use_tls(const std::string& certificate_file, const std::string& key_file);
    const std::string& tls_error() const { return tls_error_; }

    // False when the address cannot be bound; then `bind_error` tells why.
    bool bind(const std::string& host, int port);
    int bind_to_any_port(const std::string& host);
    const std::string& bind_error() const { return bind_error_; }
    void run();  // returns when stopped
    void stop();

    std::vector<request_count> request_counts() const { return counts_.counts(); }

  private:
    // On the I/O thread, once a request's head is in: screened, then matched to its route once.
    handling dispatch(const request& req);
    // On the worker: the route's reply, or the status its refusal maps to.
    response answer_route(const route& r, const request& req, const access::principal& who) const;
    // Who the client is, and whether it may call `r`: its refusal (401, 403) otherwise.
    std::variant<access::principal, response> admit(const route& r, const request& req) const;
    // Shaped for the request (range, gzip, HEAD) and counted.
    response finished(const request& req, response res) const;
    void count(const request& req, int status) const;

    std::filesystem::path static_root_;
    std::vector<route> routes_;  // versioned, for the description
    std::vector<route> unversioned_;
    // Full path => its routes; not changed once the server runs, so a route found stays put.
    std::map<std::string, std::vector<route>> by_path_;
    std::string bind_error_;
    std::string tls_error_;
    std::vector<std::string> allowed_hosts_;
    access::gate* gate_ = nullptr;
    mutable request_counter counts_;
    // Last: its request worker stops before anything it calls goes.
    std::unique_ptr<http_server> server_;
};

}  // namespace qel::api
