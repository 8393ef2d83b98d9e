// The lab's monitoring engines against the service: Prometheus' own checker and server on
// /metrics, and a Mosquitto broker with a subscriber for the MQTT telemetry. All on loopback,
// each test with its own ports and folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "lab_network.hpp"
#include "tls_testing.hpp"

using namespace qel::testing;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel test programs apart and the counter keeps calls within one program
// apart. The caller deletes the folder.
fs::path scratch_folder(const std::string& name) {
    static int counter = 0;
    const fs::path dir =
        fs::temp_directory_path() /
        ("qel-lab-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    // Process ids come round again, so a folder of this name may be left from an earlier run.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The full path of a program from Debian's packages (execv takes no search path).
std::string tool(const std::string& name) {
    // The first folder that has the program wins. A missing program throws, which fails the test
    // instead of skipping it.
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (fs::exists(candidate)) return candidate.string();
    }
    throw std::runtime_error(name + " is missing: run scripts/setup.sh");
}

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// The value of the sample whose name and labels are `series`, as written.
std::optional<std::string> sample(const std::string& metrics, const std::string& series) {
    // Goes through the text line by line and returns what follows the first match, so
    // "qel_link_open 1" gives "1". The value stays text, and callers compare it with strings.
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);) {
        // The space after the series makes the match exact: "qel_ph" does not find a longer name
        // that begins with it, and comment lines begin with '#'.
        if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
    }
    return std::nullopt;
}

// A failed request gives an empty text, in which sample() finds nothing. Tests that poll with
// eventually() therefore just try again.
std::string metrics_of(const service& svc) {
    const auto res = svc.get("/metrics");
    if (!res || res->status != 200) return "";
    return res->body;
}

// The exposition as Prometheus' own checker sees it, lint included.
void expect_promtool_accepts(const service& svc, const std::string& state) {
    // A failed ASSERT below leaves only this function, and the test that called it goes on. The
    // trace names the state in each failure message.
    SCOPED_TRACE(state);
    const auto res = svc.get("/metrics");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const fs::path dir = scratch_folder("promtool");
    write_file(dir / "metrics.txt", res->body);
    // promtool reads the metrics from its standard input, so a shell is needed for the
    // redirection.
    process check({"/bin/sh", "-c", tool("promtool") + " check metrics < metrics.txt"}, dir);
    const auto status = check.wait_exit(30s);
    std::string said;
    for (const auto& line : check.out_lines()) said += line + "\n";
    for (const auto& line : check.err_lines()) said += line + "\n";
    EXPECT_EQ(status, 0) << said << res->body;
    // Lint remarks count as failures as well: whatever promtool prints on either stream fails
    // here, even with exit status 0.
    EXPECT_EQ(said, "") << res->body;
    fs::remove_all(dir);
}

nlohmann::json health_of(const service& svc) { return service::json(svc.get("/health")); }

// Must match the exposition character by character, label order included, because sample()
// compares text. For "pH" and "high" it gives qel_alarm_active{quantity="pH",kind="high"}.
std::string alarm_series(const std::string& quantity, const std::string& kind) {
    return "qel_alarm_active{quantity=\"" + quantity + "\",kind=\"" + kind + "\"}";
}

}  // namespace

