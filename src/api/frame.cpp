#include "api/frame.hpp"

#include <httplib.h>
#include <spdlog/spdlog.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "api/shield.hpp"

namespace qel::api {
namespace {

constexpr std::string_view latest_prefix = "/latest";

std::string regex_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

void send_error(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", message}}.dump(
                        -1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

bool is_index(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the query parameters a route declares; nullopt when they are acceptable.
std::optional<client_error> validate_query(const route& r, const httplib::Request& req) {
    for (const auto& param : r.query) {
        if (!req.has_param(param.name)) {
            if (param.required) {
                return client_error{422, "missing query parameter '" + param.name + "'"};
            }
            continue;
        }
        if (param.kind == param_kind::index) {
            const std::string value = req.get_param_value(param.name);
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

// The status is left to the HTTP library: 200, or 206 for a range request.
void send_reply(httplib::Response& res, reply answer) {
    if (answer.pieces && answer.pieces->size() >= stream_threshold) {
        auto pieces = std::move(answer.pieces);
        const std::size_t size = pieces->size();
        res.set_content_provider(
            size, answer.content_type,
            [pieces = std::move(pieces)](std::size_t offset, std::size_t length,
                                         httplib::DataSink& sink) {
                return pieces->write_range(offset, length, sink.write);
            });
        return;
    }
    // Moved, not copied: a reply can be megabytes.
    res.body = answer.pieces ? answer.pieces->joined() : std::move(answer.body);
    res.set_header("Content-Type", answer.content_type);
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
    if (!http.has_param(name)) return std::nullopt;
    return http.get_param_value(name);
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
    : server_(std::make_unique<httplib::Server>()), static_root_(std::move(static_root)) {
    // Browsers keep several connections open: a small pool would stall them.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Only SO_REUSEADDR: a second instance on a busy port must fail rather than share it.
    // Windows' SO_REUSEADDR would let it share, so there the port is claimed exclusively.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
#ifdef _WIN32
        ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                     sizeof(yes));
#else
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
    });
    // Small keep-alive replies would otherwise wait for the peer's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    server_->set_payload_max_length(max_body_size);
    server_->set_read_timeout(5, 0);
    server_->set_keep_alive_timeout(5);
    allowed_hosts_ = own_host_names();
    // Any web page the user visits could send these GET requests to the instrument.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string& p = req.path;
        const bool api =
            (p.size() > 2 && p[1] == 'v' && std::isdigit(static_cast<unsigned char>(p[2]))) ||
            p.starts_with(std::string(latest_prefix) + "/") || p == "/health" ||
            p == "/openapi.json";
        if (api && req.get_header_value("Sec-Fetch-Site") == "cross-site") {
            send_error(res, 403, "cross-site requests are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A body without a length would be read whole before any size check: ask for one.
        if (req.has_header("Transfer-Encoding")) {
            send_error(res, 411, "send the body with a Content-Length");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!is_allowed_host(req.get_header_value("Host"), allowed_hosts_)) {
            send_error(res, 403, "unknown host name; add it to allowed_hosts");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send_error(res, 500, "internal error");
        });
    // Fills only replies that have no body yet, so our own 4xx messages stay.
    server_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            send_error(res, res.status, res.status == 404 ? "not found" : "bad request");
            return httplib::Server::HandlerResponse::Handled;
        }));
}

http_service::~http_service() = default;

void http_service::set_allowed_hosts(std::vector<std::string> names) {
    for (auto& name : names) allowed_hosts_.push_back(std::move(name));
}

void http_service::add_route(route r) { routes_.push_back(std::move(r)); }

void http_service::add_unversioned_route(route r) { unversioned_.push_back(std::move(r)); }

void http_service::register_handler(const std::string& method, const std::string& full_path,
                                    const route& r) {
    auto handler = [this, r, method, full_path](const httplib::Request& req,
                                                httplib::Response& res) {
        if (req.body.size() > max_body_size) return send_error(res, 413, "request body too large");
        if (auto error = validate_query(r, req))
            return send_error(res, error->status, error->message);
        if (auto error = validate_body(r.body, req.body)) {
            return send_error(res, error->status, error->message);
        }
        call c{req, r.body == body_kind::none ? nlohmann::json() : nlohmann::json::parse(req.body)};
        std::lock_guard lock(worker_);
        try {
            send_reply(res, r.handler(c));
        } catch (const request_error& e) {
            send_error(res, e.status, e.what());
        } catch (const std::exception& e) {
            spdlog::warn("{} {} failed: {}", method, full_path, e.what());
            send_error(res, 500, e.what());
        }
    };
    const std::string pattern = regex_escape(full_path);
    if (method == "GET") {
        server_->Get(pattern, handler);
    } else {
        server_->Post(pattern, handler);
    }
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
        register_handler(r.method, version_prefix(r.major, r.minor) + r.path, r);
        if (r.major == newest_major && r.minor == newest_minor) {
            register_handler(r.method, std::string(latest_prefix) + r.path, r);
        }
    }
    for (const auto& r : unversioned_) register_handler(r.method, r.path, r);

    route description{
        "GET", "/openapi.json",      1,      0, "get_openapi", "This description", body_kind::none,
        {},    {{"type", "object"}}, nullptr};
    description.handler = [this](const call&) { return reply(openapi()); };
    unversioned_.push_back(description);
    register_handler("GET", "/openapi.json", description);

    // Everything no API route took is looked up under `static`, served one at a time like the
    // routes.
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(worker_);
        std::error_code ec;
        const auto root = std::filesystem::canonical(static_root_, ec);
        const auto file = ec ? std::nullopt : resolve_static(root, req.path);
        if (!file) return send_error(res, 404, "not found");
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        if (!in) return send_error(res, 404, "not found");
        res.set_content(content.str(), content_type_for(*file));
    });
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
    if (!server_->bind_to_port(host, port)) {
        bind_error_ =
            "cannot listen on " + host + ":" + std::to_string(port) + " (in use, or not allowed)";
        return false;
    }
    return true;
}

int http_service::bind_to_any_port(const std::string& host) {
    return server_->bind_to_any_port(host);
}

void http_service::run() { server_->listen_after_bind(); }

void http_service::stop() { server_->stop(); }

}  // namespace qel::api
