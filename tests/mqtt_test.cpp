/*
 * Checks the MQTT side without a broker: reading its settings, forming topic levels, queueing
 * records and building the JSON payloads. Payloads are parsed back before comparison, so key order
 * and spacing do not matter. One test covers label_value from the metrics header, which escapes
 * text in a similar table-free way.
 */
#include "telemetry/mqtt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/metrics.hpp"

namespace qel::telemetry {
namespace {

// A row expects one of three outcomes: a config, a refusal or neither, where neither means that no
// broker is set. Without a port, mqtt gives 1883 and mqtts 8883; without a prefix the topic starts
// at qel, and a trailing slash is removed. Brackets around an IPv6 host are stripped. A CA file is
// accepted with mqtts but refused with mqtt.
TEST(mqtt_test, broker_settings_are_read_or_refused_naming_the_key) {
    const struct {
        properties values;
        std::string host;  // empty: refused, or off when `error` is empty too
        int port;
        bool tls;
        std::string prefix;
        std::string error;  // the start of the refusal
    } cases[] = {
        {{}, "", 0, false, "", ""},
        {{{"mqtt_broker", " "}}, "", 0, false, "", ""},
        {{{"mqtt_broker", "mqtt://lab-pc"}}, "lab-pc", 1883, false, "qel", ""},
        {{{"mqtt_broker", "mqtt://10.0.0.5:1884/"}, {"mqtt_topic_prefix", "plant/a/"}},
         "10.0.0.5",
         1884,
         false,
         "plant/a",
         ""},
        {{{"mqtt_broker", "mqtts://[::1]:8884"}, {"mqtt_ca_file", "ca.pem"}},
         "::1",
         8884,
         true,
         "qel",
         ""},
        {{{"mqtt_broker", "mqtts://broker"}}, "broker", 8883, true, "qel", ""},
        {{{"mqtt_broker", "tcp://lab-pc:1883"}}, "", 0, false, "", "mqtt_broker"},
        {{{"mqtt_broker", "lab-pc:1883"}}, "", 0, false, "", "mqtt_broker"},
        {{{"mqtt_broker", "mqtt://lab-pc:99999"}}, "", 0, false, "", "mqtt_broker"},
        {{{"mqtt_broker", "mqtt://:1883"}}, "", 0, false, "", "mqtt_broker"},
        {{{"mqtt_broker", "mqtt://user:pw@lab-pc"}}, "", 0, false, "", "mqtt_broker"},
        {{{"mqtt_broker", "mqtt://lab-pc/x"}}, "", 0, false, "", "mqtt_broker"},
        {{{"mqtt_broker", "mqtt://lab-pc"}, {"mqtt_topic_prefix", "a/+/b"}},
         "",
         0,
         false,
         "",
         "mqtt_topic_prefix"},
        {{{"mqtt_broker", "mqtt://lab-pc"}, {"mqtt_topic_prefix", "a/#"}},
         "",
         0,
         false,
         "",
         "mqtt_topic_prefix"},
        {{{"mqtt_broker", "mqtt://lab-pc"}, {"mqtt_topic_prefix", std::string("a\0b", 3)}},
         "",
         0,
         false,
         "",
         "mqtt_topic_prefix"},
        {{{"mqtt_broker", "mqtt://lab-pc"}, {"mqtt_password", "x"}},
         "",
         0,
         false,
         "",
         "mqtt_password"},
        {{{"mqtt_broker", "mqtt://lab-pc"}, {"mqtt_ca_file", "ca.pem"}},
         "",
         0,
         false,
         "",
         "mqtt_ca_file"},
    };
    for (const auto& k : cases) {
        // The key is looked up with count first because at throws when it is missing, as in the
        // first row.
        const auto given = k.values.count("mqtt_broker") ? k.values.at("mqtt_broker") : "(none)";
        SCOPED_TRACE(given);
        const auto read = read_mqtt_config(k.values);
        // Refused rows have an empty host too, so the error has to be tested before the host.
        if (!k.error.empty()) {
            ASSERT_TRUE(read.error);
            // With a start position of 0, rfind can match at the very beginning alone, which makes
            // this a prefix test. The rest of the message is free to change.
            EXPECT_EQ(read.error->rfind(k.error, 0), 0u) << *read.error;
            EXPECT_FALSE(read.config);
        } else if (k.host.empty()) {
            EXPECT_FALSE(read.config);
            EXPECT_FALSE(read.error);
        } else {
            ASSERT_TRUE(read.config) << read.error.value_or("");
            EXPECT_EQ(read.config->host, k.host);
            EXPECT_EQ(read.config->port, k.port);
            EXPECT_EQ(read.config->tls, k.tls);
            EXPECT_EQ(read.config->topic_prefix, k.prefix);
        }
    }
}

// Slash separates MQTT topic levels, and plus and hash are wildcards, so a serial number holding
// them would change the topic's shape. Each such character, and the line feed, becomes one
// underscore; a missing or empty number becomes unknown.
TEST(mqtt_test, serial_numbers_become_one_topic_level) {
    EXPECT_EQ(topic_level(std::nullopt), "unknown");
    EXPECT_EQ(topic_level(""), "unknown");
    EXPECT_EQ(topic_level("12345"), "12345");
    EXPECT_EQ(topic_level("A/1+2#3\n"), "A_1_2_3_");
}

TEST(mqtt_test, a_full_queue_drops_the_oldest_and_keeps_the_order) {
    bounded_queue queue(3);
    for (int i = 1; i <= 5; ++i) {
        published_record r{};
        r.reading.ph = i;
        // The queue holds three, so the pushes of 1 to 3 return false, and those of 4 and 5 return
        // true because they drop 1 and 2.
        EXPECT_EQ(queue.push(r), i > 3);
    }
    published_record back{};
    back.reading.ph = 2;
    // Putting a record back at the front drops nothing even though the queue is full: 3, 4, 5
    // becomes 2, 3, 4, 5.
    queue.push_front(back);
    std::vector<double> left;
    while (!queue.empty()) left.push_back(queue.take().reading.ph);
    EXPECT_EQ(left, (std::vector<double>{2, 3, 4, 5}));
}

TEST(mqtt_test, a_reading_is_one_json_object_with_its_codes_and_texts) {
    published_record r{};
    r.reading = {*make_local_time({2024, 3, 5, 14, 7, 9}), 8.05, 12.3, 35.1, 52.7};
    r.status.transducer_health = "Good";
    r.status.sensor_diagnostics = std::nullopt;
    r.status.sensor_status = 1;
    r.codes = {"0", "9"};
    const auto payload = nlohmann::json::parse(reading_payload(r));
    // The first 19 characters run through the seconds; whatever follows them is not compared.
    EXPECT_EQ(payload["time"].get<std::string>().substr(0, 19), "2024-03-05T14:07:09");
    EXPECT_EQ(payload["pH"], 8.05);
    EXPECT_EQ(payload["Conductivity"], 52.7);
    EXPECT_EQ(payload["Transducer Health Code"], "0");
    EXPECT_EQ(payload["Transducer Health"], "Good");
    EXPECT_EQ(payload["Sensor Diagnostics Code"], "9");
    // A text that is not known is sent as null beside its code, so the key is still present.
    EXPECT_TRUE(payload["Sensor Diagnostics"].is_null());
    EXPECT_EQ(payload["Sensor Status"], 1);
    EXPECT_EQ(nlohmann::json::parse(status_payload(false, "COM3", std::nullopt)),
              (nlohmann::json{{"status", "offline"}, {"port", "COM3"}, {"baud_rate", nullptr}}));
}

TEST(mqtt_test, the_alarms_payload_lists_each_active_alarm_with_its_times_and_numbers) {
    const local_time since = *make_local_time({2026, 12, 15, 4, 1, 2});
    const std::vector<alarm_state> active{
        {"pH", "high", true, since, 8.52, 8.48, "pH above 8.48: 8.52"},
        {"sensor", "link_lost", false, since, std::nullopt, std::nullopt,
         "The link to \"COM3\" was lost"}};
    const auto payload = nlohmann::json::parse(alarms_payload(active, since));
    EXPECT_EQ(payload["time"].get<std::string>().substr(0, 19), "2026-12-15T04:01:02");
    ASSERT_EQ(payload["alarms"].size(), 2u);
    const auto& ph = payload["alarms"][0];
    EXPECT_EQ(ph["quantity"], "pH");
    EXPECT_EQ(ph["kind"], "high");
    EXPECT_EQ(ph["acknowledged"], true);
    // Both times come from the same value, so the complete strings must match, including what
    // follows the seconds.
    EXPECT_EQ(ph["since"], payload["time"]);
    EXPECT_EQ(ph["value"], 8.52);
    EXPECT_EQ(ph["limit"], 8.48);
    EXPECT_EQ(ph["text"], "pH above 8.48: 8.52");
    const auto& link = payload["alarms"][1];
    // An alarm without a reading or limit keeps both keys with null values.
    EXPECT_TRUE(link["value"].is_null());
    EXPECT_TRUE(link["limit"].is_null());
    EXPECT_EQ(link["text"], "The link to \"COM3\" was lost");
    // With no active alarm the payload still carries an empty array, not null or a missing key.
    EXPECT_EQ(nlohmann::json::parse(alarms_payload({}, since))["alarms"], nlohmann::json::array());
}

TEST(mqtt_test, label_values_escape_backslash_quote_and_line_feed) {
    // The input ends in a real line feed, added by the ordinary literal after the raw one. The
    // expected raw string ends in a backslash and the letter n, two characters.
    EXPECT_EQ(api::label_value(R"(C:\a"b)"
                               "\n"),
              R"(C:\\a\"b\n)");
}

}  // namespace
}  // namespace qel::telemetry
