// Who may do what from another computer of the lab: the real service, the simulated sensor and a
// lab computer in a network namespace of its own. Without credentials nothing but the sign-in and
// the description answers; tokens and sessions carry their roles; the shield keeps other sites'
// pages out; fair shares bound what one remote client may add; the settings open the service to a
// network, to everyone, or to this computer only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "harness.hpp"
#include "lab_network.hpp"

using namespace qel::testing;
using qel::test_http::headers;
using qel::test_http::result;
namespace fs = std::filesystem;

namespace {

constexpr const char* sign_in_first =
    "sign in first: POST /v1.1/login with {\"name\", \"password\"}, or send Authorization: "
    "Bearer <token>; an admin makes accounts and tokens";
constexpr const char* send_the_page_header =
    "send X-QEL-Request: 1 (the page does) or a bearer token";
const headers page_header{{"X-QEL-Request", "1"}};

int status_of(const result& res) { return res ? res->status : 0; }

std::string error_of(const result& res) {
    if (!res) return "(no reply)";
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    return body.is_object() && body.contains("error") && body["error"].is_string()
               ? body["error"].get<std::string>()
               : "(not an error object: " + res->body.substr(0, 200) + ")";
}

headers with(headers a, const headers& b) {
    a.insert(b.begin(), b.end());
    return a;
}

headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// What the lab computer sends; each request on a connection of its own.
class lab_client {
  public:
    lab_client(const lab_network& net, int port) : net_(net), port_(port) {}

    result send(const std::string& method, const std::string& target, const headers& extra = {},
                const std::string& body = "") const {
        return net_.run([&] {
            qel::test_http::client c(net_.service_address(), port_);
            c.set_read_timeout(20s);
            return c.send(method, target, extra, body);
        });
    }
    // The origin a page of the service itself has, as the lab computer's browser names it.
    std::string origin() const {
        return "http://" + net_.service_address() + ":" + std::to_string(port_);
    }
    int port() const { return port_; }

  private:
    const lab_network& net_;
    int port_;
};

result local_send(const service& svc, const std::string& method, const std::string& target,
                  const headers& extra = {}, const std::string& body = "") {
    return svc.client().send(method, target, extra, body);
}

std::string make_token(const service& svc, const std::string& name, const std::string& role) {
    const auto res = local_send(svc, "POST", "/v1.1/addToken?name=" + name + "&role=" + role);
    if (status_of(res) != 200) throw std::runtime_error("no token: " + error_of(res));
    return service::json(res)["token"];
}

void make_account(const service& svc, const std::string& name, const std::string& password,
                  const std::string& role) {
    const auto res =
        local_send(svc, "POST", "/v1.1/addAccount", {},
                   nlohmann::json{{"name", name}, {"password", password}, {"role", role}}.dump());
    if (status_of(res) != 200) throw std::runtime_error("no account: " + error_of(res));
}

// The current run's events as [kind, account, text]; the account is "" for the sensor's and the
// service's own.
nlohmann::json events(const service& svc) {
    nlohmann::json out = nlohmann::json::array();
    const auto page = service::json(svc.get("/v1.1/getEvents"));
    for (const auto& e : page["events"]) {
        out.push_back({e["kind"], e.value("account", ""), e["text"]});
    }
    return out;
}

nlohmann::json events_of_kind(const service& svc, const std::string& kind) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : events(svc)) {
        if (e[0] == kind) out.push_back(e);
    }
    return out;
}

props with_rate(props p) {
    p["baud_rate"] = "9600";
    return p;
}

// The service with `settings`, connected from this computer to the simulated sensor.
struct instrument {
    simulator sim{{"--baud", "9600"}};
    service svc;
    std::size_t heard_at_connect = 0;

    explicit instrument(props settings = {}) : svc(with_rate(std::move(settings))) {
        const auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
        if (!res || res->body != "1" || !sim.wait_received(2, 5s)) {
            throw std::runtime_error("the service did not connect to the simulator");
        }
        heard_at_connect = sim.received().size();
    }

