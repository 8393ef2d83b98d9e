// The MQTT publisher on libmosquitto, driven from our own thread with mosquitto_loop so that
// every callback runs on that thread.
#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/stoppable_sleep.hpp"
#include "store/parser.hpp"
#include "store/sensor_log.hpp"
#include "store/sensor_store.hpp"
#include "telemetry/address.hpp"
#include "telemetry/mqtt.hpp"

namespace qel::telemetry {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto first_backoff = 500ms;
constexpr auto max_backoff = 8s;
// A connection that has no answer from the broker by then is given up and tried again.
constexpr auto connect_time_limit = 10s;
constexpr int keepalive_seconds = 30;
// Records handed to the library at once; libmosquitto's own default window.
constexpr std::size_t in_flight_limit = 20;
constexpr int loop_wait_ms = 100;
// Looks at the sensor's port and rate this often.
constexpr auto follow_period = 1s;
// Once every stored record is sent, the history file is read again after this long.
constexpr auto caught_up_wait = 100ms;
// A goodbye is flushed for at most this long.
constexpr int goodbye_loops = 10;

struct library {
    library() { mosquitto_lib_init(); }
    ~library() { mosquitto_lib_cleanup(); }
};

void use_library() { static library once; }

// The one owner of a libmosquitto client (and its socket).
using client_handle = std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)>;

// Call it right after the failing call: for MOSQ_ERR_ERRNO the reason is in errno, which a later
// system call may overwrite.
std::string describe(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::system_category().message(errno);
    return mosquitto_strerror(rc);
}

// The name of the publisher's position in the history file.
const std::string mark_name = "mqtt";

// A record read back from the history file as it was published when it came.
published_record as_published(const archived_record& stored) {
    sensor_status status;
    const auto health = transducer_health_text(stored.codes.transducer_health);
    const auto diagnostics = sensor_diagnostics_text(stored.codes.sensor_diagnostics);
    status.transducer_health = health ? std::optional<std::string>(*health) : std::nullopt;
    status.sensor_diagnostics =
        diagnostics ? std::optional<std::string>(*diagnostics) : std::nullopt;
    status.sensor_status = stored.sensor_status;
    status.transducer_status = stored.transducer_status;
    status.transducer_health_code = stored.codes.transducer_health;
    status.sensor_diagnostics_code = stored.codes.sensor_diagnostics;
    return {stored.values, std::move(status), stored.codes, {}};
}

}  // namespace

// With a history file, the records are read from it from the position the publisher keeps
// there: a broker away for a day or a restart loses nothing, and memory holds no queue. Without
// one, records wait in a bounded queue in memory.
struct mqtt_publisher::impl final : store_sink {
    impl(sensor_store& s, mqtt_config c) : store(s), config(std::move(c)), archive(s.archive()) {
        use_library();
        status.broker = config.broker;
        if (archive) {
            // The first start with MQTT goes on from the records stored by then.
            const auto kept = archive->mark(mark_name);
            delivered = kept.value_or(archive->last_record_id());
            handed = delivered;
            if (!kept) archive->set_mark(mark_name, delivered);
        }
    }

    // On the reader's thread, under the store's lock: only the queue's own lock is taken.
    void record_added(const record& r, const sensor_status& now, const record_codes& codes,
                      int) override {
        if (!archive) enqueue({r, now, codes, {}});
    }

    // Only noted: the publisher thread reads the active alarms from the store and publishes the
    // latest of them, so a burst of changes from one record goes out as one retained message.
    void alarm_changed(const alarm_change&, const std::vector<alarm_state>&) override {
        std::lock_guard lock(mutex);
        alarms_changed = true;
    }

    void enqueue(published_record r) {
        bool first_drop = false;
        {
            std::lock_guard lock(mutex);
            // push answers true when a record had to go. told_dropping is not set back, so one
            // publisher warns once while status.dropped goes on counting. The warning waits until
            // mutex is free, so that logging holds up nobody who needs it.
            if (queue.push(std::move(r))) {
                ++status.dropped;
                first_drop = !told_dropping;
                told_dropping = true;
            }
        }
        if (first_drop) {
            spdlog::warn(
                "MQTT: {} records wait for the broker; the oldest are dropped from now "
                "on (counted in /metrics)",
                queue_limit);
        }
    }

    mqtt_status snapshot() const {
        std::int64_t stored = 0;
        if (archive) {
            try {
                // Those stored and those on their way to the file.
                stored = archive->last_record_id() +
                         static_cast<std::int64_t>(store.read([](const store_view& v) {
                             return v.records() - std::min(v.records(), v.archived_records());
                         }));
            } catch (const std::exception&) {
                // Told as nothing waiting rather than failing the metrics.
            }
        }
        std::lock_guard lock(mutex);
        mqtt_status copy = status;
        copy.queued = archive
                          ? static_cast<std::size_t>(std::max<std::int64_t>(0, stored - delivered))
                          : queue.size() + in_flight_count;
        return copy;
    }

