// The request-body check that runs before any handler: it never throws, answers 400 or 422 for
// what it refuses, and whatever it lets through the handler can read without failing.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/bodies.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    QEL_FUZZ_CHECK(!qel::api::validate_body(qel::api::body_kind::none, raw));
    for (const auto kind : {qel::api::body_kind::com_port, qel::api::body_kind::sensor_settings}) {
        const auto error = qel::api::validate_body(kind, raw);
        if (error) {
            QEL_FUZZ_CHECK(error->status == 400 || error->status == 422);
            QEL_FUZZ_CHECK(!error->message.empty());
            continue;
        }
        // The frame parses the body again for the handler; this must not throw.
        const auto body = nlohmann::json::parse(raw);
        QEL_FUZZ_CHECK(body.is_object());
        if (kind == qel::api::body_kind::com_port) {
            const auto port = qel::api::read_com_port(body);
            QEL_FUZZ_CHECK(port.port == body.at("port").get<std::string>());
        } else {
            const auto settings = qel::api::read_sensor_settings(body);
            QEL_FUZZ_CHECK(settings.date == body.at("date").get<std::string>());
        }
        // Texts reaching a handler are valid UTF-8 (dump throws on anything else).
        QEL_FUZZ_CHECK(!body.dump().empty());
    }
    return 0;
}
