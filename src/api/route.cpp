#include "api/route.hpp"

#include <charconv>

namespace qel::api {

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

}  // namespace qel::api