    // What the sensor heard since the connect, once it heard `count` lines or waited long enough
    // for them. A refused request's command would have been written before its reply, so a later
    // accepted command shows by its place whether anything came before it.
    std::vector<std::string> heard(std::size_t count) const {
        sim.wait_received(heard_at_connect + count, 5s);
        const auto all = sim.received_texts();
        return {all.begin() + static_cast<std::ptrdiff_t>(heard_at_connect), all.end()};
    }
};

const std::vector<std::string> one_abrade{"abrade\\r"};

// A state change from the lab computer with its credentials `auth`, and what the shield answers.
struct shield_case {
    std::string what;  // the note's text when it passes
    std::string method;
    std::string target;  // empty: addNote with `what`
    std::function<headers(const lab_client&)> extra;
    int status;
    std::string error;   // for refusals
    std::string body{};  // none but for the form
};

std::vector<shield_case> shield_cases() {
    auto fixed = [](headers h) { return [h](const lab_client&) { return h; }; };
    auto origin = [](std::string scheme, int port_offset) {
        return [scheme, port_offset](const lab_client& c) {
            std::string o = c.origin();
            o = scheme + o.substr(o.find("://"));
            if (port_offset) {
                o = o.substr(0, o.rfind(':') + 1) + std::to_string(c.port() + port_offset);
            }
            return headers{{"Origin", o}};
        };
    };
    const std::string other_origins = "requests from other origins are refused";
    const std::string cross_site = "cross-site requests are refused";
    return {
        {"own-origin", "POST", "", origin("http", 0), 200, ""},
        {"same-origin-fetch", "POST", "", fixed({{"Sec-Fetch-Site", "same-origin"}}), 200, ""},
        {"page-header", "POST", "", fixed(page_header), 200, ""},
        {"bare", "POST", "", fixed({}), 403, send_the_page_header},
        // What a form on another site can send without asking the browser first.
        {"form", "POST", "", fixed({{"Content-Type", "text/plain"}}), 403, send_the_page_header,
         "text=form"},
        {"bare-command", "GET", "/v1.1/abradeSensor", fixed({}), 403, send_the_page_header},
        {"other-host", "POST", "", fixed({{"Origin", "http://lab-intruder.example"}}), 403,
         other_origins},
        {"other-port", "POST", "", origin("http", 1), 403, other_origins},
        {"other-scheme", "POST", "", origin("https", 0), 403, other_origins},
        {"opaque-origin", "POST", "", fixed({{"Origin", "null"}}), 403, other_origins},
        // The page's header does not make up for a browser saying another site asked.
        {"cross-site", "POST", "", fixed(with(page_header, {{"Sec-Fetch-Site", "cross-site"}})),
         403, cross_site},
        {"same-site", "POST", "", fixed(with(page_header, {{"Sec-Fetch-Site", "same-site"}})), 403,
         cross_site},
        {"cross-site-read", "GET", "/v1.1/getEvents", fixed({{"Sec-Fetch-Site", "cross-site"}}),
         403, cross_site},
        {"upgrade", "POST", "",
         fixed(with(page_header, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}})), 403,
         "connection upgrades are refused"},
        // Last: the one command that passes, after every refused one.
        {"page-command", "GET", "/v1.1/abradeSensor", fixed(page_header), 200, ""},
    };
}

