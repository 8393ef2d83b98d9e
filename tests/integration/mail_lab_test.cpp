// Alarm mail from the real service to a real SMTP server (Debian's aiosmtpd, run by
// tests/smtp_sink.py on a free loopback port), with the simulated sensor and no browser open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"

using namespace qel::testing;
namespace fs = std::filesystem;

namespace {

// Runs the service with different mail settings and checks what a local SMTP server receives, what
// /health reports and what the console prints. The server is a child process that writes each
// message to a folder of its own, where the tests look for numbered files; they are read in binary
// so that the CR LF line ends can be checked. One test follows a test message and then an alarm
// all the way to the server. The other goes through settings that keep mail off or point to a port
// where nothing listens, and expects the service to keep answering.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The server with the folder its messages land in, <n>.eml from 1 in the order they came.
class smtp_server {
  public:
    smtp_server() : port_(free_port()) {
        static int counter = 0;
        // The process id keeps test programs running at the same time apart, and the counter does
        // so for several servers within one program.
        folder_ = fs::temp_directory_path() /
                  ("qel-smtp-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        // A process id can be used again, so an earlier run may have left a folder of this name.
        // Old numbered files in it would look like messages that had just arrived.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        process_ = std::make_unique<process>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(QEL_SOURCE_DIR) + "/tests/smtp_sink.py", "--port",
                                     std::to_string(port_), "--folder", folder_.string()},
            folder_);
        // The service must not try to send before the server listens, so construction ends only
        // after the "ready" line. Throwing fails the test at once instead of letting each later
        // wait run out.
        if (!process_->wait_for_out([](const std::string& l) { return l == "ready"; }, 15s)) {
            throw std::runtime_error("the mail server did not start");
        }
    }
    ~smtp_server() {
        // The server process goes first, so that it cannot write into the folder while it is being
        // removed. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        process_.reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    int port() const { return port_; }
    // A message counts as arrived when its .json file exists; its text is then read from the .eml
    // file of the same number.
    bool has(std::size_t n) const { return fs::exists(folder_ / (std::to_string(n) + ".json")); }
    std::string message(std::size_t n) const {
        return read_file(folder_ / (std::to_string(n) + ".eml"));
    }

  private:
    int port_;
    fs::path folder_;
    std::unique_ptr<process> process_;
};

// Complete settings for the local server: plain SMTP on the loopback address with STARTTLS turned
// off, and two recipients separated by a comma.
props mail_props(int port) {
    return {{"baud_rate", "9600"},
            {"smtp_server", "smtp://127.0.0.1:" + std::to_string(port)},
            {"smtp_starttls", "false"},
            {"smtp_from", "sensor@lab.example"},
            {"smtp_to", "ana@lab.example,ben@lab.example"}};
}

// Returns the value of one series from the metrics text, or nullopt if it is not there, which
// compares unequal to any expected value. The space added to the name forces a match on the whole
// series, labels included: the line qel_alarm_active{quantity="pH",kind="high"} 1 gives "1".
std::optional<std::string> sample(const std::string& metrics, const std::string& series) {
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
    }
    return std::nullopt;
}