// Walks one service through four states in order, and runs the checker in each, because the set of
// series changes: some are absent until there is something to tell. Later steps build on the
// earlier ones, such as the alarm limit that needs the open link and the scan.
TEST(lab_test, metrics_pass_promtool_never_connected_connected_scanning_and_unplugged) {
    simulator sim({"--baud", "9600", "--period-ms", "200"});
    service svc(props{{"baud_rate", "9600"}});

    expect_promtool_accepts(svc, "never connected");
    std::string text = metrics_of(svc);
    EXPECT_EQ(sample(text, "qel_link_open"), "0");
    // Absent is not the same as zero here: a pH of 0 would be a reading.
    EXPECT_EQ(sample(text, "qel_ph"), std::nullopt) << "no sample before the first record";
    EXPECT_EQ(sample(text, "qel_records_stored_total"), "0");
    // Every alarm's series is there from the start, so that an alert rule always finds it.
    for (const std::string quantity : {"pH", "Temperature", "Salinity", "Conductivity"}) {
        for (const std::string kind : {"low", "high"}) {
            EXPECT_EQ(sample(text, alarm_series(quantity, kind)), "0") << quantity << " " << kind;
        }
    }
    EXPECT_EQ(sample(text, alarm_series("sensor", "no_record")), "0");
    EXPECT_EQ(sample(text, alarm_series("sensor", "link_lost")), "0");

    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->status, 200);
    expect_promtool_accepts(svc, "connected");
    text = metrics_of(svc);
    // The count is exactly 1 because this test has sent one connect so far. Another connect above
    // would change it.
    EXPECT_EQ(sample(text, "qel_link_open"), "1");
    EXPECT_EQ(sample(text, R"(qel_http_requests_total{route="/v1.0/connectSerial",code="200"})"),
              "1");

    // The simulator's pH is 8.00 and up: above this limit from the first record.
    ASSERT_EQ(svc.post("/v1.1/setAlarmLimits?quantity=pH&high=7.5", nullptr)->status, 200);
    ASSERT_EQ(svc.get("/v1.0/startScan")->status, 200);
    // startScan answers before a record has to be there, so the first pH is waited for. The checks
    // below rely on it.
    ASSERT_TRUE(eventually([&] { return sample(metrics_of(svc), "qel_ph").has_value(); }, 10s));
    expect_promtool_accepts(svc, "scanning");
    text = metrics_of(svc);
    EXPECT_EQ(sample(text, alarm_series("pH", "high")), "1");
    EXPECT_EQ(sample(text, alarm_series("pH", "low")), "0");
    const auto latest = service::json_text(svc.get("/v1.0/getLatestData"));
    EXPECT_NE(text.find(R"(serial_number="12345",firmware="1.2.3")"), std::string::npos) << text;
    EXPECT_NE(sample(text, "qel_records_stored_total"), "0");
    EXPECT_NE(sample(text, "qel_port_read_bytes_total"), "0");
    EXPECT_EQ(sample(text, "qel_transducer_health_code"), "0");

    sim.command("unplug");
    // Only asks that the simulator ended in time; its exit status is not compared.
    ASSERT_TRUE(sim.proc().wait_exit(10s));
    // The service notices the lost port on its own time, so this polls. The alarm is looked at
    // only once the link is reported closed.
    ASSERT_TRUE(eventually([&] { return sample(metrics_of(svc), "qel_link_open") == "0"; }, 10s));
    expect_promtool_accepts(svc, "unplugged");
    EXPECT_EQ(sample(metrics_of(svc), alarm_series("sensor", "link_lost")), "1");
    // The latest record stays what it was.
    EXPECT_TRUE(sample(metrics_of(svc), "qel_ph").has_value());
}

// Shows that /health and /metrics do not wait for a connect in progress. The proof needs three
// steps in order: the connect has reached the sensor, the two pages answer, and the connect is
// still unfinished at that moment.
TEST(lab_test, health_and_metrics_answer_while_a_connect_holds_the_sensor) {
    // A chattering sensor keeps the connect's version exchange reading for seconds.
    simulator sim({"--baud", "9600", "--chatter"});
    service svc(props{{"baud_rate", "9600"}});
    // The post blocks until the connect ends, so it runs on a thread of its own. A future from
    // std::async waits in its destructor, and this one is declared after `sim` and `svc`, so a
    // test that returns early still finishes the request before either of them goes.
    auto pending = std::async(std::launch::async, [&] {
        return svc.client().Post("/v1.0/connectSerial", nlohmann::json{{"port", sim.port()}}.dump(),
                                 "application/json");
    });
    // Seeing the version command at the simulator proves that the connect is in the middle of its
    // exchange. Without this wait the pages could be asked before the connect had begun, and the
    // test would show nothing. The simulator reports the carriage return as a backslash and an r,
    // hence the double backslash.
    ASSERT_TRUE(eventually(
        [&] {
            const auto texts = sim.received_texts();
            return std::find(texts.begin(), texts.end(), "version\\r") != texts.end();
        },
        10s));
    for (const std::string path : {"/health", "/metrics"}) {
        SCOPED_TRACE(path);
        const auto res = svc.get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // A wait of zero only asks for the state: timeout means that the post has not returned
        // yet.
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout)
            << "answered only after the connect ended";
    }
    // With quiet on the line the version exchange can finish, and the held request must still
    // succeed.
    sim.command("chatter off");
    const auto connected = pending.get();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->status, 200);
}

