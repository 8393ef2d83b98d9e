#pragma once
// MQTT telemetry: each stored record published as JSON to "<prefix>/<serial>/reading" at QoS 1,
// a retained "<prefix>/<serial>/status" ("online", or "offline" as the Last Will) and a retained
// "<prefix>/<serial>/alarms" (the alarms active now, after each change). Off unless
// `mqtt_broker` is set. Publishing never makes the reader or a request wait: records go into a
// bounded queue that one publisher thread empties while the broker is reachable.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/properties.hpp"
#include "base/stoppable_sleep.hpp"
#include "store/alarms.hpp"
#include "store/lab_book.hpp"
#include "store/records.hpp"

namespace qel {
class sensor_store;
}

namespace qel::telemetry {

// Records waiting for the broker beyond this count push out the oldest.
constexpr std::size_t queue_limit = 100'000;

// The topic level standing for the sensor until its version answer told its serial number.
constexpr std::string_view unknown_serial = "unknown";

struct mqtt_config {
    std::string broker;  // as given: "mqtt://host:1883" or "mqtts://host:8883"
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string topic_prefix = "qel";
    std::string username;
    std::string password;  // never logged nor shown
    std::string ca_file;
};

struct mqtt_config_read {
    std::optional<mqtt_config> config;  // nullopt: MQTT off
    std::optional<std::string> error;   // why the keys were refused, naming the key
};

// The mqtt_* keys, checked without touching the network. No `mqtt_broker`: off, no error.
// "mqtt://host" => host, 1883; "mqtts://host:8884" => TLS on 8884; "http://host" => error.
mqtt_config_read read_mqtt_config(const properties& values);

// A serial number as one topic level: "+", "#", "/" and control characters become "_";
// empty or absent gives `unknown_serial`.
std::string topic_level(const std::optional<std::string>& serial);

// One record as it is published:
// {"time":"2024-03-05T14:07:09+01:00","pH":8.05,"Temperature":12.3,"Salinity":35.1,
//  "Conductivity":52.7,"Transducer Health Code":"0","Transducer Health":"Good",...,
//  "units":{"ph":"","temperature":"°C","salinity":"PSU","conductivity":"mS/cm"}}
struct published_record {
    record reading;
    sensor_status status;
    record_codes codes;
    run_units units;
};
std::string reading_payload(const published_record& r);

// The run a status message names.
struct published_run {
    std::int64_t id = 0;
    run_details details;
};
// {"status":"online","port":"/dev/ttyUSB0","baud_rate":9600,"run":{"id":3,"info":{"site":...}}}
std::string status_payload(bool online, const std::string& port, std::optional<int> baud_rate,
                           const std::optional<published_run>& run = std::nullopt);

// The active alarms as the retained alarms topic holds them:
// {"alarms":[{"quantity":"pH","kind":"high","acknowledged":false,
//   "since":"2026-12-15T04:01:02+01:00","value":8.52,"limit":8.48,"text":"pH above 8.48: 8.52"}],
//  "time":"2026-12-15T04:01:07+01:00"}
std::string alarms_payload(const std::vector<alarm_state>& active, local_time now);

// First in, first out, at most `limit` entries: a push beyond it drops the oldest.
class bounded_queue {
  public:
    explicit bounded_queue(std::size_t limit = queue_limit) : limit_(limit) {}
    // True when the oldest entry was dropped to make room.
    bool push(published_record r);
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    // Removes and returns the oldest entry; the queue must not be empty.
    published_record take();
    // Back at the front, as the oldest: records sent but not acknowledged when the link broke.
    void push_front(published_record r) { entries_.push_front(std::move(r)); }

  private:
    std::size_t limit_;
    std::deque<published_record> entries_;
};

// What /health and /metrics tell of the publisher.
struct mqtt_status {
    std::string broker;
    bool connected = false;
    std::optional<std::string> error;  // the broker's last refusal or the link's last failure
    std::size_t queued = 0;            // records waiting for the broker, or its acknowledgement
    std::uint64_t published = 0;       // records the broker acknowledged
    std::uint64_t dropped = 0;         // records pushed out of a full queue
};

// Owns the connection to the broker and its publisher thread; from construction to destruction
// every record stored in `store` is queued for the broker.
class mqtt_publisher {
  public:
    mqtt_publisher(sensor_store& store, mqtt_config config);
    ~mqtt_publisher();
    mqtt_publisher(const mqtt_publisher&) = delete;
    mqtt_publisher& operator=(const mqtt_publisher&) = delete;

    mqtt_status status() const;

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
    stoppable_thread thread_;  // stopped and joined before impl_ goes
};

// Reads the keys and starts the publisher; nullptr when MQTT is off or refused, after a console
// line naming the key at fault. The service serves on either way.
std::unique_ptr<mqtt_publisher> start_mqtt(sensor_store& store, const properties& values);

}  // namespace qel::telemetry
