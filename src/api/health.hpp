#pragma once
// "/health": the service's state at a glance, read from the sensor state only.
#include <nlohmann/json.hpp>

#include "sensor/state.hpp"

namespace qel::api {

// Output older than this while connected makes the service "warn".
constexpr std::int64_t stale_after_seconds = 60;

// status "pass" (link open, reader running), "warn" (no output for a minute, or a transducer
// health code above 0) or "fail" (no link, or the link was lost).
nlohmann::json health_report(const sensor_state& state, local_time now = now_local());

}  // namespace qel::api
