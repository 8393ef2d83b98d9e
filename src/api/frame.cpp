#include "api/frame.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "api/shield.hpp"
#include "base/refusal.hpp"

namespace qel::api {
namespace {

constexpr std::string_view latest_prefix = "/latest";

bool is_index(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the query parameters a route declares; nullopt when they are acceptable.
std::optional<client_error> validate_query(const route& r, const request& req) {
    for (const auto& param : r.query) {
        const auto given = req.param(param.name);
        if (!given) {
            if (param.required) {
                return client_error{422, "missing query parameter '" + param.name + "'"};
            }
            continue;
        }
        if (param.kind == param_kind::index) {
            const std::string_view value = *given;
            std::size_t parsed = 0;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (!is_index(value) || ec != std::errc() || end != value.data() + value.size()) {
                return client_error{422, "query parameter '" + param.name +
                                             "' must be a whole number of 0 or more"};
            }
        }
    }
    return std::nullopt;
}

nlohmann::json body_schema(body_kind kind) {
    auto text = nlohmann::json{{"type", "string"}};
    switch (kind) {
        case body_kind::com_port:
            return {{"type", "object"},
                    {"title", "ComPort"},
                    {"required", {"port"}},
                    {"properties", {{"port", text}}}};
        case body_kind::sensor_settings:
            return {{"type", "object"},
                    {"title", "SensorSettings"},
                    {"required", {"date", "time", "interval"}},
                    {"properties", {{"date", text}, {"time", text}, {"interval", text}}}};
        case body_kind::none:
            break;
    }
    return nullptr;
}

nlohmann::json describe(const route& r) {
    nlohmann::json op = {{"operationId", r.handler_name}, {"summary", r.summary}};
    nlohmann::json responses = {
        {"200",
         {{"description", "Success"},
          {"content", {{"application/json", {{"schema", r.reply_schema}}}}}}},
        {"500", {{"description", "The operation failed"}}}};
    if (r.body != body_kind::none || !r.query.empty()) {
        responses["400"] = {{"description", "Malformed request"}};
        responses["422"] = {{"description", "Missing or mistyped input"}};
    }
    op["responses"] = responses;
    if (r.body != body_kind::none) {
        op["requestBody"] = {
            {"required", true},
            {"content", {{"application/json", {{"schema", body_schema(r.body)}}}}}};
    }
    for (const auto& param : r.query) {
        op["parameters"].push_back(
            {{"name", param.name},
             {"in", "query"},
             {"required", param.required},
             {"description", param.description},
             {"schema", param.kind == param_kind::index
                            ? nlohmann::json{{"type", "integer"}, {"minimum", 0}}
                            : nlohmann::json{{"type", "string"}}}});
    }
    return op;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Pieces beyond this size are sent as they lie, after the handler and outside the one-at-a-time
// lock; smaller ones are joined, so that they can still be compressed.
constexpr std::size_t stream_threshold = 256 * 1024;

response to_response(reply answer) {
    response res;
    res.content_type = std::move(answer.content_type);
    if (answer.produce && answer.produce_size && *answer.produce_size < stream_threshold) {
        // Small enough to make at once, and then to compress.
        for (std::string part = answer.produce(); !part.empty(); part = answer.produce()) {
            res.body += part;
        }
    } else if (answer.produce) {
        res.produce = std::move(answer.produce);
        res.produce_size = answer.produce_size;
    } else if (answer.pieces && answer.pieces->size() >= stream_threshold) {
        res.pieces = std::move(answer.pieces);
    } else {
        // Moved, not copied: a reply can be megabytes.
        res.body = answer.pieces ? answer.pieces->joined() : std::move(answer.body);
    }
    return res;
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
        case refusal_kind::failed:
            break;
    }
    return 500;
}

bool is_api_path(std::string_view p) {
    return (p.size() > 2 && p[1] == 'v' && std::isdigit(static_cast<unsigned char>(p[2]))) ||
           p.starts_with(std::string(latest_prefix) + "/") || p == "/health" ||
           p == "/openapi.json";
}

}  // namespace

reply::reply(const nlohmann::json& value)
    : body(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}

reply reply::encoded(std::string json_document) {
    reply r(nullptr);
    r.body = std::move(json_document);
    return r;
}

reply reply::encoded(text_pieces json_document) {
    reply r(nullptr);
    r.body.clear();
    r.pieces = std::make_shared<const text_pieces>(std::move(json_document));
    return r;
}

std::optional<std::string> call::query(const std::string& name) const {
    const auto value = http.param(name);
    if (!value) return std::nullopt;
    return std::string(*value);
}

std::size_t call::index(const std::string& name, std::size_t fallback) const {
    const auto value = query(name);
    if (!value) return fallback;
    std::size_t parsed = fallback;
    std::from_chars(value->data(), value->data() + value->size(), parsed);
    return parsed;
}

std::string version_prefix(int major, int minor) {
    return "/v" + std::to_string(major) + "." + std::to_string(minor);
}

std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view url_path) {
    namespace fs = std::filesystem;
    if (url_path.find('\0') != std::string_view::npos ||
        url_path.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    fs::path candidate = root;
    std::size_t start = 0;
    while (start <= url_path.size()) {
        const std::size_t slash = std::min(url_path.find('/', start), url_path.size());
        const std::string_view segment = url_path.substr(start, slash - start);
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") candidate /= fs::path(std::string(segment));
        start = slash + 1;
    }
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) candidate /= "index.html";
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    // Symlinks are followed, but the file they reach must still lie under the root.
    const auto [root_end, resolved_it] =
        std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (root_end != root.end()) return std::nullopt;
    if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
    return resolved;
}

std::string content_type_for(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
    };
    const auto it = types.find(lower(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

http_service::http_service(std::filesystem::path static_root)
    : static_root_(std::move(static_root)),
      allowed_hosts_(own_host_names()),
      server_(std::make_unique<http_server>(
          [this](const request& req) {
              auto refusal = screen(req);
              if (refusal) count_reply(req, refusal->status);
              return refusal;
          },
          [this](const request& req) { return answer(req); },
          [this](const request& req) { return runs_unlocked(req); })) {}

http_service::~http_service() = default;

void http_service::set_allowed_hosts(std::vector<std::string> names) {
    for (auto& name : names) allowed_hosts_.push_back(std::move(name));
}

void http_service::add_route(route r) { routes_.push_back(std::move(r)); }

void http_service::add_unversioned_route(route r) { unversioned_.push_back(std::move(r)); }

std::optional<response> http_service::screen(const request& req) const {
    // Any web page the user visits could send these requests to the instrument.
    if (is_api_path(req.path) && req.header("Sec-Fetch-Site") == "cross-site") {
        return error_response(403, "cross-site requests are refused");
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
        return error_response(405, "method not allowed");
    }
    // A body must announce its length, so that it is refused before it is read if too large,
    // and so that no body is ever mistaken for the next request.
    if (req.header("Transfer-Encoding") ||
        (req.method == "POST" && !req.header("Content-Length"))) {
        return error_response(411, "send the body with a Content-Length");
    }
    if (!is_allowed_host(req.header("Host").value_or(""), allowed_hosts_)) {
        return error_response(403, "unknown host name; add it to allowed_hosts");
    }
    return std::nullopt;
}

const route* http_service::find_route(const request& req) const {
    const auto found = by_path_.find(req.path);
    if (found == by_path_.end()) return nullptr;
    const std::string& method = req.method == "HEAD" ? "GET" : req.method;
    for (const auto& r : found->second) {
        if (r.method == method) return &r;
    }
    return nullptr;
}

bool http_service::runs_unlocked(const request& req) const {
    const route* r = find_route(req);
    return r && !r->takes_lock;
}

// The label is a route's path or "static", never the path asked for: a scanner trying
// thousands of paths must not grow the table.
void http_service::count_reply(const request& req, int status) const {
    std::string label = by_path_.contains(req.path) ? req.path : "static";
    std::lock_guard lock(counts_mutex_);
    ++request_counts_[{std::move(label), status}];
}

std::vector<request_count> http_service::request_counts() const {
    std::lock_guard lock(counts_mutex_);
    std::vector<request_count> counts;
    for (const auto& [key, count] : request_counts_)
        counts.push_back({key.first, key.second, count});
    return counts;
}

response http_service::answer(const request& req) {
    response res;
    const auto found = by_path_.find(req.path);
    if (found == by_path_.end()) {
        res = req.method == "POST" ? error_response(404, "not found") : answer_static(req);
    } else {
        const auto& candidates = found->second;
        const std::string& method = req.method == "HEAD" ? "GET" : req.method;
        const auto r = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const route& c) { return c.method == method; });
        if (r == candidates.end()) {
            res = req.method == "HEAD" ? error_response(405, "method not allowed")
                                       : error_response(404, "not found");
        } else if (req.method == "HEAD" && !r->read_only) {
            // HEAD must never run a command.
            res = error_response(405, "HEAD is not answered for commands; use GET");
        } else {
            res = answer_route(*r, req);
        }
    }
    shape_reply(req, res);
    count_reply(req, res.status);
    return res;
}

response http_service::answer_route(const route& r, const request& req) {
    if (auto error = validate_query(r, req)) return error_response(error->status, error->message);
    if (auto error = validate_body(r.body, req.body)) {
        return error_response(error->status, error->message);
    }
    call c{req, r.body == body_kind::none ? nlohmann::json() : nlohmann::json::parse(req.body)};
    std::unique_lock lock(worker_, std::defer_lock);
    if (r.takes_lock) lock.lock();
    try {
        return to_response(r.handler(c));
    } catch (const request_error& e) {
        return error_response(e.status, e.what());
    } catch (const refusal& e) {
        return error_response(status_of(e.kind()), e.what());
    } catch (const std::exception& e) {
        spdlog::warn("{} {} failed: {}", r.method, req.path, e.what());
        return error_response(500, e.what());
    }
}

// Everything no API route took is looked up under `static`, served one at a time like the
// routes.
response http_service::answer_static(const request& req) {
    std::lock_guard lock(worker_);
    std::error_code ec;
    const auto root = std::filesystem::canonical(static_root_, ec);
    const auto file = ec ? std::nullopt : resolve_static(root, req.path);
    if (!file) return error_response(404, "not found");
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) return error_response(404, "not found");
    response res;
    res.body = std::move(content).str();
    res.content_type = content_type_for(*file);
    return res;
}