    void run(stop_signal& stop);

  private:
    void open();
    void drop_connection(const std::string& why, bool at_once = false);
    void follow_sensor();
    void send_queued();
    void send_stored();
    void send_alarms();
    void say_goodbye();
    void note_error(const std::string& text);
    std::string topic(std::string_view leaf) const {
        return config.topic_prefix + "/" + serial + "/" + std::string(leaf);
    }
    std::string current_status(bool online) const {
        const store_snapshot now = store.snapshot();
        return status_payload(online, now.link.port_in_use(), now.link.baud_rate,
                              published_run{now.run, now.details});
    }
    bool publish_status(const std::string& payload) {
        return mosquitto_publish(client.get(), nullptr, topic("status").c_str(),
                                 static_cast<int>(payload.size()), payload.data(), 1,
                                 true) == MOSQ_ERR_SUCCESS;
    }

    static void on_connect(mosquitto*, void* self, int rc) {
        static_cast<impl*>(self)->connected_with(rc);
    }
    static void on_disconnect(mosquitto*, void* self, int) {
        // Destroying the client inside its own callback would pull it from under mosquitto_loop,
        // so this just leaves a flag for run to act on once the loop returns.
        static_cast<impl*>(self)->lost = true;
    }
    static void on_publish(mosquitto*, void* self, int mid) {
        static_cast<impl*>(self)->acknowledged(mid);
    }
    void connected_with(int rc);
    void acknowledged(int mid);

  public:
    sensor_store& store;
    const mqtt_config config;

  private:
    store_archive* const archive;
    mutable std::mutex mutex;    // guards queue, status, in_flight_count and delivered
    std::int64_t delivered = 0;  // with a file: the id of the last record the broker took
    bounded_queue queue;
    mqtt_status status;
    std::size_t in_flight_count = 0;
    bool told_dropping = false;
    bool alarms_changed = false;  // since the retained alarms were last published

    // The publisher thread's own.
    struct in_flight {
        int mid = 0;
        published_record record;
        bool acked = false;
        std::int64_t id = 0;  // in the history file
    };
    std::int64_t handed = 0;               // with a file: the id of the last record sent
    steady_clock::time_point next_read{};  // with a file: when to look for new records
    client_handle client{nullptr, &mosquitto_destroy};
    std::deque<in_flight> sent;
    bool connected = false;
    bool lost = false;
    std::string serial;       // topic level of the current connection
    std::string status_sent;  // the status payload the broker holds
    std::string last_error;
    std::chrono::milliseconds backoff = first_backoff;
    steady_clock::time_point next_attempt{};
    steady_clock::time_point attempt_started{};
    steady_clock::time_point next_follow{};
    version_follower version;
};

void mqtt_publisher::impl::note_error(const std::string& text) {
    // Said once: a broker that stays away must not fill the console.
    if (text == last_error) return;
    last_error = text;
    spdlog::error("MQTT: {}", text);
    std::lock_guard lock(mutex);
    status.error = text;
}

