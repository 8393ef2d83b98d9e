/*
 * Builds the health document from a snapshot of the store and the optional states of storage, MQTT
 * and mail. health_report first settles an overall status and collects a note for each problem,
 * then assembles the fields, using the small converters above it for the nested parts. A value
 * that is not known appears as JSON null, so its key is still present. MQTT and mail errors are
 * shown in their own parts but neither change the status nor add a note.
 */
#include "api/health.hpp"

#include "base/text.hpp"

namespace qel::api {

namespace {

// Null stands for no MQTT status at all. Otherwise a link that is not up is reported as
// "connecting", whether or not an error is set.
nlohmann::json mqtt_json(const std::optional<telemetry::mqtt_status>& mqtt) {
    if (!mqtt) return nullptr;
    return {{"state", mqtt->connected ? "connected" : "connecting"},
            {"broker", mqtt->broker},
            {"queued", mqtt->queued},
            {"dropped", mqtt->dropped},
            {"error", mqtt->error ? nlohmann::json(*mqtt->error) : nlohmann::json()}};
}

nlohmann::json mail_json(const std::optional<telemetry::mail_status>& mail) {
    if (!mail) return nullptr;
    return {{"sent", mail->sent},
            {"failed", mail->failed},
            {"error", mail->error ? nlohmann::json(*mail->error) : nlohmann::json()}};
}

}  // namespace

nlohmann::json optional_time(const std::optional<local_time>& t) {
    if (!t) return nullptr;
    return format_timestamp(*t);
}

nlohmann::json scan_json(const scan_facts& scan) {
    // Both branches of the conditional need the same type, so the text is wrapped in a JSON value
    // to stand beside the null that an empty string turns into.
    return {{"state", scan.state},
            {"kind", scan.kind.empty() ? nlohmann::json() : nlohmann::json(scan.kind)},
            {"source", scan.source.empty() ? nlohmann::json() : nlohmann::json(scan.source)},
            {"learnt", optional_time(scan.learnt)}};
}

nlohmann::json alarms_json(const std::vector<alarm_state>& alarms) {
    // Starting from an explicit array makes an empty alarm list come out as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : alarms) {
        list.push_back({{"quantity", a.quantity},
                        {"kind", a.kind},
                        {"acknowledged", a.acknowledged},
                        {"since", format_timestamp(a.since)},
                        {"value", a.value ? nlohmann::json(*a.value) : nlohmann::json()},
                        {"limit", a.limit ? nlohmann::json(*a.limit) : nlohmann::json()},
                        {"text", a.text}});
    }
    return list;
}

nlohmann::json health_report(const store_snapshot& state,
                             const std::optional<storage::storage_status>& storage,
                             const std::optional<telemetry::mqtt_status>& mqtt, local_time now,
                             const std::optional<telemetry::mail_status>& mail) {
    // Gives the seconds elapsed up to the `now` passed in, so both ages in one report are measured
    // from the same moment. A time never recorded gives null.
    auto since = [now](const std::optional<local_time>& t) -> nlohmann::json {
        if (!t) return nullptr;
        return now.seconds - t->seconds;
    };
    const link_facts& link = state.link;
    nlohmann::json notes = nlohmann::json::array();
    std::string status = "pass";
    const bool link_open = link.open_port.has_value();
    // A closed link is the only cause of "fail". The checks on reader, silence, answer and
    // transducer are skipped then, so one link note stands in place of several that would follow
    // from it.
    if (!link_open) {
        status = "fail";
        notes.push_back(link.lost ? "the link to the sensor was lost" : "not connected");
    } else {
        if (!link.reader_running) {
            status = "warn";
            notes.push_back("the sensor's output is not being read");
        }
        // Before any output has been seen, silence is counted from the connect. The comparison is
        // strict, so a silence of exactly the limit does not warn yet, and with neither time known
        // nothing is noted.
        const auto quiet_since = state.last_output ? state.last_output : link.connected_at;
        if (quiet_since && now.seconds - quiet_since->seconds > stale_after_seconds) {
            status = "warn";
            notes.push_back("no output from the sensor for over a minute");
        }
        if (!link.sensor_answered) {
            status = "warn";
            notes.push_back("no answer from the sensor since the connect");
        }
        const auto& code = state.status.transducer_health_code;
        // The code is kept as text, so it is trimmed and parsed first: " 2 " warns, "0" does not.
        // A missing or unreadable code adds no warning.
        const auto code_value = code ? parse_whole_number(trim(*code)) : std::nullopt;
        if (code_value && *code_value > 0) {
            status = "warn";
            notes.push_back("the transducer needs attention");
        }
    }
    if (!state.alarms.empty()) {
        // Only "pass" is raised to "warn", so a "fail" from the link is never softened. A lost
        // link with two active alarms stays "fail" and carries both notes, the second being "2
        // alarms are active".
        if (status == "pass") status = "warn";
        notes.push_back(state.alarms.size() == 1
                            ? "an alarm is active"
                            : std::to_string(state.alarms.size()) + " alarms are active");
    }
    // True only when a storage status exists and holds an error, which is what allows
    // *storage->error to be read below.
    const bool storage_failing = storage && storage->error;
    if (storage_failing) {
        if (status == "pass") status = "warn";
        notes.push_back("the history cannot be written: " + *storage->error);
    }
    // Stays null when there is no storage status, which differs from a storage that exists but
    // cannot write: that one has "writing" false and its error text.
    nlohmann::json storage_json = nullptr;
    if (storage) {
        storage_json = {
            {"file", storage->file},
            {"writing", !storage_failing},
            {"error", storage_failing ? nlohmann::json(*storage->error) : nlohmann::json()}};
    }
    const auto& health = state.status.transducer_health;
    const auto& health_code = state.status.transducer_health_code;
    // "sensor_answered" is null while the link is closed, so false there means an open link whose
    // sensor has not answered. "transducer_health_code" is given as the stored text, not as the
    // number parsed above.
    return {
        {"status", status},
        {"notes", notes},
        {"port", link.port_in_use()},
        {"baud_rate", link.baud_rate ? nlohmann::json(*link.baud_rate) : nlohmann::json()},
        {"link_open", link_open},
        {"reader_running", link.reader_running},
        {"sensor_answered", link_open ? nlohmann::json(link.sensor_answered) : nlohmann::json()},
        {"records", state.records},
        {"storage", storage_json},
        {"seconds_since_last_record", since(state.last_record)},
        {"seconds_since_last_output", since(state.last_output)},
        {"transducer_health", health ? nlohmann::json(*health) : nlohmann::json()},
        {"transducer_health_code", health_code ? nlohmann::json(*health_code) : nlohmann::json()},
        {"mqtt", mqtt_json(mqtt)},
        {"scan", scan_json(state.scan)},
        {"alarms", alarms_json(state.alarms)},
        {"mail", mail_json(mail)},
    };
}

}  // namespace qel::api
