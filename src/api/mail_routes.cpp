/*
 * Builds the one route that sends a test mail. The handler keeps the notifier's pointer, so a
 * notifier that is given must outlive the route; with null the route still exists and refuses each
 * call.
 */
#include "api/mail_routes.hpp"

#include <spdlog/spdlog.h>

#include "api/route_making.hpp"
#include "base/refusal.hpp"
#include "telemetry/mail.hpp"

namespace qel::api {

std::vector<route> mail_routes(telemetry::mail_notifier* mail) {
    return {post("/sendTestMail", "send_test_mail",
                 "Send a test message to the alarm recipients now: {\"sent\": true, \"to\": "
                 "[\"lab@example.org\"]}",
                 body_kind::none, {{"type", "object"}}, [mail](const call&) {
                     if (!mail) {
                         throw refusal(refusal_kind::conflict,
                                       "mail is off (smtp_server= in qel.properties)");
                     }
                     spdlog::info("Sending a test message");
                     // The reply is built only after this returns, so an exception here never
                     // reports "sent".
                     mail->send_test();
                     return reply(nlohmann::json{{"sent", true}, {"to", mail->config().to}});
                 })};
}

}  // namespace qel::api