// The computer's date, as the messages give their time.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The form 2024-03-05 takes ten characters and a NUL, which fit in 16.
    char text[16] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(mail_lab_test, an_alarm_is_mailed_with_no_browser_open_and_a_test_message_on_request) {
    smtp_server server;
    simulator sim({"--baud", "9600"});
    service svc(mail_props(server.port()));
    EXPECT_TRUE(console_shows(svc.proc(), "Mail: alarm notifications to ana@lab.example"));

    const auto test = svc.post("/v1.1/sendTestMail", nullptr);
    ASSERT_TRUE(test);
    ASSERT_EQ(test->status, 200) << test->body;
    EXPECT_EQ(service::json(test),
              (nlohmann::json{{"sent", true}, {"to", {"ana@lab.example", "ben@lab.example"}}}));
    // Checked without polling: a 200 from sendTestMail means that the server already has the
    // message.
    ASSERT_TRUE(server.has(1)) << "sent before the reply";
    EXPECT_TRUE(holds(server.message(1), "Subject: QEL Sensors test message\r\n"));

    // The simulator's pH is 8.00 and up: above this limit from the first record.
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->status, 200);
    // The limit has to be in place before the sentence is sent, so that the first record is
    // already above it and raises the alarm.
    ASSERT_EQ(svc.post("/v1.1/setAlarmLimits?quantity=pH&high=7.5", nullptr)->status, 200);
    sim.command("sentences 1");
    ASSERT_TRUE(sim.proc().wait_for_out([](const std::string& l) { return l == "SENT 0"; }, 10s));
    // The alarm is sent in the background after the record is stored, so its arrival is polled. It
    // is message 2, after the test message.
    ASSERT_TRUE(eventually([&] { return server.has(2); }, 30s));

    const std::string alarm = server.message(2);
    const auto latest = service::json_text(svc.get("/v1.0/getLatestData"));
    const auto runs = service::json(svc.get("/v1.1/getRuns"));
    ASSERT_FALSE(runs.empty());
    // The JSON text of a whole number keeps its decimal, "8.0", while the mail writes "8". A value
    // such as 8.01 reads the same in both.
    const std::string value = latest["pH"].get<double>() == 8.0 ? "8" : latest["pH"].dump();
    // The lines are matched with their CR LF, so that extra text after a value is noticed. The
    // time is matched only as far as the date, because the exact moment is not known here.
    for (const std::string& part :
         {std::string("Subject: QEL Sensors alarm: pH above 7.5\r\n"),
          std::string("Quantity: pH\r\n"), "Value: " + value + "\r\n",
          std::string("Limit: 7.5 (high)\r\n"), "Time: " + today(),
          "Run: " + std::to_string(runs.back()["id"].get<std::int64_t>()) + "\r\n",
          "Alarm: pH above 7.5: " + value + "\r\n"}) {
        EXPECT_TRUE(holds(alarm, part)) << part << "\n" << alarm;
    }

    const auto metrics = svc.get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(sample(metrics->body, R"(qel_alarm_active{quantity="pH",kind="high"})"), "1");
    // The two are the test message and the alarm. The counter is polled because it may be raised a
    // little after the server has written the file.
    ASSERT_TRUE(
        eventually([&] { return service::json(svc.get("/health"))["mail"]["sent"] == 2; }, 10s));
    const auto mail = service::json(svc.get("/health"))["mail"];
    EXPECT_EQ(mail["failed"], 0);
    EXPECT_TRUE(mail["error"].is_null());
}

TEST(mail_lab_test, mail_off_refused_or_unreachable_leaves_the_service_serving) {
    // A port that was free a moment ago and on which the test starts no server, so the connection
    // in the last case fails.
    const int closed = free_port();
    const struct {
        props settings;
        std::string console;  // a line the start shows
        int status;           // of sendTestMail
        std::string error;    // the start of its reason
    } cases[] = {
        {{}, "Starting", 409, "mail is off (smtp_server= in qel.properties)"},
        {{{"smtp_server", "127.0.0.1"}},
         "Mail is off: smtp_server is set without smtp_to",
         409,
         "mail is off"},
        {{{"smtp_server", "127.0.0.1"}, {"smtp_to", "ana"}, {"smtp_from", "s@lab"}},
         "Mail is off: smtp_to: 'ana' is not an address",
         409,
         "mail is off"},
        {{{"smtp_server", "127.0.0.1:" + std::to_string(closed)},
          {"smtp_starttls", "false"},
          {"smtp_to", "ana@lab.example"},
          {"smtp_from", "s@lab.example"},
          {"smtp_password", "pw-never-shown"},
          {"smtp_username", "lab"}},
         "Mail: alarm notifications to ana@lab.example",
         500,
         "the test message was not sent: "},
    };
    // The first three cases leave mail off, by having no server, no recipient or an unusable
    // address, and the request is answered with 409. The last has complete settings, so mail is on
    // and the attempt itself fails with 500.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.console);
        service svc(k.settings);
        EXPECT_TRUE(console_shows(svc.proc(), k.console));
        const auto res = svc.post("/v1.1/sendTestMail", nullptr);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        const std::string error = service::json(res)["error"].get<std::string>();
        EXPECT_EQ(error.rfind(k.error, 0), 0u) << error;
        const auto health = service::json(svc.get("/health"));
        // With mail off /health has null in place of the mail object, so the counters can be read
        // only in the other case.
        if (k.status == 409) {
            EXPECT_TRUE(health["mail"].is_null());
        } else {
            EXPECT_EQ(health["mail"]["failed"], 1);
            // The reply is a fixed beginning followed by the reason. Cutting off the beginning
            // leaves the text that /health must show as its last error.
            EXPECT_EQ(health["mail"]["error"], error.substr(k.error.size()));
        }
        EXPECT_EQ(svc.get("/v1.0/getLatestData")->status, 200);
        // Checked after the failed attempt, so that neither the start nor the error report has
        // printed the password.
        EXPECT_FALSE(console_has(svc.proc(), "pw-never-shown"));
    }
}
