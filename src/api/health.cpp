#include "api/health.hpp"

#include "link/serial_link.hpp"
#include "service/text.hpp"

namespace qel::api {

namespace {

nlohmann::json mqtt_json(const std::optional<telemetry::mqtt_status>& mqtt) {
    if (!mqtt) return nullptr;
    return {{"state", mqtt->connected ? "connected" : "connecting"},
            {"broker", mqtt->broker},
            {"queued", mqtt->queued},
            {"dropped", mqtt->dropped},
            {"error", mqtt->error ? nlohmann::json(*mqtt->error) : nlohmann::json()}};
}

}  // namespace

nlohmann::json health_report(const sensor_state& state,
                             const std::optional<telemetry::mqtt_status>& mqtt, local_time now) {
    std::lock_guard lock(state.mutex);
    auto since = [now](const std::optional<local_time>& t) -> nlohmann::json {
        if (!t) return nullptr;
        return now.seconds - t->seconds;
    };
    nlohmann::json notes = nlohmann::json::array();
    std::string status = "pass";
    const bool link_open = state.serialPort != nullptr;
    if (!link_open) {
        status = "fail";
        notes.push_back(state.link_lost ? "the link to the sensor was lost" : "not connected");
    } else {
        if (!state.reader_running) {
            status = "warn";
            notes.push_back("the sensor's output is not being read");
        }
        const auto quiet_since = state.last_output ? state.last_output : state.connected_at;
        if (quiet_since && now.seconds - quiet_since->seconds > stale_after_seconds) {
            status = "warn";
            notes.push_back("no output from the sensor for over a minute");
        }
        if (!state.sensor_answered) {
            status = "warn";
            notes.push_back("no answer from the sensor since the connect");
        }
        const auto& code = state.sensorStatus.transducer_health_code;
        const auto code_value = code ? parse_whole_number(trim(*code)) : std::nullopt;
        if (code_value && *code_value > 0) {
            status = "warn";
            notes.push_back("the transducer needs attention");
        }
    }
    if (state.storage.error) {
        if (status == "pass") status = "warn";
        notes.push_back("the history cannot be written: " + *state.storage.error);
    }
    nlohmann::json storage = nullptr;
    if (state.storage.on) {
        storage = {{"file", state.storage.file},
                   {"writing", !state.storage.error},
                   {"error",
                    state.storage.error ? nlohmann::json(*state.storage.error) : nlohmann::json()}};
    }
    const auto& health = state.sensorStatus.transducer_health;
    return {
        {"status", status},
        {"notes", notes},
        // The port really in use; without a link, the one last asked for.
        {"port", link_open ? state.serialPort->name() : state.connected_port},
        {"baud_rate", state.baud_rate ? nlohmann::json(*state.baud_rate) : nlohmann::json()},
        {"link_open", link_open},
        {"reader_running", state.reader_running},
        {"sensor_answered", link_open ? nlohmann::json(state.sensor_answered) : nlohmann::json()},
        {"records", state.pH.size()},
        {"storage", storage},
        {"seconds_since_last_record", since(state.last_record)},
        {"seconds_since_last_output", since(state.last_output)},
        {"transducer_health", health ? nlohmann::json(*health) : nlohmann::json()},
        {"transducer_health_code", state.sensorStatus.transducer_health_code
                                       ? nlohmann::json(*state.sensorStatus.transducer_health_code)
                                       : nlohmann::json()},
        {"mqtt", mqtt_json(mqtt)},
    };
}

}  // namespace qel::api
