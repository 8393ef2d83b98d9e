#pragma once
// The request bodies: each declared once, for both the check before any handler runs and the
// description document.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qel::api {

struct ComPort {
    std::string port;
};

struct SensorSettings {
    std::string date;
    std::string time;
    std::string interval;
};

// Sign-in and account bodies: the password travels in the body, never in the address, which
// proxies and logs keep.
struct SignIn {
    std::string name;
    std::string password;
};

struct NewAccount {
    std::string name;
    std::string password;
    std::string role;
};

// `object`: a JSON object whose members the route reads itself ({"temperature": "K"});
// `optional_object`: the same, or no body at all (null).
enum class body_kind {
    none,
    com_port,
    sensor_settings,
    sign_in,
    new_account,
    object,
    optional_object
};

// A JSON object of text fields, every one required: {"port": "/dev/ttyUSB0"}; or, `open`, an
// object of members the route checks.
struct body_shape {
    std::string_view title;  // its name in the description: "ComPort"
    std::vector<std::string_view> fields;
    bool open = false;
    bool optional = false;  // an empty body is null
};

// The shape of a body kind; null for none.
const body_shape* shape_of(body_kind kind);

// The body parsed once and checked against its shape: null for none. Members beyond the
// declared fields are ignored. Throws a refusal: malformed when it is not JSON (invalid UTF-8
// included), invalid when it is not the declared object.
nlohmann::json read_body(body_kind kind, std::string_view raw);

ComPort read_com_port(const nlohmann::json& body);
SensorSettings read_sensor_settings(const nlohmann::json& body);
SignIn read_sign_in(const nlohmann::json& body);
NewAccount read_new_account(const nlohmann::json& body);

}  // namespace qel::api