TEST(lab_test, prometheus_scrapes_the_service_and_answers_its_ph) {
    simulator sim({"--baud", "9600"});
    service svc(props{{"baud_rate", "9600"}});
    ASSERT_EQ(svc.post("/v1.0/connectSerial", {{"port", sim.port()}})->status, 200);
    // A fixed number of sentences instead of a scan: after the third record the latest pH no
    // longer changes, so the value read here and the one scraped later can be compared.
    sim.command("sentences 3");
    ASSERT_TRUE(eventually([&] { return health_of(svc)["records"] == 3; }, 10s));
    const double ph = service::json_text(svc.get("/v1.0/getLatestData"))["pH"].get<double>();

    const fs::path dir = scratch_folder("prometheus");
    const int port = free_port();
    write_file(dir / "prometheus.yml",
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "scrape_configs:\n  - job_name: qel\n    static_configs:\n"
               "      - targets: ['127.0.0.1:" +
                   std::to_string(svc.port()) + "']\n");
    // The configuration and data paths are relative, so both resolve in the scratch folder, the
    // working directory of the process.
    process prometheus(
        {tool("prometheus"), "--config.file=prometheus.yml", "--storage.tsdb.path=data",
         "--log.level=warn", "--web.listen-address=127.0.0.1:" + std::to_string(port)},
        dir);
    qel::test_http::client api("127.0.0.1", port);
    api.set_read_timeout(5s);
    std::optional<double> seen;
    EXPECT_TRUE(eventually(
        [&] {
            const auto res = api.Get("/api/v1/query?query=qel_ph");
            // Until Prometheus listens there is no answer at all, which counts as "not yet", just
            // like an error status.
            if (!res || res->status != 200) return false;
            const auto result = nlohmann::json::parse(res->body)["data"]["result"];
            // The query succeeds with an empty result until the first scrape has been stored.
            if (result.empty()) return false;
            // Prometheus gives a sample as a pair of time and value, the value as a string, so
            // element 1 is converted.
            seen = std::stod(result[0]["value"][1].get<std::string>());
            return true;
        },
        30s));
    // The comparison is exact: the pH must come through the exposition and Prometheus unchanged.
    // If nothing was seen, the empty optional differs from `ph` and this fails as well.
    EXPECT_EQ(seen, ph);
    // Stopped before the folder goes, since its database is in there.
    prometheus.terminate();
    fs::remove_all(dir);
}

