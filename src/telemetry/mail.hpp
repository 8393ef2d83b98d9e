#pragma once
// Alarm notifications by e-mail: one message for each alarm raised or cleared, and a summary
// once a day while any alarm stays active, sent through an SMTP server. Off unless `smtp_server`
// and `smtp_to` are set. Sending never makes the reader or a request wait: the changes go into a
// bounded queue that one mail thread empties, trying each message a few times before it gives
// it up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/properties.hpp"
#include "base/stoppable_sleep.hpp"
#include "base/timestamp.hpp"
#include "store/alarms.hpp"

namespace qel {
class sensor_store;
}

namespace qel::telemetry {

// Messages waiting for the server beyond this count push out the oldest.
constexpr std::size_t mail_queue_limit = 100;

struct mail_config {
    std::string server;  // as given: "mail.example.org", "smtp://host" or "smtps://host"
    std::string host;
    int port = 587;
    bool tls = false;      // smtps: TLS from the first byte
    bool starttls = true;  // smtp: STARTTLS, and no message without it
    std::string username;
    std::string password;  // never logged nor shown
    std::string from;
    std::vector<std::string> to;
    std::string ca_file;

    // Not read from the file: how long one attempt may take, the waits before each retry, and
    // how long an active alarm goes without a message before the summary (tests shorten them).
    std::chrono::seconds send_time_limit{60};
    std::vector<std::chrono::milliseconds> retry_waits{
        std::chrono::seconds(10), std::chrono::minutes(1), std::chrono::minutes(5)};
    std::chrono::milliseconds summary_after = std::chrono::hours(24);

    // "smtp://host:587" or "smtps://host:465", as libcurl takes it.
    std::string url() const;
};

struct mail_config_read {
    std::optional<mail_config> config;  // nullopt: mail off
    std::optional<std::string> error;   // why the keys were refused, naming the key
};

// The smtp_* keys, checked without touching the network. Neither `smtp_server` nor `smtp_to`:
// off, no error; one of them alone is refused.
mail_config_read read_mail_config(const properties& values);

// A message before its headers.
struct mail_message {
    std::string subject;
    std::string body;  // lines end in "\n"
};

// What a message tells besides the alarm: when (the computer's time) and in which run (none
// while the history file is off).
struct mail_context {
    local_time time;
    std::optional<std::int64_t> run;
};

// "pH above 8.48", or the text of an alarm about the sensor as a whole.
std::string alarm_headline(const alarm_state& alarm);
// Subject "QEL Sensors alarm: pH above 8.48" ("... alarm cleared: ..."); the body names the
// quantity, the value, the limit, the time with its zone, the run and the alarm's text, and
// lists the alarms active now.
mail_message alarm_message(const alarm_change& change, const std::vector<alarm_state>& active,
                           const mail_context& context);
// "QEL Sensors alarms still active: ..." with each active alarm.
mail_message summary_message(const std::vector<alarm_state>& active, const mail_context& context);
mail_message test_message(const mail_config& config, const std::vector<alarm_state>& active,
                          const mail_context& context);

// "2026-12-15 04:01:02 CET (UTC+01:00)": the computer's time with its zone.
std::string time_with_zone(local_time t);
// "Tue, 15 Dec 2026 04:01:02 +0100"
std::string rfc5322_date(local_time t);
// The whole message as it goes to the server: Date, From, To, Subject, Message-ID, MIME headers,
// a blank line and the body, every line ending in CRLF.
std::string message_text(const mail_config& config, const mail_message& message, local_time time,
                         const std::string& message_id);

// What /health tells of the notifier.
struct mail_status {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;          // given up after the retries, or pushed out of the queue
    std::optional<std::string> error;  // the last failure, until a message goes through
};

// Owns the mail thread; from construction to destruction every alarm change of `store` is
// queued for the server.
class mail_notifier {
  public:
    using run_source = std::function<std::optional<std::int64_t>()>;
    mail_notifier(sensor_store& store, mail_config config, run_source current_run);
    ~mail_notifier();
    mail_notifier(const mail_notifier&) = delete;
    mail_notifier& operator=(const mail_notifier&) = delete;

    mail_status status() const;
    const mail_config& config() const;
    // Sends a test message now, on the caller's thread; throws a refusal (failed) with the
    // server's or the library's words when it cannot.
    void send_test();

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
    stoppable_thread thread_;  // stopped and joined before impl_ goes
};

// Reads the keys and starts the notifier; nullptr when mail is off or refused, after a console
// line naming the key at fault. The service serves on either way.
std::unique_ptr<mail_notifier> start_mail(sensor_store& store, const properties& values,
                                          mail_notifier::run_source current_run);

}  // namespace qel::telemetry