void mqtt_publisher::impl::open() {
    serial = topic_level(version.field(store, "Serial Number"));
    // No client id and a clean session: the broker carries nothing over from one connection to the
    // next, so resending is done from our own queue. The callbacks get this back as self.
    client.reset(mosquitto_new(nullptr, true, this));
    if (!client) return drop_connection("cannot create an MQTT client");
    mosquitto* c = client.get();
    mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(c, &impl::on_connect);
    mosquitto_disconnect_callback_set(c, &impl::on_disconnect);
    mosquitto_publish_callback_set(c, &impl::on_publish);
    if (!config.username.empty()) {
        mosquitto_username_pw_set(c, config.username.c_str(),
                                  config.password.empty() ? nullptr : config.password.c_str());
    }
    if (config.tls) {
        const int rc =
            config.ca_file.empty()
                ? mosquitto_tls_set(c, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                : mosquitto_tls_set(c, config.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return drop_connection("mqtt_ca_file: cannot use it for TLS (" + describe(rc) + ")");
        }
    }
    // The will has to be set before connecting, as it travels with the connection request. The
    // broker publishes it when the connection ends without a goodbye.
    const std::string will = current_status(false);
    mosquitto_will_set(c, topic("status").c_str(), static_cast<int>(will.size()), will.data(), 1,
                       true);
    lost = false;
    connected = false;
    attempt_started = steady_clock::now();
    if (const int rc =
            mosquitto_connect_async(c, config.host.c_str(), config.port, keepalive_seconds);
        rc != MOSQ_ERR_SUCCESS) {
        drop_connection("cannot reach the broker " + config.broker + " (" + describe(rc) +
                        "); trying again");
    }
}

void mqtt_publisher::impl::connected_with(int rc) {
    // This runs inside mosquitto_loop, so a refusal sets lost instead of dropping the client here.
    // Noting the reason fills last_error, which keeps run from covering it with its general
    // message. backoff is left alone, so repeated refusals are tried ever more slowly.
    if (rc != 0) {
        std::string why =
            std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        // 4: bad user name or password, 5: not authorised (MQTT 3.1.1).
        if (rc == 4 || rc == 5) why += " (check mqtt_username and mqtt_password)";
        note_error(why);
        lost = true;
        return;
    }
    connected = true;
    backoff = first_backoff;
    spdlog::info("MQTT: connected to {}, publishing under {}", config.broker, topic("reading"));
    last_error.clear();
    {
        std::lock_guard lock(mutex);
        status.connected = true;
        status.error.reset();
    }
    status_sent = current_status(true);
    publish_status(status_sent);
    {
        std::lock_guard lock(mutex);
        // The new connection may publish under another serial number, and an earlier alarms
        // message may not have arrived, so the alarms go out even if none has changed.
        alarms_changed = true;
    }
    next_follow = steady_clock::now() + follow_period;
}

void mqtt_publisher::impl::acknowledged(int mid) {
    for (auto& entry : sent) {
        if (entry.mid == mid) entry.acked = true;
    }
    std::uint64_t done = 0;
    std::int64_t last = 0;
    while (!sent.empty() && sent.front().acked) {
        last = sent.front().id;
        sent.pop_front();
        ++done;
    }
    if (archive && done > 0) archive->set_mark(mark_name, last);
    std::lock_guard lock(mutex);
    status.published += done;
    in_flight_count = sent.size();
    if (done > 0) delivered = last;
}

void mqtt_publisher::impl::drop_connection(const std::string& why, bool at_once) {
    if (!why.empty()) note_error(why);
    client.reset();
    connected = false;
    {
        // What the broker did not acknowledge goes again, before anything newer.
        std::lock_guard lock(mutex);
        if (archive) {
            // Read again from the file from the first the broker did not take.
            handed = delivered;
            next_read = {};
        } else {
            for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
                if (!it->acked) queue.push_front(std::move(it->record));
            }
        }
        sent.clear();
        in_flight_count = 0;
        status.connected = false;
    }
    next_attempt = steady_clock::now() + (at_once ? 0ms : backoff);
    if (!at_once) backoff = std::min(backoff * 2, std::chrono::milliseconds(max_backoff));
}

void mqtt_publisher::impl::follow_sensor() {
    // Every round, so that no record goes out under the old name once the new one is known;
    // the follower only looks at log entries it has not seen.
    const std::string known = topic_level(version.field(store, "Serial Number"));
    if (known != serial) {
        // The Last Will names the status topic, so a new serial number takes a new connection;
        // the old topic is told first.
        spdlog::info("MQTT: the sensor's serial number is {}; publishing under {}/{}/", known,
                     config.topic_prefix, known);
        // serial keeps the old number until open runs, so the goodbye reaches the old topic. After
        // the drop there is no client, which is why run checks again before it sends.
        say_goodbye();
        drop_connection("", true);
        return;
    }
    const auto now = steady_clock::now();
    if (now < next_follow) return;
    next_follow = now + follow_period;
    if (std::string now_status = current_status(true); now_status != status_sent) {
        // If publishing fails, status_sent keeps its old value, so the payloads still differ and
        // the next period tries again.
        if (publish_status(now_status)) status_sent = std::move(now_status);
    }
}

void mqtt_publisher::impl::send_queued() {
    if (archive) return send_stored();
    while (sent.size() < in_flight_limit) {
        published_record next;
        {
            std::lock_guard lock(mutex);
            if (queue.empty()) return;
            next = queue.take();
            in_flight_count = sent.size() + 1;
        }
        next.units = store.units();
        const std::string payload = reading_payload(next);
        int mid = 0;
        const int rc =
            mosquitto_publish(client.get(), &mid, topic("reading").c_str(),
                              static_cast<int>(payload.size()), payload.data(), 1, false);
        sent.push_back({mid, std::move(next), false});
        if (rc != MOSQ_ERR_SUCCESS) {
            // Unsent: it goes back to the queue with the connection.
            lost = true;
            return;
        }
    }
}

