// Windows builds carry no SMTP client: the keys are read, and the console says mail is off.
#include <spdlog/spdlog.h>

#include "base/refusal.hpp"
#include "telemetry/mail.hpp"

namespace qel::telemetry {

// Holds just what config() returns; the type must be complete before the defaulted destructor
// below can delete it.
struct mail_notifier::impl {
    mail_config config;
};

// The store and the run source are ignored: no sink is added and no thread function is given, so
// alarms queue nothing here.
mail_notifier::mail_notifier(sensor_store&, mail_config config, run_source)
    : impl_(std::make_unique<impl>(impl{std::move(config)})) {}
mail_notifier::~mail_notifier() = default;
mail_status mail_notifier::status() const { return {}; }
const mail_config& mail_notifier::config() const { return impl_->config; }
void mail_notifier::send_test() {
    throw refusal(refusal_kind::failed, "mail is not available in this build");
}

// Returns nullptr whatever the keys say. Only a non-empty `smtp_server` brings the console line;
// the other keys are not looked at.
std::unique_ptr<mail_notifier> start_mail(sensor_store&, const properties& values,
                                          mail_notifier::run_source) {
    if (const auto it = values.find("smtp_server"); it != values.end() && !it->second.empty()) {
        spdlog::error(
            "Mail is off: smtp_server is set, but mail is not available in this build (it is on "
            "Linux only)");
    }
    return nullptr;
}

}  // namespace qel::telemetry
