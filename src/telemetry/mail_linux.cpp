// The mail notifier on libcurl's SMTP client, sending from its own thread (and the test message
// from the request's).
#include <curl/curl.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

#include "base/refusal.hpp"
#include "store/sensor_store.hpp"
#include "telemetry/address.hpp"
#include "telemetry/mail.hpp"

namespace qel::telemetry {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// A server that does not even answer the connection is given up sooner than a slow transfer.
constexpr auto connect_time_limit = 20s;

// Pairs libcurl's process-wide init with its cleanup, so neither call has to be placed by hand.
struct library {
    library() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~library() { curl_global_cleanup(); }
};

// The function-local static is built by the first caller and, by the language's rules, just once
// even if the mail thread and a request arrive together. Its destructor runs at process exit.
void use_library() { static library once; }

using curl_handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using curl_list = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The message handed to libcurl a piece at a time.
struct upload {
    // What is still to be sent. It is only a view, so the text must outlive the transfer.
    std::string_view rest;
};

// libcurl calls this until it returns 0, which marks the end of the message. With a 65536-byte
// buffer, a 100000-byte text goes as 65536, then 34464, then 0.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* u = static_cast<upload*>(data);
    const std::size_t n = std::min(size * count, u->rest.size());
    std::copy_n(u->rest.data(), n, buffer);
    u->rest.remove_prefix(n);
    return n;
}

// Non-zero ends the transfer: the service is stopping.
int keep_going(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // libcurl also calls this while a transfer is idle, so a stop ends even a stalled send;
    // curl_easy_perform then returns an error and the attempt counts as failed.
    return static_cast<const std::atomic<bool>*>(data)->load() ? 1 : 0;
}

// Sends one message; the error text when the server or the library refused it.
std::optional<std::string> send_message(const mail_config& config, const std::string& text,
                                        const std::atomic<bool>& abort) {
    use_library();
    curl_handle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return "cannot start an SMTP client";
    CURL* c = curl.get();
    // libcurl does not copy this list, so it has to live until the transfer is over.
    curl_list recipients(nullptr, &curl_slist_free_all);
    for (const auto& to : config.to) {
        curl_slist* longer = curl_slist_append(recipients.get(), ("<" + to + ">").c_str());
        // A failed append leaves the old list untouched and still owned by `recipients`, which
        // frees it on return.
        if (!longer) return "out of memory";
        // Appending to a non-empty list returns the same head, so a plain reset(longer) would free
        // the list just extended. Ownership is given up first, then taken again.
        recipients.release();
        recipients.reset(longer);
    }
    upload body{text};
    char error[CURL_ERROR_SIZE] = {};
    const std::string url = config.url();
    const std::string from = "<" + config.from + ">";
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &body);
    curl_easy_setopt(
        c, CURLOPT_USE_SSL,
        config.starttls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
    if (!config.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file.c_str());
    // Without a user name no login is set, and a password alone has no effect.
    if (!config.username.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, config.username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, config.password.c_str());
    }
    // Keeps libcurl from using signals for its timeouts, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The smaller limit wins: a send limit of 60 s gives 20 s to connect, one of 10 s gives 10 s.
    curl_easy_setopt(
        c, CURLOPT_CONNECTTIMEOUT,
        static_cast<long>(std::min(config.send_time_limit, connect_time_limit).count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(config.send_time_limit.count()));
    // Progress calls are off by default; without this line keep_going would never run and a stop
    // would wait for the transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &keep_going);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abort);
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return std::nullopt;
    // The buffer holds the detailed text, such as the server's answer; when libcurl left it empty,
    // the general text for the code is used.
    return std::string(error[0] ? error : curl_easy_strerror(rc));
}

// "<1765771262.3.9f2c41d07a5e@example.org>": unique without a shared counter between runs.
std::string make_message_id(const std::string& from) {
    // Atomic because the mail thread and a request sending the test message may both be here.
    static std::atomic<std::uint64_t> count{0};
    static const std::uint64_t salt = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return fmt::format("<{}.{}.{:x}@{}>", seconds, ++count, salt, from.substr(from.rfind('@') + 1));
}

}  // namespace

