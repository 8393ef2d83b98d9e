/*
 * Turns the MQTT keys into a checked configuration, and records, link state and alarms into the
 * JSON texts the publisher sends. The payload builders write straight into a string and take
 * everything from their arguments, so they need no lock and no connection. Object members go
 * through one helper that decides on the comma from the length of the text so far. The record
 * queue has no lock of its own; the publisher guards it with its mutex.
 */
#include "telemetry/mqtt.hpp"

#include <algorithm>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/timestamp.hpp"
#include "telemetry/address.hpp"

namespace qel::telemetry {
namespace {

// `out` must hold just "{" before the first member: a length of 1 means no comma. "{" becomes
// {"pH": and the next name is led by a comma. The name is not escaped, so it must need no
// escaping.
void append_member(std::string& out, std::string_view name) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += name;
    out += "\":";
}

void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

}  // namespace

mqtt_config_read read_mqtt_config(const properties& values) {
    const auto broker = value_of(values, "mqtt_broker");
    // An empty value counts as absent: MQTT is off, without an error.
    if (!broker || broker->empty()) return {};
    auto refuse = [](std::string why) { return mqtt_config_read{std::nullopt, std::move(why)}; };

    mqtt_config config;
    config.broker = *broker;
    const std::size_t scheme_end = broker->find("://");
    // The match is exact and case-sensitive. Without "://" the scheme is empty and refused below,
    // so `scheme_end + 3` is only reached with a real position.
    const std::string scheme = scheme_end == std::string::npos ? "" : broker->substr(0, scheme_end);
    if (scheme == "mqtt") {
        config.port = 1883;
    } else if (scheme == "mqtts") {
        config.tls = true;
        config.port = 8883;
    } else {
        return refuse("mqtt_broker '" + *broker +
                      "': give it as mqtt://host:port or mqtts://host:port");
    }
    std::string why;
    const auto address =
        split_server(broker->substr(scheme_end + 3), "mqtt_broker", "mqtt", *broker, why);
    if (!address) return refuse(why);
    config.host = address->host;
    if (address->port) config.port = *address->port;

    // An absent key keeps the default prefix, while one set to nothing is refused below.
    if (const auto prefix = value_of(values, "mqtt_topic_prefix")) config.topic_prefix = *prefix;
    const std::string& prefix = config.topic_prefix;
    // A wildcard or a NUL in a topic name makes the broker refuse every publish.
    if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos ||
        prefix.find('\0') != std::string::npos || has_control(prefix, false)) {
        return refuse("mqtt_topic_prefix '" + prefix +
                      "': give a non-empty topic without +, # or control characters");
    }
    // The publisher adds its own "/", so a trailing one would make an empty topic level.
    // "lab/ph//" becomes "lab/ph"; a lone "/" stays, since the prefix must not become empty.
    while (config.topic_prefix.size() > 1 && config.topic_prefix.back() == '/') {
        config.topic_prefix.pop_back();
    }
    config.username = value_of(values, "mqtt_username").value_or("");
    config.password = value_of(values, "mqtt_password").value_or("");
    // MQTT 3.1.1 allows no password without a user name, and the publisher sets credentials only
    // when there is a name; refusing tells the user instead of ignoring the key.
    if (!config.password.empty() && config.username.empty()) {
        return refuse("mqtt_password is set without mqtt_username");
    }
    config.ca_file = value_of(values, "mqtt_ca_file").value_or("");
    if (!config.ca_file.empty() && !config.tls) {
        return refuse("mqtt_ca_file is set, but mqtt_broker is not an mqtts:// address");
    }
    return {config, std::nullopt};
}

std::string topic_level(const std::optional<std::string>& serial) {
    if (!serial || serial->empty()) return std::string(unknown_serial);
    std::string level = *serial;
    for (char& c : level) {
        // "/" would split the serial into two levels, and "+" and "#" are wildcards. "A/12+3"
        // becomes "A_12_3". The cast matters where char is signed: UTF-8 bytes from 0x80 up would
        // be negative and pass as control characters.
        if (c == '+' || c == '#' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '_';
        }
    }
    return level;
}

