#pragma once
// "/metrics": the service's state in Prometheus' text exposition format (version 0.0.4), read
// from a snapshot of the store.
#include <optional>
#include <string>
#include <vector>

#include "api/frame.hpp"
#include "store/sensor_store.hpp"
#include "telemetry/mqtt.hpp"

namespace qel::api {

constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// `mqtt` is the publisher's state when MQTT is configured.
std::string metrics_text(const sensor_store& store, const std::vector<request_count>& requests,
                         const std::optional<telemetry::mqtt_status>& mqtt);

// A label value with backslash, double quote and line feed escaped: a"b => a\"b
std::string label_value(std::string_view text);

}  // namespace qel::api