struct mail_notifier::impl final : store_sink {
    impl(sensor_store& s, mail_config c, run_source r)
        : store(s), config(std::move(c)), current_run(std::move(r)) {
        use_library();
        // The wait for the first summary counts from the start of the notifier.
        last_message = steady_clock::now();
    }

    void record_added(const record&, const sensor_status&, const record_codes&, int) override {}

    // On the reader's thread, under the store's lock: only the queue's own lock is taken.
    void alarm_changed(const alarm_change& change,
                       const std::vector<alarm_state>& now_active) override {
        bool first_drop = false;
        {
            std::lock_guard lock(mutex);
            // A full queue gives up its oldest change, so the newest alarms still get through.
            // `told_dropping` is never reset, so the warning below is logged once per notifier.
            if (queue.size() >= mail_queue_limit) {
                queue.pop_front();
                ++status.failed;
                first_drop = !told_dropping;
                told_dropping = true;
            }
            // The job keeps the alarms as they were at this change, while `active` follows the
            // latest change and feeds the summaries.
            queue.push_back({change, now_active, now_local()});
            active = now_active;
        }
        wake.notify_all();
        if (first_drop) {
            spdlog::warn(
                "Mail: {} messages wait for the server; the oldest are given up from now on "
                "(counted as failed in /health)",
                mail_queue_limit);
        }
    }

    void run();
    void stop() {
        {
            // `stopping` is atomic, yet set under the mutex: otherwise the mail thread could test
            // it, find it false, and miss the notification just before falling asleep.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
    }

    // A run that cannot be read gives nullopt, so a failing lookup never holds back an alarm
    // message.
    std::optional<std::int64_t> run_now() const {
        try {
            return current_run ? current_run() : std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // One attempt; the status follows its outcome, but a failure is only counted by the caller.
    std::optional<std::string> attempt(const mail_message& m) {
        // Rendered anew for each attempt, with the current time and a fresh Message-ID. The caller
        // must not hold `mutex`: sending is slow, and the lock is taken below for the status.
        const std::string text = message_text(config, m, now_local(), make_message_id(config.from));
        auto error = send_message(config, text, stopping);
        std::lock_guard lock(mutex);
        if (error) {
            status.error = *error;
        } else {
            ++status.sent;
            status.error.reset();
        }
        return error;
    }

    void count_failure() {
        std::lock_guard lock(mutex);
        ++status.failed;
    }

    sensor_store& store;
    const mail_config config;
    const run_source current_run;
    mutable std::mutex mutex;  // guards everything below
    mail_status status;

  private:
    struct job {
        alarm_change change;
        std::vector<alarm_state> active;
        local_time time;
    };
    void send_with_retries(std::unique_lock<std::mutex>& lock, const mail_message& m);

    std::condition_variable wake;
    std::deque<job> queue;
    std::vector<alarm_state> active;  // as of the latest change
    // Atomic since keep_going reads it during a transfer without the mutex.
    std::atomic<bool> stopping{false};
    bool told_dropping = false;
    steady_clock::time_point last_message;  // the mail thread's own
};

// Entered and left with `lock` held; it is released during each attempt and each wait, so
// alarm_changed can go on queueing.
void mail_notifier::impl::send_with_retries(std::unique_lock<std::mutex>& lock,
                                            const mail_message& m) {
    // Set before the first try, whatever the outcome, so a summary that fails is not due again at
    // once.
    last_message = steady_clock::now();
    for (std::size_t tried = 0;; ++tried) {
        lock.unlock();
        const auto error = attempt(m);
        lock.lock();
        if (!error) {
            spdlog::info("Mail: sent \"{}\"", m.subject);
            return;
        }
        // The size test comes first and keeps the index in range. Two waits allow three attempts:
        // `tried` 0 and 1 wait, 2 gives up. New alarms do not cut a wait short, but a stop does,
        // and the message then counts as failed.
        if (tried == config.retry_waits.size() ||
            wake.wait_for(lock, config.retry_waits[tried], [this] { return stopping.load(); })) {
            ++status.failed;
            spdlog::error("Mail: \"{}\" not sent after {} attempt{}: {}", m.subject, tried + 1,
                          tried ? "s" : "", *error);
            return;
        }
    }
}

void mail_notifier::impl::run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        // Queued changes go before any summary; a summary is considered only when nothing else
        // waits.
        if (queue.empty()) {
            if (active.empty()) {
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                continue;
            }
            // The interval runs from the last message of either kind, so each alarm message also
            // postpones the summary.
            const auto due = last_message + config.summary_after;
            if (steady_clock::now() < due) {
                wake.wait_until(lock, due, [this] { return stopping || !queue.empty(); });
                continue;
            }
            // Copied because `active` may change while the lock is released.
            const std::vector<alarm_state> still = active;
            // run_now calls a function given from outside. alarm_changed takes this mutex under
            // the store's lock, so a callback wanting the store's lock while the mutex is held
            // could deadlock.
            lock.unlock();
            const mail_message m = summary_message(still, {now_local(), run_now()});
            lock.lock();
            send_with_retries(lock, m);
            continue;
        }
        job next = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        // Uses the time of the change, not of sending, so a message delayed by retries still tells
        // when the alarm changed.
        const mail_message m = alarm_message(next.change, next.active, {next.time, run_now()});
        lock.lock();
        send_with_retries(lock, m);
    }
    if (!queue.empty()) {
        spdlog::warn("Mail: {} alarm messages were not sent before the stop", queue.size());
    }
}

mail_notifier::mail_notifier(sensor_store& store, mail_config config, run_source current_run)
    : impl_(std::make_unique<impl>(store, std::move(config), std::move(current_run))) {
    // Added before the thread starts: a change arriving in between waits in the queue.
    store.add_sink(*impl_);
    thread_ = stoppable_thread([self = impl_.get()](stop_signal&) { self->run(); });
}

// The order matters. Removing the sink ends new changes, and impl::stop wakes the mail thread and
// aborts its transfer. run ignores the thread's own stop signal, so thread_.stop alone would not
// wake it.
mail_notifier::~mail_notifier() {
    impl_->store.remove_sink(*impl_);
    impl_->stop();
    thread_.stop();
}

mail_status mail_notifier::status() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->status;
}