// Prometheus on another computer of the lab, as a monitoring server would be: HTTPS with the
// service's own certificate, and a token made for it on this computer. Without the token the
// same scrape is refused.
TEST(lab_test, prometheus_on_another_computer_scrapes_over_https_with_a_token) {
    if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const lab_network net;
    // Made for the address that Prometheus will use, so the network has to exist first.
    const test_certificate tls({net.service_address()});
    ASSERT_TRUE(tls.made);
    const service svc(props{{"tls_certificate", tls.cert.string()}, {"tls_key", tls.key.string()}});
    const std::string local = "https://127.0.0.1:" + std::to_string(svc.port());
    const auto made =
        https_request("POST", local + "/v1.1/addToken?name=prometheus&role=viewer", tls.cert);
    ASSERT_EQ(made.status, 200) << made.error << made.body;
    const std::string token = nlohmann::json::parse(made.body)["token"];

    const fs::path dir = scratch_folder("prometheus-tls");
    // The certificate is its own authority, so Prometheus is given the same file as ca_file. A
    // relative path there is taken from the configuration's folder.
    fs::copy_file(tls.cert, dir / "service.pem");
    const int port = free_port();
    // Both jobs share this block to the letter. Only the authorization differs, so a different
    // outcome can come only from the token.
    const std::string target =
        "    scheme: https\n    tls_config:\n      ca_file: service.pem\n"
        "    static_configs:\n      - targets: ['" +
        net.service_address() + ":" + std::to_string(svc.port()) + "']\n";
    write_file(dir / "prometheus.yml",
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "scrape_configs:\n  - job_name: signed\n    authorization:\n      credentials: '" +
                   token + "'\n" + target + "  - job_name: bare\n" + target);
    process prometheus(
        net.inside({tool("prometheus"), "--config.file=prometheus.yml", "--storage.tsdb.path=data",
                    "--log.level=warn", "--web.listen-address=127.0.0.1:" + std::to_string(port)}),
        dir);
    std::map<std::string, std::string> up;  // job => value
    std::string last;                       // Prometheus' last answer, told on failure
    EXPECT_TRUE(eventually(
        [&] {
            // For the same reason the query is made from within: a client on this side would not
            // find Prometheus. run() joins a fresh thread for each try and hands the response
            // back.
            const auto res = net.run([&] {
                qel::test_http::client api("127.0.0.1", port);
                api.set_read_timeout(5s);
                return api.Get("/api/v1/query?query=up");
            });
            last = res ? res->body : "no answer";
            if (!res || res->status != 200) return false;
            const auto answer = nlohmann::json::parse(res->body);
            // `up` is the series Prometheus itself writes for a target: 1 when the last scrape
            // worked, 0 when it did not. Later tries overwrite earlier values.
            for (const auto& r : answer["data"]["result"]) {
                up[r["metric"]["job"].get<std::string>()] = r["value"][1].get<std::string>();
            }
            // A job appears after its first scrape, so both must be there before their values mean
            // anything.
            return up.size() == 2;
        },
        30s))
        << last << [&] {
               // Evaluated only when the expectation fails, so the error lines are those at the
               // end of the wait.
               std::string said;
               for (const auto& line : prometheus.err_lines()) said += line + "\n";
               return said;
           }();
    EXPECT_EQ(up["signed"], "1");
    // The target is scraped but refused: the job is present with 0, not missing.
    EXPECT_EQ(up["bare"], "0");
    prometheus.terminate();
    fs::remove_all(dir);
}

namespace {

// Mosquitto on a free loopback port, its subscriptions kept across a restart.
class broker {
  public:
    // `prepare` writes what the configuration names into the broker's folder before it starts.
    explicit broker(const std::string& extra_config = "allow_anonymous true\n",
                    const std::function<void(const fs::path&)>& prepare = {})
        : port_(free_port()), dir_(scratch_folder("broker")) {
        // Comes before the start because Mosquitto reads files such as the password file as it
        // starts. `extra_config` is followed directly by further settings, so it must end with a
        // line break.
        if (prepare) prepare(dir_);
        // Started as root, Mosquitto would become another user that cannot write its folder.
        write_file(dir_ / "mosquitto.conf",
                   "listener " + std::to_string(port_) + " 127.0.0.1\n" + extra_config +
                       "persistence true\npersistence_location " + dir_.string() + "/\n" +
                       (geteuid() == 0 ? "user root\n" : ""));
        start();
    }
    // The process goes first, so that nothing writes to the folder while it is deleted. The error
    // code keeps a failed deletion from throwing out of the destructor.
    ~broker() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Also starts the broker again after stop(), on the same port and folder, so that clients find
    // it at the old address and the stored sessions are read back. Call stop() first: the new
    // process is made before process_ lets go of the old one, and both would want the port.
    void start() {
        process_ = std::make_unique<process>(
            std::vector<std::string>{tool("mosquitto"), "-c", "mosquitto.conf"}, dir_);
        // Returns only once the broker reports on its error output that it is running, so callers
        // can connect at once.
        if (!process_->wait_for_err([](const auto& l) { return l.find(" running") != l.npos; },
                                    10s)) {
            throw std::runtime_error("mosquitto did not start");
        }
    }
    void stop() { process_.reset(); }
    // Reads the console of the current process, so it must not be called between stop() and
    // start().
    bool saw(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        return console_shows(*process_, text, timeout);
    }