void mqtt_publisher::impl::send_stored() {
    if (sent.size() >= in_flight_limit) return;
    // Caught up: the file is looked at again a little later (it is written every 250 ms).
    const auto now = steady_clock::now();
    if (now < next_read) return;
    std::vector<archived_record> next;
    try {
        const std::size_t room = in_flight_limit - sent.size();
        next = archive->records_after(handed, room);
        if (next.size() < room) next_read = now + caught_up_wait;
    } catch (const std::exception& e) {
        note_error(std::string("cannot read the history file: ") + e.what());
        return;
    }
    const run_units units = store.units();
    for (const auto& stored : next) {
        published_record record = as_published(stored);
        record.units = units;
        const std::string payload = reading_payload(record);
        int mid = 0;
        const int rc =
            mosquitto_publish(client.get(), &mid, topic("reading").c_str(),
                              static_cast<int>(payload.size()), payload.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            lost = true;
            return;
        }
        sent.push_back({mid, std::move(record), false, stored.id});
        handed = stored.id;
        std::lock_guard lock(mutex);
        in_flight_count = sent.size();
    }
}

void mqtt_publisher::impl::send_alarms() {
    {
        std::lock_guard lock(mutex);
        if (!alarms_changed) return;
        // Cleared before the alarms are read: a change that comes in between sets it again and
        // costs one more message, whereas clearing it afterwards would lose that change.
        alarms_changed = false;
    }
    const std::string payload = alarms_payload(store.alarms(), now_local());
    if (mosquitto_publish(client.get(), nullptr, topic("alarms").c_str(),
                          static_cast<int>(payload.size()), payload.data(), 1,
                          true) != MOSQ_ERR_SUCCESS) {
        // Published again with the next connection.
        lost = true;
    }
}

void mqtt_publisher::impl::say_goodbye() {
    if (!client || !connected) return;
    // After a clean disconnect the broker discards the will, so the offline status has to be
    // published here. The loop gives it time to leave, at most 10 times 100 ms, or 1 s.
    publish_status(current_status(false));
    mosquitto_disconnect(client.get());
    for (int i = 0; i < goodbye_loops; ++i) {
        if (mosquitto_loop(client.get(), loop_wait_ms, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

void mqtt_publisher::impl::run(stop_signal& stop) {
    while (!stop.stop_requested()) {
        const auto now = steady_clock::now();
        if (!client) {
            if (now < next_attempt) {
                const auto wait = std::min<steady_clock::duration>(next_attempt - now, 100ms);
                sleep_unless_stopped(stop,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(wait));
                continue;
            }
            open();
            continue;
        }
        const int rc = mosquitto_loop(client.get(), loop_wait_ms, 1);
        if (lost || rc != MOSQ_ERR_SUCCESS) {
            // A reason already noted, such as a refusal, is kept; the general message is for a
            // loss that nothing has explained yet.
            drop_connection(rc != MOSQ_ERR_SUCCESS && last_error.empty()
                                ? "lost the broker " + config.broker + " (" + describe(rc) +
                                      "); trying again"
                                : std::string());
            continue;
        }
        if (!connected) {
            if (now - attempt_started > connect_time_limit) {
                drop_connection("no answer from the broker " + config.broker + "; trying again");
            }
            continue;
        }
        follow_sensor();
        if (client && connected) send_alarms();
        if (client && connected) send_queued();
    }
    say_goodbye();
}

mqtt_publisher::mqtt_publisher(sensor_store& store, mqtt_config config)
    : impl_(std::make_unique<impl>(store, std::move(config))) {
    store.add_sink(*impl_);
    thread_ = stoppable_thread([self = impl_.get()](stop_signal& stop) { self->run(stop); });
}

mqtt_publisher::~mqtt_publisher() {
    // The sink goes first, so that the store no longer calls into impl. The thread holds a bare
    // pointer to impl, so it must be stopped before impl_ is destroyed.
    impl_->store.remove_sink(*impl_);
    thread_.stop();
}

mqtt_status mqtt_publisher::status() const { return impl_->snapshot(); }

// Null means that MQTT stays off: with a logged error for bad keys or an unusable server, and
// silently when the keys give neither an error nor a configuration.
std::unique_ptr<mqtt_publisher> start_mqtt(sensor_store& store, const properties& values) {
    auto read = read_mqtt_config(values);
    if (read.error) {
        spdlog::error("MQTT is off: {}", *read.error);
        return nullptr;
    }
    if (!read.config) return nullptr;
    const mqtt_config& config = *read.config;
    if (const auto why = unusable_server("mqtt_broker", config.broker, config.host, "mqtt_ca_file",
                                         config.ca_file)) {
        spdlog::error("MQTT is off: {}", *why);
        return nullptr;
    }
    spdlog::info("MQTT: publishing to {} under {}/<serial number>/", config.broker,
                 config.topic_prefix);
    return std::make_unique<mqtt_publisher>(store, config);
}

}  // namespace qel::telemetry