const mail_config& mail_notifier::config() const { return impl_->config; }

// Runs on the caller's thread and blocks for one attempt, without retries. It leaves
// `last_message` alone, so a test does not postpone the summary. attempt does not count failures,
// hence count_failure here.
void mail_notifier::send_test() {
    const mail_message m =
        test_message(impl_->config, impl_->store.alarms(), {now_local(), impl_->run_now()});
    if (const auto error = impl_->attempt(m)) {
        impl_->count_failure();
        spdlog::error("Mail: the test message was not sent: {}", *error);
        throw refusal(refusal_kind::failed, "the test message was not sent: " + *error);
    }
    spdlog::info("Mail: sent the test message to {}", fmt::join(impl_->config.to, ", "));
}

std::unique_ptr<mail_notifier> start_mail(sensor_store& store, const properties& values,
                                          mail_notifier::run_source current_run) {
    auto read = read_mail_config(values);
    if (read.error) {
        spdlog::error("Mail is off: {}", *read.error);
        return nullptr;
    }
    // Neither an error nor a config means mail was not asked for, so nothing is logged.
    if (!read.config) return nullptr;
    const mail_config& config = *read.config;
    if (const auto why = unusable_server("smtp_server", config.server, config.host, "smtp_ca_file",
                                         config.ca_file)) {
        spdlog::error("Mail is off: {}", *why);
        return nullptr;
    }
    spdlog::info("Mail: alarm notifications to {} through {}", fmt::join(config.to, ", "),
                 config.url());
    return std::make_unique<mail_notifier>(store, config, std::move(current_run));
}

}  // namespace qel::telemetry