    int port() const { return port_; }
    std::string address() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    const fs::path& folder() const { return dir_; }

  private:
    int port_;
    fs::path dir_;
    std::unique_ptr<process> process_;
};

// A subscriber to everything under "lab/" at QoS 1, with a session the broker keeps for it: one
// per broker, so that a subscriber started again takes up the session of the one before.
class subscriber {
  public:
    // The id comes from the port, so a second subscriber to the same broker gets the same one, for
    // example "qel-test-18830" for port 18830. Together with `-c`, which asks for a lasting
    // session, and QoS 1, the broker keeps messages for this id while no subscriber is connected.
    explicit subscriber(broker& b) {
        const std::string id = "qel-test-" + std::to_string(b.port());
        process_ = std::make_unique<process>(
            std::vector<std::string>{tool("mosquitto_sub"), "-h", "127.0.0.1", "-p",
                                     std::to_string(b.port()), "-t", "lab/#", "-q", "1", "-v", "-c",
                                     "-i", id},
            b.folder());
        // The broker logs a new client with "as" and its id. Waiting for that keeps a test from
        // going on before the broker knows the subscriber.
        if (!b.saw("as " + id)) throw std::runtime_error("the subscriber did not connect");
    }

    // Payloads published under `leaf` ("reading", "status"), in the order they came, with their
    // topics.
    std::vector<std::pair<std::string, nlohmann::json>> messages(const std::string& leaf) const {
        std::vector<std::pair<std::string, nlohmann::json>> found;
        for (const auto& line : process_->out_lines()) {
            // `-v` prints the topic, a space and the payload. Only the first space divides them,
            // as the JSON may hold more: `lab/12345/reading {"pH": 8.0}` gives the topic and the
            // object.
            const auto space = line.find(' ');
            const std::string topic = line.substr(0, space);
            // The slash makes the leaf a whole topic level. A line without a space has no payload
            // and is passed over before the parser sees it.
            if (space == std::string::npos || !topic.ends_with("/" + leaf)) continue;
            found.emplace_back(topic, nlohmann::json::parse(line.substr(space + 1)));
        }
        return found;
    }
    // Counts messages, not distinct records: one sent twice counts twice. Tests therefore wait
    // with >= and leave the exact comparison to expect_readings_match_series.
    std::size_t readings() const { return messages("reading").size(); }

  private:
    std::unique_ptr<process> process_;
};

// These three keys replace what `extra` holds under the same names. The prefix has to be "lab",
// because the subscriber listens only below it.
props mqtt_props(const broker& b, props extra = {}) {
    extra["baud_rate"] = "9600";
    extra["mqtt_broker"] = b.address();
    extra["mqtt_topic_prefix"] = "lab";
    return extra;
}

// The readings published, each once in order, match the stored series record for record.
void expect_readings_match_series(const subscriber& sub, const service& svc, std::size_t expected) {
    // Records the broker took but could not acknowledge before it stopped are sent again (QoS 1
    // is "at least once"): every message waiting for its acknowledgement then, so a repeat may
    // come a few messages after its original. Each record's time and values tell it apart.
    std::vector<std::pair<std::string, nlohmann::json>> published;
    std::set<std::string> seen;
    for (auto& message : sub.messages("reading")) {
        // insert() tells whether the text is new, so the first copy is kept in its place and
        // repeats are dropped. The dump of a parsed object has its keys in sorted order, so equal
        // contents give equal texts.
        if (seen.insert(message.second.dump()).second) published.push_back(std::move(message));
    }
    const auto chart = service::json_text(svc.get("/v1.0/getChartData"));
    ASSERT_EQ(chart["pH"].size(), expected);
    // Both sizes are asserted before the loop, so that no index runs past the end of either list.
    ASSERT_EQ(published.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
        SCOPED_TRACE(i);
        const auto& [topic, reading] = published[i];
        EXPECT_EQ(topic, "lab/12345/reading");
        EXPECT_EQ(reading["pH"], chart["pH"][i]);
        EXPECT_EQ(reading["Temperature"], chart["Temperature"][i]);
        EXPECT_EQ(reading["Salinity"], chart["Salinity"][i]);
        EXPECT_EQ(reading["Conductivity"], chart["Conductivity"][i]);
        std::string time = reading["time"].get<std::string>();
        // The shortest accepted form is YYYY-MM-DDTHH:MM:SS+HH:MM, 10 + 1 + 8 + 6 = 25 characters.
        // A time without its offset has 19 and stops the check here.
        ASSERT_GE(time.size(), 25u) << "with its offset";
        // Position 10 is the T between date and time. The chart writes a space there and is
        // compared up to the seconds, the first 19 characters.
        time[10] = ' ';
        EXPECT_EQ(time.substr(0, 19), chart["TimeAxis"][i]);
        EXPECT_EQ(reading["Transducer Health Code"], "0");
        EXPECT_EQ(reading["Transducer Health"], "Good");
        EXPECT_EQ(reading["units"]["temperature"], "°C");
    }
}

// A failed ASSERT only leaves this helper, so tests call it within ASSERT_NO_FATAL_FAILURE to stop
// there too.
void connect_sensor(const service& svc, const simulator& sim) {
    const auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
}

}  // namespace