// Runs the shield's cases from the lab computer with `auth`; the notes that passed are the
// events' notes, by `account`, and the sensor heard the one command that passed.
void expect_shield(const instrument& lab, const lab_client& client, const headers& auth,
                   const std::string& account) {
    nlohmann::json passed = nlohmann::json::array();
    for (const auto& c : shield_cases()) {
        SCOPED_TRACE(c.what);
        const std::string target = c.target.empty() ? "/v1.1/addNote?text=" + c.what : c.target;
        const auto res = client.send(c.method, target, with(auth, c.extra(client)), c.body);
        ASSERT_EQ(status_of(res), c.status) << error_of(res);
        if (c.status != 200) {
            EXPECT_EQ(error_of(res), c.error);
        } else if (c.target.empty()) {
            passed.push_back({"note", account, c.what});
        }
    }
    EXPECT_EQ(events_of_kind(lab.svc, "note"), passed);
    EXPECT_EQ(lab.heard(1), one_abrade);
}

}  // namespace

TEST(remote_access_test,
     without_credentials_only_the_open_routes_answer_and_the_sensor_hears_nothing) {
    if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const instrument lab;
    const lab_network net;
    const lab_client client(net, lab.svc.port());

    // Every route the description names, as it names them, and the alias of the latest version.
    const auto description = service::json(lab.svc.get("/openapi.json"));
    std::vector<std::pair<std::string, std::string>> routes;
    std::set<std::string> open;
    for (const auto& [path, operations] : description["paths"].items()) {
        for (const auto& [method, operation] : operations.items()) {
            if (operation["x-qel-role"] == "anyone") {
                open.insert(path);
                EXPECT_EQ(operation["security"], nlohmann::json::array()) << path;
                continue;
            }
            EXPECT_TRUE(path.starts_with("/v1.0/") || path.starts_with("/v1.1/") ||
                        path == "/health" || path == "/metrics")
                << path;
            EXPECT_FALSE(operation["security"].empty()) << path;
            std::string upper = method;
            for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
            routes.emplace_back(upper, path);
        }
    }
    EXPECT_EQ(open, (std::set<std::string>{"/openapi.json", "/v1.1/getAccess", "/v1.1/login",
                                           "/v1.1/logout"}));
    ASSERT_GT(routes.size(), 50U);
    routes.emplace_back("GET", "/latest/startScan");
    routes.emplace_back("POST", "/latest/setInterval?interval=5");

    // No credentials, a token nobody made, a session nobody began: all the same to the service.
    // Each request carries the page's header, so that only the missing credentials refuse it.
    const headers unknown_credentials[] = {
        {},
        bearer("qel_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
        {{"Authorization", "Basic YWRtaW46YWRtaW4="}},
        {{"Cookie", "qel_session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
    };
    for (const auto& credentials : unknown_credentials) {
        const auto replies = net.run([&] {
            std::vector<result> all;
            for (const auto& [method, path] : routes) {
                qel::test_http::client c(net.service_address(), lab.svc.port());
                c.set_read_timeout(20s);
                all.push_back(c.send(method, path, with(credentials, page_header),
                                     method == "POST" ? "{}" : ""));
            }
            return all;
        });
        for (std::size_t i = 0; i < routes.size(); ++i) {
            SCOPED_TRACE(routes[i].first + " " + routes[i].second + " with " +
                         (credentials.empty() ? "nothing" : credentials.begin()->second));
            ASSERT_EQ(status_of(replies[i]), 401) << error_of(replies[i]);
            EXPECT_EQ(service::json(replies[i]), nlohmann::json({{"error", sign_in_first}}));
            EXPECT_EQ(replies[i]->get_header_value("WWW-Authenticate"),
                      "Bearer realm=\"qel-sensors\"");
        }
    }

    // The open ones tell who the client is, and the description carries the ways to sign in.
    const auto access = client.send("GET", "/v1.1/getAccess");
    ASSERT_EQ(status_of(access), 200);
    EXPECT_EQ(service::json(access), nlohmann::json({{"account", nullptr},
                                                     {"role", "anyone"},
                                                     {"local", false},
                                                     {"remote_access", "signed-in"},
                                                     {"secure", false},
                                                     {"sign_in", false}}));
    const auto schemes = description["components"]["securitySchemes"];
    EXPECT_EQ(schemes["bearer"]["scheme"], "bearer");
    EXPECT_EQ(schemes["session"]["name"], "qel_session");

    // Nothing reached the sensor; this computer still commands it as before.
    ASSERT_EQ(lab.svc.get("/v1.1/abradeSensor")->status, 200);
    EXPECT_EQ(lab.heard(1), one_abrade);
}

TEST(remote_access_test, tokens_carry_their_roles_and_every_change_names_who_asked) {
    if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const instrument lab;
    const lab_network net;
    const lab_client client(net, lab.svc.port());
    const std::map<std::string, headers> as{
        {"viewer", bearer(make_token(lab.svc, "wallboard", "viewer"))},
        {"operator", bearer(make_token(lab.svc, "bench", "operator"))},
        {"admin", bearer(make_token(lab.svc, "chief", "admin"))},
    };
    const std::string viewer_refused = "'wallboard' is a viewer; this needs operator";
    const std::string operator_refused = "'bench' is an operator; this needs admin";
    const struct {
        std::string who;
        std::string method;
        std::string target;
        int status;
        std::string error;
    } cases[] = {
        {"viewer", "GET", "/v1.1/getEvents", 200, ""},
        {"viewer", "GET", "/v1.0/getLatestData", 200, ""},
        {"viewer", "GET", "/v1.1/getRuns", 200, ""},
        {"viewer", "GET", "/health", 200, ""},
        {"viewer", "GET", "/metrics", 200, ""},
        {"viewer", "GET", "/v1.1/getRunCsv?id=1", 200, ""},
        {"viewer", "GET", "/v1.0/startScan", 403, viewer_refused},
        {"viewer", "GET", "/v1.1/abradeSensor", 403, viewer_refused},
        {"viewer", "GET", "/v1.1/askVersion", 403, viewer_refused},
        {"viewer", "POST", "/v1.1/setInterval?interval=5", 403, viewer_refused},
        {"viewer", "POST", "/v1.1/addNote?text=from-the-wall", 403, viewer_refused},
        {"viewer", "POST", "/v1.1/newRun", 403, viewer_refused},
        {"viewer", "POST", "/v1.1/setAlarmLimits?quantity=pH&low=7", 403, viewer_refused},
        {"operator", "GET", "/v1.1/getTokens", 403, operator_refused},
        {"operator", "POST", "/v1.1/addToken?name=mine&role=admin", 403, operator_refused},
        {"operator", "POST", "/v1.1/deleteRun?id=1", 403, operator_refused},
        {"operator", "POST", "/v1.1/addNote?text=from-the-bench", 200, ""},
        {"operator", "POST", "/v1.1/setAlarmLimits?quantity=pH&low=7", 200, ""},
        // The one command that reaches the sensor, after all that must not.
        {"operator", "GET", "/v1.1/abradeSensor", 200, ""},
        {"admin", "GET", "/v1.1/getTokens", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who + " " + c.method + " " + c.target);
        const auto res = client.send(c.method, c.target, as.at(c.who));
        ASSERT_EQ(status_of(res), c.status) << error_of(res);
        if (c.status != 200) {
            EXPECT_EQ(service::json(res), nlohmann::json({{"error", c.error}}));
        }
    }
    EXPECT_EQ(lab.heard(1), one_abrade);
    using row = std::vector<std::string>;
    EXPECT_EQ(events(lab.svc),
              nlohmann::json(std::vector<row>{
                  {"connect", "local", "Connected to " + lab.sim.port() + " at 9600 baud"},
                  {"access", "local", "Token 1 'wallboard' made (viewer)"},
                  {"access", "local", "Token 2 'bench' made (operator)"},
                  {"access", "local", "Token 3 'chief' made (admin)"},
                  {"note", "bench", "from-the-bench"},
                  {"alarm", "bench", "Alarm limits of pH: low 7"},
                  {"abrade", "bench", "Abrade sent"},
              }));

    // The admin begins a run and deletes the one that is over; this computer's note is "local".
    const auto run = client.send("POST", "/v1.1/newRun", as.at("admin"));
    ASSERT_EQ(status_of(run), 200) << error_of(run);
    EXPECT_EQ(service::json(run)["id"], 2);
    ASSERT_EQ(status_of(local_send(lab.svc, "POST", "/v1.1/addNote?text=from-here")), 200);
    const auto deleted = client.send("POST", "/v1.1/deleteRun?id=1", as.at("admin"));
    ASSERT_EQ(status_of(deleted), 200) << error_of(deleted);
    EXPECT_EQ(service::json(lab.svc.get("/v1.1/getRuns")).size(), 1U);
    EXPECT_EQ(events(lab.svc), nlohmann::json(std::vector<row>{
                                   {"run", "chief", "Run 2 started"},
                                   {"note", "local", "from-here"},
                                   {"run", "chief", "Run 1 deleted"},
                               }));

    // Signing in needs HTTPS unless the settings allow plain HTTP: the password never crosses
    // the lab's network in the clear.
    make_account(lab.svc, "alice", "correct horse battery", "operator");
    const auto login = client.send("POST", "/v1.1/login", page_header,
                                   R"({"name": "alice", "password": "correct horse battery"})");
    ASSERT_EQ(status_of(login), 403);
    EXPECT_EQ(error_of(login),
              "signing in over plain HTTP is refused: use https:// (tls_certificate and tls_key), "
              "or set allow_plain_login=true");
    EXPECT_FALSE(login->has_header("Set-Cookie"));
}

TEST(remote_access_test, a_session_signs_in_passes_the_shield_only_as_the_page_and_signs_out) {
    if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const instrument lab(props{{"allow_plain_login", "true"}});
    const lab_network net;
    const lab_client client(net, lab.svc.port());
    const std::string password = "correct horse battery";
    make_account(lab.svc, "alice", password, "operator");
    const std::string sign_in = nlohmann::json{{"name", "alice"}, {"password", password}}.dump();

    const auto login = client.send("POST", "/v1.1/login", page_header, sign_in);
    ASSERT_EQ(status_of(login), 200) << error_of(login);
    EXPECT_EQ(service::json(login), nlohmann::json({{"account", "alice"}, {"role", "operator"}}));
    const std::string set_cookie = login->get_header_value("Set-Cookie");
    ASSERT_TRUE(set_cookie.starts_with("qel_session=")) << set_cookie;
    for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
        EXPECT_NE(set_cookie.find(attribute), std::string::npos) << attribute << ": " << set_cookie;
    }
    EXPECT_EQ(set_cookie.find("Secure"), std::string::npos) << set_cookie;
    const headers cookie{{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
    EXPECT_EQ(service::json(client.send("GET", "/v1.1/getAccess", cookie))["account"], "alice");

    expect_shield(lab, client, cookie, "alice");

    // Signed out, the cookie is worth nothing.
    const auto logout = client.send("POST", "/v1.1/logout", with(cookie, page_header));
    ASSERT_EQ(status_of(logout), 200) << error_of(logout);
    EXPECT_NE(logout->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
    const auto after = client.send("POST", "/v1.1/addNote?text=after", with(cookie, page_header));
    EXPECT_EQ(status_of(after), 401) << error_of(after);
    EXPECT_EQ(service::json(client.send("GET", "/v1.1/getAccess", cookie))["account"], nullptr);

    // Guessing: five wrong passwords a minute from one address, then not even the right one.
    const std::string wrong =
        nlohmann::json{{"name", "alice"}, {"password", "wrong horse battery"}}.dump();
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        const auto res = client.send("POST", "/v1.1/login", page_header, wrong);
        ASSERT_EQ(status_of(res), 401);
        EXPECT_EQ(error_of(res), "wrong name or password");
    }
    for (const auto& body : {wrong, sign_in}) {
        const auto res = client.send("POST", "/v1.1/login", page_header, body);
        ASSERT_EQ(status_of(res), 429) << error_of(res);
        const int wait = std::atoi(res->get_header_value("Retry-After").c_str());
        EXPECT_GE(wait, 1);
        EXPECT_LE(wait, 60);
        EXPECT_FALSE(res->has_header("Set-Cookie"));
    }
    // This computer is no guesser.
    EXPECT_EQ(status_of(local_send(lab.svc, "POST", "/v1.1/login", {}, sign_in)), 200);
}

TEST(remote_access_test,
     fair_shares_bound_one_remote_clients_notes_and_runs_but_not_this_computers) {
    if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const service svc;
    const lab_network net;
    const auto bench = bearer(make_token(svc, "bench", "operator"));
    const struct {
        std::string target;
        int share;
    } cases[] = {{"/v1.1/addNote?text=n", 30}, {"/v1.1/newRun", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto replies = net.run([&] {
            std::vector<result> all;
            for (int i = 0; i <= c.share; ++i) {
                qel::test_http::client one(net.service_address(), svc.port());
                all.push_back(one.send("POST", c.target, bench, ""));
            }
            return all;
        });
        for (int i = 0; i < c.share; ++i) ASSERT_EQ(status_of(replies[i]), 200) << i;
        const auto& over = replies.back();
        ASSERT_EQ(status_of(over), 429) << error_of(over);
        EXPECT_TRUE(service::json(over).contains("error")) << over->body;
        const int wait = std::atoi(over->get_header_value("Retry-After").c_str());
        EXPECT_GE(wait, 1);
        EXPECT_LE(wait, 60);
        // This computer's share is whole.
        for (int i = 0; i < c.share + 10; ++i) {
            ASSERT_EQ(status_of(local_send(svc, "POST", c.target)), 200) << i;
        }
    }
}

TEST(remote_access_test, the_settings_open_the_service_to_a_network_or_to_everyone_or_to_none) {
    if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const lab_network net;
    const std::string subnet =
        net.service_address().substr(0, net.service_address().rfind('.')) + ".0/24";
    {
        SCOPED_TRACE("local_networks");
        const instrument lab(props{{"local_networks", "192.168.250.0/24, " + subnet}});
        const lab_client client(net, lab.svc.port());
        const auto access = service::json(client.send("GET", "/v1.1/getAccess"));
        EXPECT_EQ(access["account"], net.client_address());
        EXPECT_EQ(access["role"], "admin");
        // A browser there could still be used by another site's page: the shield holds.
        expect_shield(lab, client, {}, net.client_address());
        ASSERT_EQ(status_of(client.send("POST", "/v1.1/newRun", page_header)), 200);
        EXPECT_EQ(events(lab.svc),
                  nlohmann::json::array({{"run", net.client_address(), "Run 2 started"}}));
    }
    {
        SCOPED_TRACE("remote_access=open");
        const instrument lab(props{{"remote_access", "open"}});
        const lab_client client(net, lab.svc.port());
        const auto access = service::json(client.send("GET", "/v1.1/getAccess"));
        EXPECT_EQ(access["account"], "local");
        EXPECT_EQ(access["remote_access"], "open");
        // As the first release had it: no credentials, no page header.
        ASSERT_EQ(status_of(client.send("POST", "/v1.1/addNote?text=open")), 200);
        ASSERT_EQ(status_of(client.send("GET", "/v1.1/abradeSensor")), 200);
        EXPECT_EQ(lab.heard(1), one_abrade);
        EXPECT_EQ(events_of_kind(lab.svc, "note"),
                  nlohmann::json::array({{"note", "local", "open"}}));
    }
    {
        SCOPED_TRACE("listen_address=127.0.0.1");
        const instrument lab(props{{"listen_address", "127.0.0.1"}, {"remote_access", "open"}});
        const lab_client client(net, lab.svc.port());
        EXPECT_FALSE(client.send("GET", "/openapi.json"));
        EXPECT_FALSE(client.send("GET", "/v1.1/abradeSensor"));
        ASSERT_EQ(status_of(lab.svc.get("/v1.1/abradeSensor")), 200);
        EXPECT_EQ(lab.heard(1), one_abrade);
    }
}

namespace {

// A terminal session of its own, as a login makes one: `script` runs `command` with a new
// pseudo-terminal as its controlling terminal, and the command's first line is that terminal's
// name.
class terminal_session {
  public:
    terminal_session(const std::string& command, const fs::path& cwd)
        : script_({"/usr/bin/script", "-qfec", "tty; exec " + command, "/dev/null"}, cwd) {
        if (!script_.wait_for_out([](const std::string&) { return true; }, 10s)) {
            throw std::runtime_error("the session printed no terminal");
        }
        name_ = script_.out_lines().front();
        while (!name_.empty() && (name_.back() == '\r' || name_.back() == ' ')) name_.pop_back();
    }
    ~terminal_session() {
        // The command first, so that it ends as it would at a stop, and `script` with it.
        std::ifstream children("/proc/" + std::to_string(script_.pid()) + "/task/" +
                               std::to_string(script_.pid()) + "/children");
        int child = 0;
        if (children >> child && child > 0) ::kill(child, SIGTERM);
        script_.wait_exit(5s);
    }
    terminal_session(const terminal_session&) = delete;
    terminal_session& operator=(const terminal_session&) = delete;
    const std::string& name() const { return name_; }

  private:
    process script_;
    std::string name_;
};

}  // namespace

TEST(remote_access_test, no_sessions_terminal_is_taken_for_a_sensor) {
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/script";
    // The service itself in a terminal session, as someone who started it by hand.
    const fs::path folder =
        fs::temp_directory_path() / ("qel-terminal-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::create_directory_symlink(fs::path(QEL_SOURCE_DIR) / "static", folder / "static");
    const int port = free_port();
    std::ofstream(folder / "qel.properties") << "listen_port=" << port << "\nbaud_rate=9600\n";
    simulator sim({"--baud", "9600"});
    {
        const terminal_session own(std::string(QEL_SERVICE_BINARY) + " -nobrowser", folder);
        const terminal_session login("sleep 600", "/");
        const qel::test_http::client svc("127.0.0.1", port);
        ASSERT_TRUE(eventually([&] { return static_cast<bool>(svc.Get("/openapi.json")); }, 15s));
        ASSERT_TRUE(own.name().starts_with("/dev/pts/")) << own.name();
        ASSERT_TRUE(login.name().starts_with("/dev/pts/")) << login.name();

        for (const char* route : {"/v1.0/connectSerial", "/v1.1/connectSerial"}) {
            for (const auto* session : {&own, &login}) {
                SCOPED_TRACE(std::string(route) + " " + session->name());
                const auto res = svc.Post(route, nlohmann::json{{"port", session->name()}}.dump(),
                                          "application/json");
                EXPECT_EQ(status_of(res), 500) << (res ? res->body : "");
                const std::string error = error_of(res);
                EXPECT_TRUE(error.starts_with(session->name() + " is ")) << error;
                EXPECT_NE(error.find(" terminal"), std::string::npos) << error;
                EXPECT_TRUE(error.ends_with(", not a sensor")) << error;
            }
        }
        // The session's terminal kept its line discipline: nothing made it raw.
        const int fd = ::open(login.name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(::tcgetattr(fd, &tio), 0);
        ::close(fd);
        EXPECT_TRUE(tio.c_lflag & ICANON);
        EXPECT_TRUE(tio.c_lflag & ECHO);

        // A sensor's port is still a port.
        const auto res = svc.Post("/v1.0/connectSerial",
                                  nlohmann::json{{"port", sim.port()}}.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "1");
    }
    fs::remove_all(folder);
}
