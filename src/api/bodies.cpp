/*
 * Turns the raw text of a request body into checked JSON, and that into a plain struct. shape_of
 * tells which text fields a kind needs, and read_body throws a refusal at the first mismatch. The
 * struct readers refuse nothing themselves, so give them only what read_body returned for the
 * matching kind.
 */
#include "api/bodies.hpp"

#include "base/refusal.hpp"
#include "base/text.hpp"

namespace qel::api {

// The shapes are static, so the returned pointers stay valid. A kind without a case here gives
// null, which read_body takes as no body expected.
const body_shape* shape_of(body_kind kind) {
    static const body_shape com_port{"ComPort", {"port"}};
    static const body_shape settings{"SensorSettings", {"date", "time", "interval"}};
    static const body_shape sign_in{"SignIn", {"name", "password"}};
    static const body_shape new_account{"NewAccount", {"name", "password", "role"}};
    static const body_shape object{"Object", {}, true, false};
    static const body_shape optional_object{"Object", {}, true, true};
    switch (kind) {
        case body_kind::com_port:
            return &com_port;
        case body_kind::sensor_settings:
            return &settings;
        case body_kind::sign_in:
            return &sign_in;
        case body_kind::new_account:
            return &new_account;
        case body_kind::object:
            return &object;
        case body_kind::optional_object:
            return &optional_object;
        case body_kind::none:
            break;
    }
    return nullptr;
}

nlohmann::json read_body(body_kind kind, std::string_view raw) {
    const body_shape* shape = shape_of(kind);
    if (!shape) return nullptr;
    // Tested before parsing, as a blank text is no JSON. For `object` a blank body is refused as
    // malformed and "null" as invalid.
    if (shape->optional && (trim(raw).empty() || trim(raw) == "null")) return nullptr;
    // Invalid UTF-8 inside a JSON text is refused by the parser as well.
    auto body = nlohmann::json::parse(raw, nullptr, false);
    if (body.is_discarded())
        throw refusal(refusal_kind::malformed, "request body is not valid JSON");
    if (!body.is_object()) {
        throw refusal(refusal_kind::invalid, "request body must be a JSON object");
    }
    // An open shape lists no fields, so any object passes. For ComPort, {"port": 3} is refused but
    // {"port": ""} passes: the value is not judged here.
    for (const std::string_view field : shape->fields) {
        const auto it = body.find(field);
        if (it == body.end()) {
            throw refusal(refusal_kind::invalid, "missing field '" + std::string(field) + "'");
        }
        if (!it->is_string()) {
            throw refusal(refusal_kind::invalid, "field '" + std::string(field) + "' must be text");
        }
    }
    return body;
}

// On an absent field at() throws a JSON exception, not a refusal, which answer_route would turn
// into 500 instead of 422.
ComPort read_com_port(const nlohmann::json& body) { return {body.at("port").get<std::string>()}; }

SensorSettings read_sensor_settings(const nlohmann::json& body) {
    return {body.at("date").get<std::string>(), body.at("time").get<std::string>(),
            body.at("interval").get<std::string>()};
}

SignIn read_sign_in(const nlohmann::json& body) {
    return {body.at("name").get<std::string>(), body.at("password").get<std::string>()};
}

NewAccount read_new_account(const nlohmann::json& body) {
    return {body.at("name").get<std::string>(), body.at("password").get<std::string>(),
            body.at("role").get<std::string>()};
}

}  // namespace qel::api
