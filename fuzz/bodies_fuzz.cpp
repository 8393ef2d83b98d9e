// The request-body check that runs before any handler: it refuses only as malformed (400) or
// invalid (422), and whatever it lets through the handler can read without failing.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/bodies.hpp"
#include "base/refusal.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    QEL_FUZZ_CHECK(qel::api::read_body(qel::api::body_kind::none, raw).is_null());
    for (const auto kind : {qel::api::body_kind::com_port, qel::api::body_kind::sensor_settings}) {
        nlohmann::json body;
        try {
            body = qel::api::read_body(kind, raw);
        } catch (const qel::refusal& e) {
            QEL_FUZZ_CHECK(e.kind() == qel::refusal_kind::malformed ||
                           e.kind() == qel::refusal_kind::invalid);
            QEL_FUZZ_CHECK(std::string_view(e.what()).size() > 0);
            continue;
        }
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
