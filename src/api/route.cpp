/*
 * Gives route handlers their helpers: the ways to make a reply, typed access to query parameters,
 * and the check of a request's parameters. check_query refuses a missing or mistyped parameter,
 * and call::index relies on that, since it reports no error itself. The reply factories start from
 * a null document and swap in their own body, so the content type stays JSON until a handler
 * changes it.
 */
#include "api/route.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/refusal.hpp"

namespace qel::api {
namespace {

bool is_index(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Invalid UTF-8 in a string is replaced by U+FFFD; the default handling would throw.
reply::reply(const nlohmann::json& value)
    : body(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}

reply reply::encoded(std::string json_document) {
    reply r(nullptr);
    r.body = body_source(std::move(json_document));
    return r;
}

reply reply::encoded(text_pieces json_document) {
    reply r(nullptr);
    r.body = body_source(std::make_shared<const text_pieces>(std::move(json_document)));
    return r;
}

reply reply::made(body_producer next, std::optional<std::size_t> size) {
    reply r(nullptr);
    r.body = body_source(std::move(next), size);
    return r;
}

reply reply::made(qel::made_body body) {
    // A body marked at_once is joined and sent as one text; otherwise it keeps its producer, size
    // and seek.
    if (body.at_once) return encoded(body.joined());
    reply r(nullptr);
    r.body = body_source(std::move(body.next), body.size, std::move(body.seek));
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

std::optional<double> call::number(const std::string& name) const {
    const auto text = query(name);
    if (!text || text->empty()) return std::nullopt;
    double value = 0;
    const auto* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    // from_chars also accepts inf and nan, and stops early at 7.5x, so all three tests are needed.
    if (error != std::errc() || stop != end || !std::isfinite(value)) {
        throw refusal(refusal_kind::invalid, name + " must be a number");
    }
    return value;
}

std::string version_prefix(int major, int minor) {
    return "/v" + std::to_string(major) + "." + std::to_string(minor);
}

void check_query(const std::vector<query_param>& params, const request& req) {
    for (const auto& param : params) {
        const auto given = req.param(param.name);
        if (!given) {
            if (param.required) {
                throw refusal(refusal_kind::invalid,
                              "missing query parameter '" + param.name + "'");
            }
            continue;
        }
        if (param.kind == param_kind::index) {
            const std::string_view value = *given;
            std::size_t parsed = 0;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), parsed);
            // Digits alone are not enough: 18446744073709551616 is all digits but overflows a
            // 64-bit size_t, which ec reports. An empty value fails is_index.
            if (!is_index(value) || ec != std::errc() || end != value.data() + value.size()) {
                throw refusal(refusal_kind::invalid, "query parameter '" + param.name +
                                                         "' must be a whole number of 0 or more");
            }
        }
    }
}

}  // namespace qel::api