TEST(lab_test, mqtt_publishes_every_record_once_in_order_with_a_retained_status) {
    broker b;
    // Connected before the service exists, so that its very first message is seen as well.
    subscriber sub(b);
    simulator sim({"--baud", "9600"});
    service svc(mqtt_props(b));
    ASSERT_NO_FATAL_FAILURE(connect_sensor(svc, sim));
    sim.command("sentences 20");
    ASSERT_TRUE(eventually([&] { return sub.readings() >= 20; }, 15s)) << sub.readings();
    // Waits for the service's own count too, so that the exact number below is checked when both
    // sides say they are done.
    ASSERT_TRUE(eventually(
        [&] { return sample(metrics_of(svc), "qel_mqtt_published_records_total") == "20"; }, 5s));
    EXPECT_EQ(sub.readings(), 20u) << "each record once";
    expect_readings_match_series(sub, svc, 20);

    // The last message counts, as the service may have published its status more than once on the
    // way.
    const auto statuses = sub.messages("status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().first, "lab/12345/status");
    // It names the current run and its metadata (none set).
    EXPECT_EQ(statuses.back().second,
              (nlohmann::json{{"status", "online"},
                              {"port", sim.port()},
                              {"baud_rate", 9600},
                              {"run", {{"id", 1}, {"info", nlohmann::json::object()}}}}));
    EXPECT_EQ(health_of(svc)["mqtt"]["state"], "connected");

    // Its Last Will: gone without a goodbye, the service is marked offline by the broker.
    svc.proc().kill_now();
    // This message is published by the broker, not by the service, which no longer runs. How soon
    // it comes depends on when the broker notices the loss, hence the long limit.
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = sub.messages("status");
            return now.back().second["status"] == "offline";
        },
        60s));
}

