/*
 * Takes each request from its head to its reply. Setup comes first: routes are added,
 * finish_routes copies them into a table by full path, and only then may the server run, since
 * closures keep pointers into that table. dispatch screens a request, finds its route and admits
 * the caller, then returns either a ready refusal or a closure with its lane. The closure later
 * runs on a worker, where a route's handler is called, thrown refusals become statuses, and the
 * reply is shaped and counted.
 */
#include "api/frame.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>
#include <tuple>

#include "api/openapi.hpp"
#include "api/shield.hpp"
#include "api/static_files.hpp"
#include "base/actor.hpp"
#include "base/refusal.hpp"

namespace qel::api {
namespace {

constexpr std::string_view latest_prefix = "/latest";

// Bodies of this size or more are sent as they lie, made (if made) after the handler and outside
// the one-at-a-time rule; smaller ones are joined, made at once if need be, so that they can
// still be compressed.
constexpr std::size_t stream_threshold = 256 * 1024;

// Text and unsized bodies pass unchanged. A made body of 10,000 bytes is joined into text here;
// one of 262,144 or more is left for the writer. answer_route calls this inside its try block, so
// a producer that fails while being joined still gives an error status.
body_source settled(body_source body) {
    const auto length = body.length();
    if (body.is_text() || !length || *length >= stream_threshold) return body;
    return body_source(body.joined());
}

// The one place a refusal becomes an HTTP status.
int status_of(refusal_kind kind) {
    switch (kind) {
        case refusal_kind::malformed:
            return 400;
        case refusal_kind::invalid:
            return 422;
        case refusal_kind::not_found:
            return 404;
        case refusal_kind::conflict:
            return 409;
        case refusal_kind::unavailable:
            return 503;
        case refusal_kind::unauthenticated:
            return 401;
        case refusal_kind::forbidden:
            return 403;
        case refusal_kind::too_many:
            return 429;
        case refusal_kind::failed:
            break;
    }
    return 500;
}

response refused(const refusal& e) {
    response res = error_response(status_of(e.kind()), e.what(), e.field());
    if (e.kind() == refusal_kind::too_many) {
        // A wait of 0 is sent as 1, so the client is not told to retry at once.
        res.headers.emplace_back("Retry-After", std::to_string(std::max(e.retry_after(), 1)));
    }
    if (e.kind() == refusal_kind::unauthenticated) {
        res.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"qel-sensors\"");
    }
    return res;
}

constexpr const char* sign_in_first =
    "sign in first: POST /v1.1/login with {\"name\", \"password\"}, or send Authorization: "
    "Bearer <token>; an admin makes accounts and tokens";

// The user interface must never be shown inside another site's frame, where a click on a decoy
// could press one of its buttons.
void refuse_framing(response& res) {
    res.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
    res.headers.emplace_back("X-Frame-Options", "DENY");
}

}  // namespace

http_service::http_service(std::filesystem::path static_root)
    : static_root_(std::move(static_root)),
      allowed_hosts_(own_host_names()),
      server_(std::make_unique<http_server>([this](const request& req) { return dispatch(req); })) {
}

http_service::~http_service() = default;

void http_service::set_allowed_hosts(std::vector<std::string> names) {
    for (auto& name : names) allowed_hosts_.push_back(std::move(name));
}

access::client_facts facts_of(const request& req) {
    return {req.peer, req.secure, req.header("Authorization"), req.header("Cookie")};
}

void http_service::set_gate(access::gate* gate) { gate_ = gate; }