std::string reading_payload(const published_record& r) {
    std::string out = "{";
    append_member(out, "time");
    append_json_string(out, iso_local(r.reading.time));
    const std::pair<const char*, double> readings[] = {{"pH", r.reading.ph},
                                                       {"Temperature", r.reading.temperature},
                                                       {"Salinity", r.reading.salinity},
                                                       {"Conductivity", r.reading.conductivity}};
    // Readings are JSON numbers and the health codes strings; a health text that is not known is
    // written as null, so the member is there either way.
    for (const auto& [name, value] : readings) {
        append_member(out, name);
        append_json_number(out, value);
    }
    append_member(out, "Transducer Health Code");
    append_json_string(out, r.codes.transducer_health);
    append_member(out, "Transducer Health");
    append_text_or_null(out, r.status.transducer_health);
    append_member(out, "Sensor Diagnostics Code");
    append_json_string(out, r.codes.sensor_diagnostics);
    append_member(out, "Sensor Diagnostics");
    append_text_or_null(out, r.status.sensor_diagnostics);
    append_member(out, "Transducer Status");
    out += std::to_string(r.status.transducer_status);
    append_member(out, "Sensor Status");
    out += std::to_string(r.status.sensor_status);
    append_member(out, "units");
    out += '{';
    // `quantity_keys` and `units.of` are parallel: index q must mean the same quantity in both.
    for (std::size_t q = 0; q < quantities; ++q) {
        if (q) out += ',';
        append_json_string(out, quantity_keys[q]);
        out += ':';
        append_json_string(out, r.units.of[q]);
    }
    return out + "}}";
}

// Holds no time on purpose of comparison: the publisher sends a new status only when this text
// differs from the last one, and a clock value would make every look a change.
std::string status_payload(bool online, const std::string& port, std::optional<int> baud_rate,
                           const std::optional<published_run>& run) {
    std::string out = "{";
    append_member(out, "status");
    append_json_string(out, online ? "online" : "offline");
    append_member(out, "port");
    append_json_string(out, port);
    append_member(out, "baud_rate");
    out += baud_rate ? std::to_string(*baud_rate) : "null";
    // Without a run the member is left out, not written as null.
    if (run) {
        append_member(out, "run");
        out += "{\"id\":" + std::to_string(run->id) + ",\"info\":{";
        // Unset details are skipped, so the loop's position cannot tell whether a comma is due;
        // growth past `start` can.
        const std::size_t start = out.size();
        const auto& d = run->details;
        for (const std::string_view name : detail_names) {
            const bool number = name == "latitude" || name == "longitude" || name == "depth";
            const auto text = detail_text(d, name);
            if (!text) continue;
            if (out.size() > start) out += ',';
            append_json_string(out, name);
            out += ':';
            if (number) {
                // Relies on detail_text returning nothing for an unset detail: only then is the
                // dereference here valid.
                const double value = name == "latitude"    ? *d.latitude
                                     : name == "longitude" ? *d.longitude
                                                           : *d.depth;
                append_json_number(out, value);
            } else {
                append_json_string(out, *text);
            }
        }
        out += "}}";
    }
    return out + "}";
}

// With no active alarms the list is empty but still published, so the retained message stops
// showing alarms that have ended.
std::string alarms_payload(const std::vector<alarm_state>& active, local_time now) {
    auto number_or_null = [](std::string& out, const std::optional<double>& value) {
        if (value) {
            append_json_number(out, *value);
        } else {
            out += "null";
        }
    };
    std::string out = "{\"alarms\":[";
    for (std::size_t i = 0; i < active.size(); ++i) {
        const alarm_state& a = active[i];
        // Each alarm is built in its own string because append_member takes a length above 1 as
        // "not the first member"; in the longer `out` it would put a comma right after the brace.
        std::string item = "{";
        append_member(item, "quantity");
        append_json_string(item, a.quantity);
        append_member(item, "kind");
        append_json_string(item, a.kind);
        append_member(item, "acknowledged");
        item += a.acknowledged ? "true" : "false";
        append_member(item, "since");
        append_json_string(item, iso_local(a.since));
        append_member(item, "value");
        number_or_null(item, a.value);
        append_member(item, "limit");
        number_or_null(item, a.limit);
        append_member(item, "text");
        append_json_string(item, a.text);
        out += i ? "," : "";
        out += item + "}";
    }
    out += "],\"time\":";
    append_json_string(out, iso_local(now));
    return out + "}";
}

bool bounded_queue::push(published_record r) {
    // Not "==", because push_front does not check the limit and may have taken the queue past it.
    // With a limit of 3 and a, b, c waiting, pushing d drops a and returns true.
    const bool full = entries_.size() >= limit_;
    if (full) entries_.pop_front();
    entries_.push_back(std::move(r));
    return full;
}

published_record bounded_queue::take() {
    // Moved out before pop_front destroys the entry. The caller checks empty() and takes under one
    // lock, so that no push or take comes in between.
    published_record oldest = std::move(entries_.front());
    entries_.pop_front();
    return oldest;
}

}  // namespace qel::telemetry
