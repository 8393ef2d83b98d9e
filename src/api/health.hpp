#pragma once
// "/health": the service's state at a glance, from a snapshot of the store.
#include <nlohmann/json.hpp>
#include <optional>

#include "storage/history.hpp"
#include "store/sensor_store.hpp"
#include "telemetry/mail.hpp"
#include "telemetry/mqtt.hpp"

namespace qel::api {

// Output older than this while connected makes the service "warn".
constexpr std::int64_t stale_after_seconds = 60;

// "2026-12-15 04:01:02", or null.
nlohmann::json optional_time(const std::optional<local_time>& t);
// {"state": "idle", "kind": null, "source": "report", "learnt": "2026-12-15 04:01:02"}
nlohmann::json scan_json(const scan_facts& scan);
// [{"quantity": "pH", "kind": "high", "acknowledged": false, "since": "...", "value": 8.52,
//   "limit": 8.48, "text": "pH above 8.48: 8.52"}]
nlohmann::json alarms_json(const std::vector<alarm_state>& alarms);

// status "pass" (link open, reader running), "warn" (no output for a minute, or a transducer
// health code above 0) or "fail" (no link, or the link was lost). "mqtt" is null while MQTT is
// off, else the broker's state ("connected" or "connecting").
// `storage` is the history file's state when there is one. "mail" is null while mail is off,
// else {"sent", "failed", "error"}.
nlohmann::json health_report(const store_snapshot& state,
                             const std::optional<storage::storage_status>& storage = std::nullopt,
                             const std::optional<telemetry::mqtt_status>& mqtt = std::nullopt,
                             local_time now = now_local(),
                             const std::optional<telemetry::mail_status>& mail = std::nullopt);

}  // namespace qel::api