// The order is: identify the caller, compare roles, screen changes. An unknown caller gets 401 and
// one with too low a role 403, both before the screening, which also covers routes open to anyone.
// A POST is screened even when its route only reads.
std::variant<access::principal, response> http_service::admit(const route& r,
                                                              const request& req) const {
    const bool changes = !r.read_only || req.method == "POST";
    std::optional<access::principal> who;
    if (!gate_) {
        who = access::principal{"local", access::role::admin, access::principal::way::local};
    } else {
        who = gate_->identify(facts_of(req));
    }
    if (r.needs != role::anyone) {
        if (!who) return refused(refusal(refusal_kind::unauthenticated, sign_in_first));
        if (who->r < r.needs) {
            return error_response(
                403, "'" + who->account + "' is " + (who->r == role::viewer ? "a " : "an ") +
                         role_name(who->r) + "; this needs " + role_name(r.needs));
        }
    }
    if (changes) {
        // Scripts on this computer and programs with a token are no browser a page could use.
        const bool bare_allowed = !gate_ || gate_->settings().open ||
                                  access::is_loopback(req.peer) ||
                                  (who && who->how == access::principal::way::token);
        if (auto refusal = screen_change(req, bare_allowed)) return std::move(*refusal);
    }
    // Only a route open to anyone gets this far without a known caller. The address then stands as
    // the account name, which is also what acting_for receives.
    if (!who)
        return access::principal{req.peer, access::role::anyone, access::principal::way::session};
    return *who;
}

void http_service::add_route(route r) {
    // Whatever changes something needs an operator at least, however its table made it.
    if (!r.read_only && r.needs < role::operator_ && r.needs != role::anyone) {
        r.needs = role::operator_;
    }
    routes_.push_back(std::move(r));
}

void http_service::add_unversioned_route(route r) { unversioned_.push_back(std::move(r)); }

handling http_service::dispatch(const request& req) {
    // A ready reply goes back without a closure, so it must be counted here: finished, which
    // counts the others, does not see it.
    if (auto refused = screen(req, allowed_hosts_)) {
        count(req, refused->status);
        return {std::move(refused), nullptr};
    }
    // Requests that reach no route are answered in their turn too, as reading.
    const lane reading = lane_for(req.peer, true, true);
    // `why` is kept as a bare pointer until a worker runs the closure, so pass string literals
    // only.
    const auto answered_with = [this, reading](int status, const char* why) {
        return handling{std::nullopt,
                        [this, status, why](const request& r) {
                            return finished(r, error_response(status, why));
                        },
                        reading};
    };
    const auto found = by_path_.find(req.path);
    if (found == by_path_.end()) {
        if (req.method == "POST") return answered_with(404, "not found");
        // Everything else is looked up under `static`, in turn like the reading routes.
        return {std::nullopt,
                [this](const request& r) {
                    response res = static_file(static_root_, r.path);
                    refuse_framing(res);
                    return finished(r, std::move(res));
                },
                reading};
    }
    // HEAD uses the GET route of the same path. Where there is none it gets 405, while other
    // methods without a route here get 404.
    const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
    const auto& candidates = found->second;
    const auto r = std::find_if(candidates.begin(), candidates.end(),
                                [&](const route& c) { return c.method == method; });
    if (r == candidates.end()) {
        return req.method == "HEAD" ? answered_with(405, "method not allowed")
                                    : answered_with(404, "not found");
    }
    // HEAD must never run a command.
    if (req.method == "HEAD" && !r->read_only) {
        return answered_with(405, "HEAD is not answered for commands; use GET");
    }
    // A pointer into by_path_, not into anything local: the closure uses it after this call has
    // returned.
    const route* chosen = &*r;
    // Settled before the request is given its route's lane. The principal travels in the closure,
    // so the worker need not identify the caller again.
    auto admitted = admit(*chosen, req);
    if (auto* refusal = std::get_if<response>(&admitted)) {
        count(req, refusal->status);
        return {std::move(*refusal), nullptr};
    }
    return {std::nullopt,
            [this, chosen, who = std::get<access::principal>(std::move(admitted))](
                const request& q) { return finished(q, answer_route(*chosen, q, who)); },
            lane_for(req.peer, chosen->read_only, chosen->takes_lock)};
}

