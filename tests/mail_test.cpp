// The mail notifier against a real SMTP server: Debian's aiosmtpd, run by tests/smtp_sink.py on
// a free loopback port, which writes each message it accepts to a folder.
#include "telemetry/mail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/refusal.hpp"
#include "log_capture.hpp"
#include "store/sensor_store.hpp"

namespace qel::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id keeps parallel test runs apart and the counter keeps calls within one run apart.
// A folder left by an earlier process with the same id is emptied first. The caller removes the
// folder.
fs::path scratch_folder(const std::string& name) {
    static int counter = 0;
    const fs::path dir =
        fs::temp_directory_path() /
        ("qel-mail-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that does not exist reads as "", which lets smtp_server poll its log before the child has
// created it. Binary mode leaves the CRLFs of a message as they are.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `check` until it holds or a minute passes: a wait, not a measure of speed.
bool eventually(const std::function<bool()>& check) {
    // The check runs at least once, and the steady clock keeps a change of the system time from
    // cutting the wait short or stretching it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A loopback socket bound to a port the kernel chose; `listen` makes it a server that never
// answers (the connection completes, the greeting never comes), else the port is refused.
class held_port {
  public:
    explicit held_port(bool listen_too) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The zeroed address carries port 0, which asks the kernel to pick a free port;
        // getsockname then reads back the one it picked.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
            (listen_too && ::listen(fd_, 8) != 0)) {
            throw std::runtime_error("no loopback port");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~held_port() { ::close(fd_); }
    held_port(const held_port&) = delete;
    held_port& operator=(const held_port&) = delete;
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// The temporary is destroyed once its port has been read, which closes the socket and leaves the
// port for the mail server to bind.
int free_port() { return held_port(false).port(); }

// Runs a program with its output in `log`; ended (and waited for) by the destructor.
class child {
  public:
    // The argument pointers refer to the strings of the by-value `argv`, and the log's name is
    // made before the fork, so the new process has nothing to allocate between fork and exec. That
    // matters when other threads run, as one of them may hold the allocator's lock at the fork.
    child(std::vector<std::string> argv, const fs::path& log) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const std::string log_name = log.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only the new process gets here. Standard output and error both go to the log; if
            // execv returns, the program could not be started, and _exit(127) ends the copy before
            // it can run on into the tests.
            const int out = ::open(log_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~child() {
        // A failed fork leaves pid_ at -1, and kill with -1 would signal every process the user
        // may signal. Once a status is stored the process has been reaped and its id may belong to
        // another, so it is not signalled either.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGTERM);
            wait();
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    int wait() {
        // waitpid can collect a process only once, so the status is kept and later calls, the
        // destructor's check included, use the stored one.
        if (!status_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            // A death by signal is reported the way shells do it: SIGTERM, 15, gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return *status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct received {
    std::string text;         // the message as the server got it
    nlohmann::json envelope;  // {"from", "to", "login", "tls"}
};

class smtp_server {
  public:
    // Starts the sink and returns only when its log contains "ready", so a test can connect at
    // once. `options` go to the script after the fixed arguments, for a login or a certificate. If
    // the wait runs out, the exception carries the log, and process_ ends the child as the members
    // are destroyed.
    explicit smtp_server(std::vector<std::string> options = {})
        : folder_(scratch_folder("server")), port_(free_port()) {
        std::vector<std::string> argv{"/usr/bin/python3", "tests/smtp_sink.py",
                                      "--port",           std::to_string(port_),
                                      "--folder",         (folder_ / "mail").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        fs::create_directories(folder_ / "mail");
        process_ = std::make_unique<child>(argv, folder_ / "server.log");
        if (!eventually([&] {
                return read_file(folder_ / "server.log").find("ready") != std::string::npos;
            })) {
            throw std::runtime_error("the mail server did not start: " +
                                     read_file(folder_ / "server.log"));
        }
    }
    ~smtp_server() {
        // The server is stopped and waited for first, so it no longer writes into the folder being
        // removed. The error_code form keeps a failed removal from throwing out of the destructor.
        process_.reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    int port() const { return port_; }
    const fs::path& folder() const { return folder_; }
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder_ / "mail")) {
            // A message is stored as two files, .eml and .json; counting one extension counts it
            // once.
            n += entry.path().extension() == ".json";
        }
        return n;
    }
    // Message `n`, from 1, in the order the server took them.
    received message(std::size_t n) const {
        const fs::path base = folder_ / "mail" / std::to_string(n);
        return {read_file(base.string() + ".eml"),
                nlohmann::json::parse(read_file(base.string() + ".json"))};
    }
    bool wait_for(std::size_t n) const {
        // Holds for `n` or more messages, so a test that needs an exact number compares count()
        // afterwards.
        return eventually([&] { return count() >= n; });
    }

  private:
    // folder_ and port_ are initialised before the constructor's body uses them to build the
    // command line, so they stay ahead of process_.
    fs::path folder_;
    int port_;
    std::unique_ptr<child> process_;
};

// emplace leaves a key that is already there, so what a test passes in `extra` wins over these
// defaults: a "smtp_starttls" of "true" stays true. The result has passed through
// read_mail_config, like the settings in the table test below.
mail_config config_for(int port, properties extra = {}) {
    extra.emplace("smtp_server", "127.0.0.1:" + std::to_string(port));
    extra.emplace("smtp_starttls", "false");
    extra.emplace("smtp_from", "sensor@lab.example");
    extra.emplace("smtp_to", "ana@lab.example, ben@lab.example");
    auto read = read_mail_config(extra);
    // No config and no error together mean that mail is switched off, which here is as much a
    // mistake in the test as a refusal.
    if (!read.config) throw std::runtime_error(read.error.value_or("mail off"));
    // Two waits between attempts make three attempts in all; a millisecond each keeps the failure
    // tests short.
    read.config->retry_waits = {1ms, 1ms};
    return *read.config;
}

// Only the pH varies between readings. The 12.5 is the temperature, which the summary test relies
// on being below its limit of 13.
record reading(double ph) { return {now_local(), ph, 12.5, 35.1, 52.7}; }

void add_record(sensor_store& store, double ph) { store.apply({reading(ph), {"0", "0"}, 0, 0}); }

std::string header(const std::string& message, const std::string& name) {
    // The key begins with a line break so that a name matches only at the start of a line, and the
    // message is given one in front so that its first line can match too. That shifts positions by
    // 2, taken off again in `from`. For "To: a\r\n" and "To", the key has 6 characters and is
    // found at 0, so the value starts at 4 and is "a". A missing header and an empty one both give
    // "".
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = ("\r\n" + message).find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size() - 2;
    return message.substr(from, message.find("\r\n", from) - from);
}

TEST(mail_test, settings_are_read_or_refused_naming_the_key) {
    const properties base{{"smtp_from", "sensor@lab.example"}, {"smtp_to", "ana@lab.example"}};
    // A row ends in one of three ways: a config with this url, starttls and number of recipients;
    // mail off, with neither config nor error; or a refusal that begins with the key at fault. The
    // accepted rows also fix the defaults, port 587 with STARTTLS and 465 for smtps, and show that
    // blank entries in "smtp_to" are skipped.
    const struct {
        properties values;
        bool use_base;
        std::string url;  // empty: refused, or off when `error` is empty too
        bool starttls;
        std::size_t recipients;
        std::string error;  // the start of the refusal
    } cases[] = {
        {{}, false, "", false, 0, ""},
        {{{"smtp_server", " "}, {"smtp_to", ""}}, false, "", false, 0, ""},
        {{{"smtp_server", "mail.lab.example"}}, true, "smtp://mail.lab.example:587", true, 1, ""},
        {{{"smtp_server", "smtps://mail.lab.example"}},
         true,
         "smtps://mail.lab.example:465",
         false,
         1,
         ""},
        {{{"smtp_server", "SMTP://[::1]:2525/"}, {"smtp_starttls", "FALSE"}},
         true,
         "smtp://[::1]:2525",
         false,
         1,
         ""},
        {{{"smtp_server", "mail.lab.example"}, {"smtp_port", "25"}, {"smtp_to", "a@b, ,c@d,"}},
         true,
         "smtp://mail.lab.example:25",
         true,
         2,
         ""},
        {{{"smtp_server", "mail.lab.example"}, {"smtp_to", ""}},
         false,
         "",
         false,
         0,
         "smtp_server"},
        {{{"smtp_to", "a@b"}}, false, "", false, 0, "smtp_to"},
        {{{"smtp_server", "http://mail.lab.example"}}, true, "", false, 0, "smtp_server"},
        {{{"smtp_server", "smtp://u:pw@mail.lab.example"}}, true, "", false, 0, "smtp_server"},
        {{{"smtp_server", "mail.lab.example:0"}}, true, "", false, 0, "smtp_server"},
        {{{"smtp_server", "smtp://mail.lab.example:25"}, {"smtp_port", "587"}},
         true,
         "",
         false,
         0,
         "smtp_port"},
        {{{"smtp_server", "mail.lab.example"}, {"smtp_port", "x"}},
         true,
         "",
         false,
         0,
         "smtp_port"},
        {{{"smtp_server", "mail.lab.example"}, {"smtp_starttls", "maybe"}},
         true,
         "",
         false,
         0,
         "smtp_starttls"},
        {{{"smtp_server", "mail.lab.example"}, {"smtp_password", "x"}},
         true,
         "",
         false,
         0,
         "smtp_password"},
        {{{"smtp_server", "mail.lab.example"}, {"smtp_from", "sensor"}},
         true,
         "",
         false,
         0,
         "smtp_from"},
        {{{"smtp_server", "mail.lab.example"}, {"smtp_to", "a@b, Ben <b@c>"}},
         true,
         "",
         false,
         0,
         "smtp_to"},
        {{{"smtp_server", "mail.lab.example"}, {"smtp_to", "a@b\r\nBcc: x@y"}},
         true,
         "",
         false,
         0,
         "smtp_to"},
        {{{"smtp_server", "mail.lab.example"}, {"smtp_starttls", "false"}, {"smtp_ca_file", "ca"}},
         true,
         "",
         false,
         0,
         "smtp_ca_file"},
    };
    for (const auto& k : cases) {
        properties values = k.values;
        // insert keeps keys the row already has, so the row with "a@b, ,c@d," is read with its own
        // two recipients and takes only the sender from `base`.
        if (k.use_base) values.insert(base.begin(), base.end());
        SCOPED_TRACE(values.count("smtp_server") ? values.at("smtp_server") : "(none)");
        const auto read = read_mail_config(values);
        if (!k.error.empty()) {
            ASSERT_TRUE(read.error);
            // rfind from position 0 can match only at the start, so this asks whether the error
            // begins with the key.
            EXPECT_EQ(read.error->rfind(k.error, 0), 0u) << *read.error;
            EXPECT_FALSE(read.config);
        } else if (k.url.empty()) {
            EXPECT_FALSE(read.config);
            EXPECT_FALSE(read.error) << *read.error;
        } else {
            ASSERT_TRUE(read.config) << read.error.value_or("");
            EXPECT_EQ(read.config->url(), k.url);
            EXPECT_EQ(read.config->starttls, k.starttls);
            EXPECT_EQ(read.config->to.size(), k.recipients);
        }
    }
}

TEST(mail_test, headers_are_whole_lines_with_a_date_and_an_encoded_subject) {
    const mail_config config = config_for(25);
    const local_time time = *make_local_time({2026, 12, 15, 4, 1, 2});
    // The subject holds both a letter outside ASCII and a line break followed by what looks like a
    // header; the body holds a line with a lone dot and ends in a newline.
    const std::string text = message_text(
        config, {"QEL Sensors alarm: Température\r\nBcc: x@y", "line\n.\nlast\n"}, time, "<1@x>");
    // Only the start is compared, because the zone offset that follows depends on the machine.
    EXPECT_EQ(header(text, "Date").rfind("Tue, 15 Dec 2026 04:01:02 ", 0), 0u) << text;
    EXPECT_EQ(header(text, "From"), "QEL Sensors <sensor@lab.example>");
    EXPECT_EQ(header(text, "To"), "ana@lab.example, ben@lab.example");
    EXPECT_EQ(header(text, "Message-ID"), "<1@x>");
    EXPECT_EQ(header(text, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(text, "Bcc"), "") << "a line break in a subject starts no header";
    EXPECT_EQ(header(text, "Subject").rfind("=?UTF-8?B?", 0), 0u) << text;
    // The blank line ends the headers, and each "\n" of the body has become CRLF. The lone dot
    // stands undoubled here: SMTP's dot stuffing is no part of message_text's result.
    EXPECT_NE(text.find("\r\n\r\nline\r\n.\r\nlast\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.size() - 2, text.rfind("\r\n")) << "the body's last line ends once";
    // Equal counts catch a bare "\n" or a bare "\r" left among the pairs.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              std::count(text.begin(), text.end(), '\r'))
        << "every line ends in CRLF";
    // The weekday is tried at the epoch, on the day before it, where a count of days turns
    // negative, and on a leap day.
    const struct {
        civil_time c;
        std::string day;
    } days[] = {{{1970, 1, 1, 0, 0, 0}, "Thu, 01 Jan 1970"},
                {{1969, 12, 31, 23, 0, 0}, "Wed, 31 Dec 1969"},
                {{2024, 2, 29, 12, 0, 0}, "Thu, 29 Feb 2024"}};
    for (const auto& d : days) {
        // The first 16 characters are the weekday and date, as in "Thu, 01 Jan 1970"; time and
        // offset are left out.
        EXPECT_EQ(rfc5322_date(*make_local_time(d.c)).substr(0, 16), d.day);
    }
}

TEST(mail_test, each_alarm_change_arrives_once_with_its_quantity_value_limit_time_and_run) {
    smtp_server server;
    sensor_store store;
    // The pair is the low limit, then the high one; pH gets no low limit here.
    store.set_alarm_limits("pH", {std::nullopt, 8.48});
    // The notifier is declared after the server and the store, so it is destroyed first, while
    // both still exist. The function supplies the run number that the message shows as "Run: 7".
    mail_notifier mail(store, config_for(server.port()), [] { return std::int64_t{7}; });
    add_record(store, 8.52);  // raised
    add_record(store, 8.60);  // still raised: no message
    add_record(store, 8.40);  // cleared
    ASSERT_TRUE(server.wait_for(2));
    // The server can have stored a message before the notifier has counted it as sent, so the
    // count is waited for separately.
    ASSERT_TRUE(eventually([&] { return mail.status().sent == 2; }));

    const received raised = server.message(1);
    EXPECT_EQ(raised.envelope["from"], "sensor@lab.example");
    EXPECT_EQ(raised.envelope["to"], (nlohmann::json{"ana@lab.example", "ben@lab.example"}));
    EXPECT_EQ(header(raised.text, "Subject"), "QEL Sensors alarm: pH above 8.48");
    const std::string today = format_timestamp(now_local()).substr(0, 10);
    // The time is compared only up to the date, since the moment of the reading is not known to
    // the second.
    for (const std::string& line :
         std::vector<std::string>{"pH above 8.48: 8.52\r\n", "Quantity: pH\r\n", "Value: 8.52\r\n",
                                  "Limit: 8.48 (high)\r\n", "Time: " + today, "Run: 7\r\n",
                                  "Alarm: pH above 8.48: 8.52\r\n"}) {
        EXPECT_NE(raised.text.find(line), std::string::npos) << line << "\n" << raised.text;
    }
    EXPECT_NE(raised.text.find("(UTC+"), std::string::npos) << "the time names its zone";
    EXPECT_FALSE(header(raised.text, "Date").empty());
    EXPECT_FALSE(header(raised.text, "Message-ID").empty());

    const received cleared = server.message(2);
    EXPECT_EQ(header(cleared.text, "Subject"), "QEL Sensors alarm cleared: pH above 8.48");
    // The value is printed in its shortest form, so 8.40 reads 8.4.
    EXPECT_NE(cleared.text.find("pH back below its high limit: 8.4\r\n"), std::string::npos)
        << cleared.text;
    EXPECT_NE(cleared.text.find("No alarm is active now."), std::string::npos);
    EXPECT_NE(header(raised.text, "Message-ID"), header(cleared.text, "Message-ID"));
    // With three records and two messages, the reading of 8.60 is shown to have sent nothing: a
    // message follows a change of the alarm, not each value over the limit.
    EXPECT_EQ(server.count(), 2u);
    EXPECT_EQ(mail.status().failed, 0u);
    EXPECT_FALSE(mail.status().error);
}

TEST(mail_test, a_summary_follows_while_an_alarm_stays_active) {
    smtp_server server;
    sensor_store store;
    store.set_alarm_limits("Temperature", {13.0, std::nullopt});
    mail_config config = config_for(server.port());
    // Shortened so that the summary falls due within the test. No further record is added below,
    // so the second message comes from the passing of time alone.
    config.summary_after = 50ms;
    // With no run number to give, the message says "run none" and why.
    mail_notifier mail(store, config, [] { return std::nullopt; });
    add_record(store, 8.0);  // 12.5 degrees: below 13
    ASSERT_TRUE(server.wait_for(2));
    EXPECT_EQ(header(server.message(1).text, "Subject"), "QEL Sensors alarm: Temperature below 13");
    const received summary = server.message(2);
    EXPECT_EQ(header(summary.text, "Subject"),
              "QEL Sensors alarms still active: Temperature below 13");
    EXPECT_NE(summary.text.find("Temperature below 13: 12.5, since "), std::string::npos)
        << summary.text;
    EXPECT_NE(summary.text.find("run none (the history file is off)"), std::string::npos);
}

TEST(mail_test, login_and_encryption_as_configured_or_the_servers_words) {
    const fs::path keys = scratch_folder("keys");
    child make_key({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    (keys / "key.pem").string(), "-out", (keys / "cert.pem").string()},
                   keys / "openssl.log");
    // Waits for openssl to finish, as the rows below need both files complete.
    ASSERT_EQ(make_key.wait(), 0) << read_file(keys / "openssl.log");
    const std::vector<std::string> login{"--user", "lab", "--password", "s3cret"};
    const std::vector<std::string> tls{"--cert", (keys / "cert.pem").string(), "--key",
                                       (keys / "key.pem").string()};
    const std::string ca = (keys / "cert.pem").string();
    // `server` holds options for the sink and `settings` those of the notifier; a row that fails
    // has the two disagree. `error` is a piece of the text expected in the refusal, such as "530",
    // the server's own reply code when a login is required.
    const struct {
        std::string name;
        std::vector<std::string> server;
        properties settings;
        std::string error;  // empty: sent
    } cases[] = {
        {"login", login, {{"smtp_username", "lab"}, {"smtp_password", "s3cret"}}, ""},
        {"wrong password", login, {{"smtp_username", "lab"}, {"smtp_password", "wrong"}}, "Login"},
        {"no login", login, {}, "530"},
        {"STARTTLS", tls, {{"smtp_starttls", "true"}, {"smtp_ca_file", ca}}, ""},
        {"STARTTLS, unknown certificate", tls, {{"smtp_starttls", "true"}}, "certificate"},
        {"no STARTTLS offered", {}, {{"smtp_starttls", "true"}}, "STARTTLS"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        smtp_server server(k.server);
        properties settings = k.settings;
        settings.emplace("smtp_starttls", "false");
        sensor_store store;
        // Placed before the notifier so that the capture is in force when it starts and is still
        // there when it stops.
        log_capture log;
        mail_notifier mail(store, config_for(server.port(), settings), [] { return std::nullopt; });
        if (k.error.empty()) {
            EXPECT_NO_THROW(mail.send_test());
            // send_test returns only after the server has taken the message, so the count is
            // compared without a wait.
            ASSERT_EQ(server.count(), 1u);
            const received got = server.message(1);
            EXPECT_EQ(header(got.text, "Subject"), "QEL Sensors test message");
            // The sink's record of the session is compared with how it was started: encrypted just
            // when it was given a certificate, and a login name just when it was given a user.
            EXPECT_EQ(got.envelope["tls"], k.server == tls);
            EXPECT_EQ(got.envelope["login"].is_string(), k.server == login);
            EXPECT_EQ(mail.status().sent, 1u);
        } else {
            try {
                mail.send_test();
                // Reached only if send_test did not throw, which would otherwise let the row pass
                // unnoticed.
                ADD_FAILURE() << "sent";
            } catch (const refusal& e) {
                EXPECT_EQ(e.kind(), refusal_kind::failed);
                EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << e.what();
            }
            EXPECT_EQ(server.count(), 0u);
            EXPECT_EQ(mail.status().failed, 1u);
            EXPECT_TRUE(mail.status().error);
        }
        // Both passwords used in the table are looked for after every row, sent or refused, so
        // that neither may appear in the log.
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
            EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
        }
    }
    fs::remove_all(keys);
}

TEST(mail_test, an_unreachable_server_is_tried_again_then_counted_and_told_once) {
    // Bound but not listening, the port refuses connections; holding it for the whole test keeps
    // another process from taking it and answering.
    const held_port closed(false);
    sensor_store store;
    store.set_alarm_limits("pH", {std::nullopt, 8.48});
    log_capture log;
    mail_notifier mail(store, config_for(closed.port()), [] { return std::nullopt; });
    add_record(store, 8.52);
    // Failures are counted by message, not by attempt: three refused attempts make one.
    ASSERT_TRUE(eventually([&] { return mail.status().failed == 1; }));
    const mail_status status = mail.status();
    EXPECT_EQ(status.sent, 0u);
    ASSERT_TRUE(status.error);
    // The first letter is left out so that "Connect" and "connect" both match.
    EXPECT_NE(status.error->find("onnect"), std::string::npos) << *status.error;
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("not sent after 3 attempts") != std::string::npos;
                            }),
              1)
        << "one line for the message, after its three attempts";
}

TEST(mail_test, a_server_that_never_answers_holds_up_neither_the_store_nor_the_stop) {
    // Here the socket listens, so the connection succeeds and the client is left waiting for the
    // greeting.
    const held_port silent(true);
    sensor_store store;
    store.set_alarm_limits("pH", {std::nullopt, 8.48});
    log_capture log;
    // An optional lets the test end the notifier at a chosen point, before it reads the log.
    std::optional<mail_notifier> mail;
    mail.emplace(store, config_for(silent.port()), [] { return std::nullopt; });
    // The first message waits for a greeting that never comes; every change after it is queued,
    // and those past the queue's room push out the oldest.
    const std::size_t changes = 2 * mail_queue_limit + 20;
    // Each pass raises the alarm and clears it again, which makes two changes, so half as many
    // passes give `changes` records.
    for (std::size_t i = 0; i < changes / 2; ++i) {
        add_record(store, 8.52);
        add_record(store, 8.40);
    }
    // Every record is in the store although the server has not said a word, so apply did not wait
    // for the mail.
    EXPECT_EQ(store.record_count(), changes);
    EXPECT_TRUE(
        eventually([&] { return mail->status().failed >= changes - mail_queue_limit - 1; }));
    EXPECT_EQ(mail->status().sent, 0u);
    // Stopping ends the attempt in progress instead of waiting for the server.
    mail.reset();
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("the oldest are given up") != std::string::npos;
    }));
}

}  // namespace
}  // namespace qel::telemetry
