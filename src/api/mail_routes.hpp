#pragma once
// The mail notifier's route for version 1.1: a test message, sent while the user waits.
#include <vector>

#include "api/frame.hpp"

namespace qel::telemetry {
class mail_notifier;
}

namespace qel::api {

// `mail` is null while mail is off.
std::vector<route> mail_routes(telemetry::mail_notifier* mail);

}  // namespace qel::api