void http_service::finish_routes() {
    int newest_major = 0;
    int newest_minor = 0;
    for (const auto& r : routes_) {
        if (std::tie(r.major, r.minor) > std::tie(newest_major, newest_minor)) {
            newest_major = r.major;
            newest_minor = r.minor;
        }
    }
    for (const auto& r : routes_) {
        by_path_[version_prefix(r.major, r.minor) + r.path].push_back(r);
        if (r.major == newest_major && r.minor == newest_minor) {
            by_path_[std::string(latest_prefix) + r.path].push_back(r);
        }
    }
    route description{
        "GET", "/openapi.json",      1,      0, "get_openapi", "This description", body_kind::none,
        {},    {{"type", "object"}}, nullptr};
    description.handler = [this](const call&) { return reply(openapi()); };
    description.read_only = true;
    unversioned_.push_back(description);
    for (const auto& r : unversioned_) by_path_[r.path].push_back(r);
}

nlohmann::json http_service::openapi() const {
    nlohmann::json doc = {{"openapi", "3.0.3"},
                          {"info",
                           {{"title", "QEL Sensors REST API"},
                            {"description", "API for interaction with the QEL Sensors pH Sensor."},
                            {"version", "1.0.0"}}},
                          {"paths", nlohmann::json::object()}};
    // The alias is told by a tag, so that the description stays the API's own one line.
    std::set<std::string> versions;
    for (const auto& r : routes_) {
        const std::string version = version_prefix(r.major, r.minor);
        auto operation = describe(r);
        operation["tags"] = {version.substr(1)};
        doc["paths"][version + r.path][lower(r.method)] = std::move(operation);
        versions.insert(version);
    }
    for (const auto& version : versions) {
        doc["tags"].push_back({{"name", version.substr(1)},
                               {"description", "Every route of " + version.substr(1) +
                                                   " is also served under the alias " +
                                                   std::string(latest_prefix) + "."}});
    }
    for (const auto& r : unversioned_) doc["paths"][r.path][lower(r.method)] = describe(r);
    return doc;
}

bool http_service::bind(const std::string& host, int port) {
    if (port < 1 || port > 65535) {
        bind_error_ = "port " + std::to_string(port) + " is outside 1 to 65535";
        return false;
    }
    if (const auto why = server_->bind(host, port); !why.empty()) {
        bind_error_ = "cannot listen on " + host + ":" + std::to_string(port) + " (" + why + ")";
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
