/*
 * Renders one scrape as text: it takes a snapshot of the store and writes each metric family as
 * its HELP and TYPE lines followed by its samples. The exposition class only appends to one
 * string, so the order of calls is the order of the output, and a family must be opened before its
 * samples. A reading or code not known yet leaves a family with its description and no sample,
 * instead of a made-up number.
 */
#include "api/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/text.hpp"
#include "base/version.hpp"
#include "store/sensor_log.hpp"

namespace qel::api {
namespace {

// The format spells these NaN, +Inf and -Inf, which fmt would write as nan, inf and -inf. Other
// values get the shortest digits that read back as the same double, such as 7.01.
std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", value);
}

class exposition {
  public:
    // Opens a family; the samples that follow under the same name belong to it, so they must come
    // right after.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    void sample(std::string_view name, std::string_view labels, std::string_view value) {
        text_ += name;
        // Doubled braces are literal ones in fmt, so the labels a="b" come out as {a="b"}. The
        // caller passes them already escaped.
        if (!labels.empty()) text_ += fmt::format("{{{}}}", labels);
        text_ += ' ';
        text_ += value;
        text_ += '\n';
    }
    // A metric of one sample, or only its description when there is no value yet.
    void single(std::string_view name, std::string_view type, std::string_view help,
                std::optional<std::string> value) {
        family(name, type, help);
        if (value) sample(name, "", *value);
    }
    // Moves the text out, so it is the last call on the object.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

// Codes arrive as text; one that is missing or not a whole number gives nullopt and so no sample.
// Writing the parsed number back drops blanks around it: " 2 " becomes "2".
std::optional<std::string> code_value(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    const auto value = parse_whole_number(trim(*code));
    if (!value) return std::nullopt;
    return std::to_string(*value);
}

}  // namespace

std::string label_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte leaves UTF-8 intact, since no byte of a multi-byte character equals one
    // of these ASCII characters.
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string metrics_text(const sensor_store& store, const std::vector<request_count>& requests,
                         const std::optional<telemetry::mqtt_status>& mqtt) {
    // The readings, alarms and counters below all come from this one snapshot, so they describe
    // the same moment. get_version is handed the store itself.
    const store_snapshot s = store.snapshot();
    const version_info version = get_version(store);
    // A name that is not found gives an empty label value, so the set of labels stays the same
    // from scrape to scrape.
    auto field = [&](std::string_view name) -> std::string {
        for (const auto& [key, value] : version) {
            if (key == name) return value;
        }
        return "";
    };
    auto reading = [&](double record::*member) -> std::optional<std::string> {
        if (!s.latest) return std::nullopt;
        return number((*s.latest).*member);
    };

    exposition out;
    out.family("qel_sensor_info", "gauge",
               "The program and the sensor it drives; the labels carry the values.");
    // The value is a constant 1, as the facts are in the labels. The baud rate is digits or empty
    // and so needs no escaping; the other labels do.
    out.sample(
        "qel_sensor_info",
        fmt::format(R"(version="{}",port="{}",baud_rate="{}",serial_number="{}",)"
                    R"(firmware="{}")",
                    label_value(program_version()), label_value(s.link.port_in_use()),
                    s.link.baud_rate ? std::to_string(*s.link.baud_rate) : "",
                    label_value(field("Serial Number")), label_value(field("Firmware Version"))),
        "1");
    out.single("qel_link_open", "gauge", "1 while the serial link to the sensor is open, else 0.",
               s.link.open_port ? "1" : "0");
    // The unit the lab set for the current run: "Temperature in °C of the latest record".
    auto help = [&](std::size_t q) {
        std::string text(quantity_names[q]);
        if (!s.units.of[q].empty()) {
            text += " in ";
            // A backslash starts an escape in HELP text, so one in the unit is doubled; a double
            // quote needs none there.
            for (const char c : s.units.of[q])
                text += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        return text + " of the latest record, as the sensor sent it.";
    };
    out.single("qel_ph", "gauge", help(0), reading(&record::ph));
    out.single("qel_temperature", "gauge", help(1), reading(&record::temperature));
    out.single("qel_salinity", "gauge", help(2), reading(&record::salinity));
    out.single("qel_conductivity", "gauge", help(3), reading(&record::conductivity));
    out.single("qel_transducer_health_code", "gauge",
               "Transducer health code of the latest record (0 is good).",
               code_value(s.status.transducer_health_code));
    out.single("qel_sensor_diagnostics_code", "gauge",
               "Sensor diagnostics code of the latest record (0 is good).",
               code_value(s.status.sensor_diagnostics_code));
    out.single(
        "qel_last_record_timestamp_seconds", "gauge",
        "Time the sensor gave the latest record, in Unix seconds.",
        s.latest ? std::optional(std::to_string(unix_seconds(s.latest->time))) : std::nullopt);
    out.single("qel_records_stored_total", "counter", "Records stored since the service started.",
               std::to_string(s.counters.records_stored));
    out.single("qel_failed_data_sentences_total", "counter",
               "Data sentences that could not be read whole since the service started.",
               std::to_string(s.counters.failed_sentences));
    out.single("qel_port_read_bytes_total", "counter",
               "Bytes read from the sensor's serial port since the service started.",
               std::to_string(s.counters.bytes_read));

    // Every alarm the service judges, active or not, so that an alert rule always finds its series.
    out.family("qel_alarm_active", "gauge",
               "1 while the alarm is active (acknowledged or not), else 0; by quantity and kind.");
    // Looks for the pair among the snapshot's alarms and writes 0 when there is no match. The
    // acknowledged flag is not looked at, so a listed alarm counts as 1 either way.
    auto alarm_sample = [&](std::string_view quantity, std::string_view kind) {
        const bool active = std::any_of(
            s.alarms.begin(), s.alarms.end(),
            [&](const alarm_state& a) { return a.quantity == quantity && a.kind == kind; });
        out.sample("qel_alarm_active", fmt::format(R"(quantity="{}",kind="{}")", quantity, kind),
                   active ? "1" : "0");
    };
    for (const std::string_view quantity : quantity_names) {
        alarm_sample(quantity, alarm_kinds::low);
        alarm_sample(quantity, alarm_kinds::high);
    }
    alarm_sample(sensor_quantity, alarm_kinds::no_record);
    alarm_sample(sensor_quantity, alarm_kinds::link_lost);

    out.family("qel_http_requests_total", "counter",
               "HTTP requests answered, by route (\"static\" for the rest) and status code.");
    for (const auto& r : requests) {
        out.sample("qel_http_requests_total",
                   fmt::format(R"(route="{}",code="{}")", label_value(r.route), r.status),
                   std::to_string(r.count));
    }

    // Without MQTT configured these families are left out entirely, unlike the readings above,
    // which keep their description.
    if (mqtt) {
        out.single("qel_mqtt_connected", "gauge", "1 while the MQTT broker is connected, else 0.",
                   mqtt->connected ? "1" : "0");
        out.single("qel_mqtt_queued_records", "gauge", "Records waiting for the MQTT broker.",
                   std::to_string(mqtt->queued));
        out.single("qel_mqtt_published_records_total", "counter",
                   "Records the MQTT broker acknowledged.", std::to_string(mqtt->published));
        out.single("qel_mqtt_dropped_records_total", "counter",
                   "Records dropped unsent because the queue for the MQTT broker was full.",
                   std::to_string(mqtt->dropped));
    }
    return out.take();
}

}  // namespace qel::api