response http_service::answer_route(const route& r, const request& req,
                                    const access::principal& who) const {
    try {
        // A bad query is refused before the body is even parsed, and the handler runs only when
        // both pass.
        check_query(r.query, req);
        // The events this request adds name who asked.
        const acting_for acting(who.account);
        reply answer = r.handler(call{req, read_body(r.body, req.body), who.account,
                                      who.how == access::principal::way::token, who.r});
        response res;
        res.content_type = std::move(answer.content_type);
        res.headers = std::move(answer.headers);
        // `acting` is still in scope here, so events added while a small body is made carry the
        // same name.
        res.body = settled(std::move(answer.body));
        return res;
    } catch (const refusal& e) {
        return refused(e);
    } catch (const std::exception& e) {
        spdlog::warn("{} {} failed: {}", r.method, req.path, e.what());
        return error_response(500, e.what());
    }
}

response http_service::finished(const request& req, response res) const {
    // Counted after shaping, so a status changed there is the one recorded.
    shape_reply(req, res);
    count(req, res.status);
    return res;
}

// The label is a route's path or "static", never the path asked for: a scanner trying
// thousands of paths must not grow the table.
void http_service::count(const request& req, int status) const {
    counts_.add(by_path_.contains(req.path) ? req.path : "static", status);
}

// Call once: a second call would append the routes to the table again.
void http_service::finish_routes() {
    int newest_major = 0;
    int newest_minor = 0;
    for (const auto& r : routes_) {
        // Compares major, then minor, as numbers: 1.10 is newer than 1.9.
        if (std::tie(r.major, r.minor) > std::tie(newest_major, newest_minor)) {
            newest_major = r.major;
            newest_minor = r.minor;
        }
    }
    for (const auto& r : routes_) {
        by_path_[version_prefix(r.major, r.minor) + r.path].push_back(r);
        if (r.major == newest_major && r.minor == newest_minor) {
            // Only routes registered for the newest version get this path: with 1.0 and 1.1
            // present, a route added just for 1.0 has none under "/latest".
            by_path_[std::string(latest_prefix) + r.path].push_back(r);
        }
    }
    // The handler starts null because the document must list this route too: the route is stored
    // first, then the document is made, then the handler is set. The copy into by_path_ comes
    // last, or it would carry the null handler.
    route description{
        "GET", "/openapi.json",      1,      0, "get_openapi", "This description", body_kind::none,
        {},    {{"type", "object"}}, nullptr};
    description.read_only = true;
    description.needs = role::anyone;
    unversioned_.push_back(std::move(description));
    // Made once: no route changes from here on.
    const auto document =
        std::make_shared<const reply>(openapi_document(routes_, unversioned_, latest_prefix));
    // The closure shares ownership of the document and returns a copy for each call, so
    // answer_route can move the reply's parts out and leave the document whole.
    unversioned_.back().handler = [document](const call&) { return *document; };
    for (const auto& r : unversioned_) by_path_[r.path].push_back(r);
}

void http_service::set_trusted(http_server::trusted_fn trusted) {
    server_->set_trusted(std::move(trusted));
}

bool http_service::use_tls(const std::string& certificate_file, const std::string& key_file) {
    tls_error_ = server_->use_tls(certificate_file, key_file);
    return tls_error_.empty();
}

bool http_service::bind(const std::string& host, int port) {
    // Port 0 is refused too, as it would let the system choose; bind_to_any_port serves that case.
    if (port < 1 || port > 65535) {
        bind_error_ = "port " + std::to_string(port) + " is outside 1 to 65535";
        return false;
    }
    if (const auto why = server_->bind(host, port); !why.empty()) {
        // An IPv6 address holds colons itself, so brackets keep the port apart: "::1" and 8080
        // read as "[::1]:8080".
        const std::string where = host.find(':') == std::string::npos ? host : "[" + host + "]";
        bind_error_ = "cannot listen on " + where + ":" + std::to_string(port) + " (" + why + ")";
        return false;
    }
    return true;
}

int http_service::bind_to_any_port(const std::string& host) {
    return server_->bind_to_any_port(host);
}

void http_service::run() { server_->run(); }

void http_service::stop() { server_->stop(); }

}  // namespace qel::api