TEST(lab_test, mqtt_retains_the_active_alarms_after_each_change) {
    broker b;
    subscriber sub(b);
    simulator sim({"--baud", "9600"});
    service svc(mqtt_props(b));
    ASSERT_NO_FATAL_FAILURE(connect_sensor(svc, sim));
    // The newest list published, or nothing when there is none yet or it came under another
    // sensor's topic. It reads the subscriber's output anew at each call, so it can be polled.
    auto latest_alarms = [&]() -> std::optional<nlohmann::json> {
        const auto all = sub.messages("alarms");
        if (all.empty() || all.back().first != "lab/12345/alarms") return std::nullopt;
        return all.back().second;
    };
    // The calls below dereference latest_alarms() without asking, which holds because a first list
    // has been seen here.
    ASSERT_TRUE(eventually([&] { return latest_alarms().has_value(); }, 15s))
        << "published on connect";
    EXPECT_EQ((*latest_alarms())["alarms"], nlohmann::json::array());

    ASSERT_EQ(svc.post("/v1.1/setAlarmLimits?quantity=pH&high=7.5", nullptr)->status, 200);
    // A single record is enough to raise the alarm, and no later one can change the value that is
    // compared below with the latest data.
    sim.command("sentences 1");
    ASSERT_TRUE(eventually([&] { return (*latest_alarms())["alarms"].size() == 1; }, 15s));
    const auto raised = (*latest_alarms())["alarms"][0];
    EXPECT_EQ(raised["quantity"], "pH");
    EXPECT_EQ(raised["kind"], "high");
    EXPECT_EQ(raised["limit"], 7.5);
    EXPECT_EQ(raised["value"], service::json_text(svc.get("/v1.0/getLatestData"))["pH"]);
    EXPECT_TRUE((*latest_alarms())["time"].is_string());

    // A subscriber that comes later is handed the retained list at once.
    process late({tool("mosquitto_sub"), "-h", "127.0.0.1", "-p", std::to_string(b.port()), "-t",
                  "lab/12345/alarms", "-C", "1", "-W", "10"},
                 b.folder());
    ASSERT_EQ(late.wait_exit(15s), 0);
    ASSERT_EQ(late.out_lines().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(late.out_lines()[0])["alarms"][0]["text"], raised["text"]);

    // Removing the limit clears the alarm at once.
    ASSERT_EQ(svc.post("/v1.1/setAlarmLimits?quantity=pH", nullptr)->status, 200);
    ASSERT_TRUE(eventually([&] { return (*latest_alarms())["alarms"].empty(); }, 15s));
}

TEST(lab_test, mqtt_broker_stopped_during_a_stream_and_started_again_loses_nothing) {
    broker b;
    subscriber sub(b);
    simulator sim({"--baud", "9600"});
    service svc(mqtt_props(b));
    ASSERT_NO_FATAL_FAILURE(connect_sensor(svc, sim));
    sim.command("sentences 5");
    // The first five must have arrived before the broker stops, so that exactly the next five fall
    // into the gap.
    ASSERT_TRUE(eventually([&] { return sub.readings() >= 5; }, 15s));
    b.stop();
    sim.command("sentences 5");
    // Records are stored whether or not the broker is there. The wait makes sure that all ten
    // exist before it comes back.
    ASSERT_TRUE(eventually([&] { return health_of(svc)["records"] == 10; }, 10s));
    EXPECT_EQ(health_of(svc)["mqtt"]["state"], "connecting");
    // The subscriber is still the same process: mosquitto_sub connects again by itself and takes
    // up its session.
    b.start();
    ASSERT_TRUE(eventually([&] { return sub.readings() >= 10; }, 20s)) << sub.readings();
    expect_readings_match_series(sub, svc, 10);
}

TEST(lab_test, mqtt_broker_absent_at_start_gets_the_records_once_it_is_there) {
    broker b;
    { subscriber sub(b); }  // its session stays with the broker
    b.stop();
    simulator sim({"--baud", "9600"});
    service svc(mqtt_props(b));
    // The service must say so and keep running: the steps below use the same process.
    EXPECT_TRUE(console_shows(svc.proc(), "MQTT: cannot reach the broker " + b.address()));
    ASSERT_NO_FATAL_FAILURE(connect_sensor(svc, sim));
    sim.command("sentences 5");
    ASSERT_TRUE(eventually([&] { return health_of(svc)["records"] == 5; }, 10s));
    // All five wait, since the service has not reached a broker yet.
    EXPECT_EQ(health_of(svc)["mqtt"]["queued"], 5);
    b.start();
    // Has the same id as the first one, so whatever the service delivered before it connected is
    // handed over now.
    subscriber sub(b);
    ASSERT_TRUE(eventually([&] { return sub.readings() >= 5; }, 20s)) << sub.readings();
    expect_readings_match_series(sub, svc, 5);
}

TEST(lab_test, mqtt_with_wrong_credentials_says_so_and_the_service_serves_on) {
    broker b("allow_anonymous false\npassword_file passwords\n", [](const fs::path& dir) {
        process make_password({tool("mosquitto_passwd"), "-b", "-c", "passwords", "lab", "secret"},
                              dir);
        // Waits for the end of the tool, as the broker starts right after this and needs the
        // finished file. A failed ASSERT leaves only the lambda.
        ASSERT_EQ(make_password.wait_exit(10s), 0);
    });
    // The user exists and just the password differs, so it is the login that is refused and not
    // the connection.
    service svc(mqtt_props(b, {{"mqtt_username", "lab"}, {"mqtt_password", "not-the-secret"}}));
    EXPECT_TRUE(console_shows(svc.proc(), "check mqtt_username and mqtt_password", 10s));
    EXPECT_FALSE(console_has(svc.proc(), "not-the-secret")) << "the password is never shown";
    const auto health = health_of(svc);
    // A refused login is not final: the service goes on trying, with the reason in `error`.
    EXPECT_EQ(health["mqtt"]["state"], "connecting");
    EXPECT_TRUE(health["mqtt"]["error"].is_string());
    EXPECT_EQ(svc.get("/v1.0/getLatestData")->status, 200);
}

TEST(lab_test, mqtt_settings_refused_at_start_leave_mqtt_off_and_the_service_serving) {
    // One case for each kind of refusal: a scheme that is not MQTT, a host under .invalid, which
    // is reserved never to resolve, and the two wildcards, which MQTT allows in subscriptions but
    // not in the topic of a message.
    const struct {
        props settings;
        std::string console;
    } cases[] = {
        {{{"mqtt_broker", "http://127.0.0.1:1883"}}, "MQTT is off: mqtt_broker"},
        {{{"mqtt_broker", "mqtt://no-such-host.invalid"}}, "MQTT is off: mqtt_broker"},
        {{{"mqtt_broker", "mqtt://127.0.0.1"}, {"mqtt_topic_prefix", "lab/+"}},
         "MQTT is off: mqtt_topic_prefix"},
        {{{"mqtt_broker", "mqtt://127.0.0.1"}, {"mqtt_topic_prefix", "lab/#"}},
         "MQTT is off: mqtt_topic_prefix"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.console + " " + k.settings.begin()->second);
        service svc(k.settings);
        EXPECT_TRUE(console_shows(svc.proc(), k.console));
        const auto health = health_of(svc);
        // Null means that MQTT is off, unlike "connecting" for a broker that is only out of reach.
        // The metric is likewise absent instead of 0.
        EXPECT_TRUE(health["mqtt"].is_null());
        EXPECT_EQ(sample(metrics_of(svc), "qel_mqtt_connected"), std::nullopt);
    }
}

// The publisher's place is in the history file: records stored while the broker was away are
// sent after the service was killed and started again, in order, none lost.
TEST(lab_test, mqtt_goes_on_from_the_history_file_after_a_restart) {
    broker b;
    subscriber sub(b);
    simulator sim({"--baud", "9600"});
    // Held by pointer and not released after the kill, because the second service takes over its
    // folder.
    auto first = std::make_unique<service>(mqtt_props(b));
    ASSERT_NO_FATAL_FAILURE(connect_sensor(*first, sim));
    sim.command("sentences 5");
    ASSERT_TRUE(eventually([&] { return sub.readings() >= 5; }, 15s));
    b.stop();
    sim.command("sentences 5");
    // The first five are acknowledged and the next five wait. This split is what the restarted
    // service has to know again.
    ASSERT_TRUE(eventually([&] { return health_of(*first)["mqtt"]["queued"] == 5; }, 10s));
    // Killed once the history file holds them (it is written every 250 ms).
    std::this_thread::sleep_for(1s);
    // Killed without a chance to write anything on the way out, so only what the history file
    // already holds can survive.
    first->proc().kill_now();
    service again(first->folder());
    // No sensor is connected to this service, so the ten records come from the file. Five queued,
    // not ten, shows that the place of the publisher was read back as well.
    EXPECT_EQ(health_of(again)["records"], 10);
    EXPECT_EQ(health_of(again)["mqtt"]["queued"], 5);
    b.start();
    ASSERT_TRUE(eventually([&] { return sub.readings() >= 10; }, 20s)) << sub.readings();
    // Compares the ten readings with the chart of the restarted service, so the records sent
    // before the kill must match what it read back.
    expect_readings_match_series(sub, again, 10);
}
