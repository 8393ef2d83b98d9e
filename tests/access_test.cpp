// Who may do what: address ranges, shares a minute, the account book and the gate that reads a
// request's credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "access/accounts.hpp"
#include "access/gate.hpp"
#include "access/networks.hpp"
#include "access/rate_limit.hpp"
#include "base/refusal.hpp"
#include "storage/sqlite.hpp"

using namespace qel;
using namespace qel::access;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The defaults describe a client on plain HTTP that sends no credentials, so each test names only
// what it changes. A cookie comes after the authorization, so a test that sends only a cookie
// passes std::nullopt before it.
client_facts facts(std::string_view peer, bool secure = false,
                   std::optional<std::string_view> authorization = std::nullopt,
                   std::optional<std::string_view> cookie = std::nullopt) {
    return {peer, secure, authorization, cookie};
}

// Runs f and hands back the kind of the refusal it throws, for comparison in an EXPECT_EQ. If
// nothing is thrown, ADD_FAILURE has already failed the test, and the value returned only lets it
// go on. An exception of another type is not caught here.
template <class F>
refusal_kind refused_as(F&& f) {
    try {
        f();
    } catch (const refusal& e) {
        return e.kind();
    }
    ADD_FAILURE() << "not refused";
    return refusal_kind::failed;
}

// Gives each test its own folder, so that the account book of one test is never opened by another.
class access_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qel-access-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder's name holds only the seed and the test's name, so a run that broke off may
        // have left the same folder behind. Old accounts in it would turn the first add_account
        // into a conflict.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Runs after the test's body has returned, when its local account books are destroyed, and
    // also after a failed ASSERT.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file() const { return dir_ / "qel-data.sqlite"; }

    fs::path dir_;
};

}  // namespace

TEST(access_networks, ranges_hold_what_they_say) {
    struct {
        const char* range;
        const char* address;
        bool inside;
    } cases[] = {
        {"10.1.0.0/16", "10.1.200.7", true},   {"10.1.0.0/16", "10.2.0.1", false},
        {"10.1.2.3/16", "10.1.9.9", true},     {"192.168.5.7", "192.168.5.7", true},
        {"192.168.5.7", "192.168.5.8", false}, {"0.0.0.0/0", "203.0.113.9", true},
        {"fd00::/8", "fd12::1", true},         {"fd00::/8", "fe80::1", false},
        {"10.0.0.0/8", "fd00::1", false},      {"10.0.0.0/8", "not an address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " " + c.address);
        const auto range = parse_range(c.range);
        ASSERT_TRUE(range);
        EXPECT_EQ(in_range(*range, c.address), c.inside);
    }
    std::vector<std::string> bad;
    // Of the five entries two are ranges, two go to bad as they were written, and the empty one
    // between the commas is passed over. Spaces around an entry do not matter.
    const auto ranges = parse_ranges(" 10.0.0.0/8, lab-net, 10.0.0.0/33,, 192.168.1.0/24 ", bad);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1].text, "192.168.1.0/24");
    EXPECT_THAT(bad, testing::ElementsAre("lab-net", "10.0.0.0/33"));
    for (const char* address : {"127.0.0.1", "127.8.9.10", "::1"})
        EXPECT_TRUE(is_loopback(address));
    for (const char* address : {"128.0.0.1", "::2", "10.0.0.1", ""}) {
        EXPECT_FALSE(is_loopback(address));
    }
}

TEST(access_rate_limit, shares_per_client_and_in_all_slide_with_the_minute) {
    // Two shares a minute for each client, three for all clients together.
    rate_limit limit(2, 3);
    const auto t0 = rate_limit::clock::now();
    EXPECT_EQ(limit.spend("a", t0), 0);
    EXPECT_EQ(limit.spend("a", t0 + 10s), 0);
    // The shares of "a" were spent at 0 s and 10 s. The older leaves the minute at 60 s, so at 20
    // s the wait is 40.
    EXPECT_EQ(limit.spend("a", t0 + 20s), 40);  // until the first leaves the minute
    // The refused try of "a" took no share; had it counted, this would be the fourth in all and be
    // refused.
    EXPECT_EQ(limit.spend("b", t0 + 20s), 0);
    EXPECT_GT(limit.spend("c", t0 + 30s), 0);  // all three in all are taken
    // The share of 0 s has left by now, so "a" holds those of 10 s and 61 s.
    EXPECT_EQ(limit.spend("a", t0 + 61s), 0);
    // The share of 10 s leaves at 70 s, and 70 - 61 = 9.
    EXPECT_EQ(limit.wait_for("a", t0 + 61s), 9);
    EXPECT_EQ(refused_as([&] { limit.spend_or_refuse("a", "notes"); }), refusal_kind::too_many);
}

TEST_F(access_test, accounts_and_tokens_keep_no_secret_as_it_is_and_last) {
    std::string token;
    {
        // The inner block closes this book, so what the second book finds below can only have come
        // from the file.
        account_book book(file());
        book.add_account("alice", "correct horse battery", role::operator_);
        // Names are unique whatever their case, and sign_in below finds "alice" as "Alice" too.
        EXPECT_EQ(refused_as([&] { book.add_account("ALICE", "another password", role::admin); }),
                  refusal_kind::conflict);
        // The gate names clients without an account "local" or by their address, so an account
        // with such a name could not be told from them.
        for (const char* name : {"", "local", "Local", "10.0.0.2", "a b", "ä"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(refused_as([&] { book.add_account(name, "long enough pass", role::viewer); }),
                      refusal_kind::invalid);
        }
        EXPECT_EQ(refused_as([&] { book.add_account("bob", "short", role::viewer); }),
                  refusal_kind::invalid);
        token = book.add_token("prometheus", role::viewer).second;
        EXPECT_THAT(token, testing::StartsWith("qel_"));
        EXPECT_EQ(token.size(), 4u + 43u);
    }
    account_book book(file());  // again, from the file
    EXPECT_TRUE(book.sign_in("alice", "correct horse battery"));
    EXPECT_TRUE(book.sign_in("Alice", "correct horse battery"));
    EXPECT_FALSE(book.sign_in("alice", "correct horse batterY"));
    EXPECT_FALSE(book.sign_in("nobody", "correct horse battery"));
    const auto found = book.find_token(token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "prometheus");
    EXPECT_FALSE(book.find_token(token.substr(0, token.size() - 1) + "x"));
    EXPECT_TRUE(book.tokens().front().last_used);

    storage::database raw(file());
    EXPECT_THAT(raw.query_text("SELECT password FROM accounts"), testing::StartsWith("$argon2id$"));
    EXPECT_EQ(raw.query_number("SELECT count(*) FROM accounts WHERE password LIKE '%horse%'"), 0);
    // The search skips the four characters of "qel_", so it would also find a token stored without
    // its prefix.
    EXPECT_EQ(raw.query_number("SELECT count(*) FROM tokens WHERE digest LIKE '%" +
                               token.substr(4, 20) + "%'"),
              0);

    book.set_password("alice", "a new long password");
    EXPECT_FALSE(book.sign_in("alice", "correct horse battery"));
    book.remove_token(found->id);
    EXPECT_FALSE(book.find_token(token));
    book.remove_account("alice");
    EXPECT_FALSE(book.sign_in("alice", "a new long password"));
    EXPECT_EQ(refused_as([&] { book.remove_account("alice"); }), refusal_kind::not_found);
}

TEST_F(access_test, the_gate_knows_local_clients_sessions_and_tokens) {
    account_book book(file());
    book.add_account("alice", "correct horse battery", role::operator_);
    const std::string token = book.add_token("scraper", role::viewer).second;
    gate_settings settings;
    settings.local_networks = {*parse_range("10.9.0.0/16")};
    // The gate is given a pointer to the book, which is declared first and so is destroyed after
    // the gate.
    gate g(settings, &book);

    const auto local = g.identify(facts("127.0.0.1"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->account, "local");
    EXPECT_EQ(local->r, role::admin);
    EXPECT_EQ(g.identify(facts("10.9.3.4"))->account, "10.9.3.4");
    EXPECT_FALSE(g.identify(facts("10.8.0.1")));
    // A token that is not known gives an empty result, not an exception.
    EXPECT_FALSE(g.identify(facts("10.8.0.1", false, "Bearer qel_nonsense")));
    // The scheme is in lower case on purpose: its case must not matter.
    const auto bearer = "bearer " + token;
    const auto program = g.identify(facts("10.8.0.1", false, bearer));
    ASSERT_TRUE(program);
    EXPECT_EQ(program->account, "scraper");
    EXPECT_EQ(program->r, role::viewer);
    EXPECT_TRUE(g.is_trusted("10.8.0.1"));
    EXPECT_FALSE(g.is_trusted("10.8.0.2"));

    // Passwords cross the network in the clear over plain HTTP: refused unless allowed.
    EXPECT_EQ(refused_as([&] { g.sign_in(facts("10.8.0.2"), "alice", "correct horse battery"); }),
              refusal_kind::forbidden);
    const auto in = g.sign_in(facts("10.8.0.2", true), "alice", "correct horse battery");
    EXPECT_THAT(in.cookie, testing::AllOf(testing::HasSubstr("HttpOnly"),
                                          testing::HasSubstr("SameSite=Strict"),
                                          testing::HasSubstr("Secure")));
    // A browser sends back only the name and value, so the attributes from the first semicolon on
    // are cut off. The cookie put before it shows that the session is found among others.
    const std::string cookie = "theme=dark; " + in.cookie.substr(0, in.cookie.find(';'));
    const auto browser = g.identify(facts("10.8.0.2", true, std::nullopt, cookie));
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->account, "alice");
    EXPECT_EQ(browser->r, role::operator_);
    EXPECT_FALSE(g.identify(facts("10.8.0.2", true, std::nullopt, "qel_session=guess")));
    g.sign_out(facts("10.8.0.2", true, std::nullopt, cookie));
    // The same cookie is sent again: signing out ends the session in the gate, whatever the
    // browser still holds.
    EXPECT_FALSE(g.identify(facts("10.8.0.2", true, std::nullopt, cookie)));

    const auto again = g.sign_in(facts("10.8.0.2", true), "alice", "correct horse battery");
    const std::string second = again.cookie.substr(0, again.cookie.find(';'));
    // Ends the sessions by account name, without being shown a cookie.
    g.end_sessions_of("alice");
    EXPECT_FALSE(g.identify(facts("10.8.0.2", true, std::nullopt, second)));
}

TEST_F(access_test, five_failed_sign_ins_a_minute_make_an_address_wait) {
    account_book book(file());
    book.add_account("alice", "correct horse battery", role::viewer);
    gate_settings settings;
    // The sign-ins below come over plain HTTP. Without this they would be refused as forbidden,
    // and never as unauthenticated.
    settings.allow_plain_login = true;
    gate g(settings, &book);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(refused_as([&] { g.sign_in(facts("10.8.0.3"), "alice", "wrong password"); }),
                  refusal_kind::unauthenticated);
    }
    // The password is right this time, so only the five failures can hold it up. The refusal is
    // caught here because refused_as returns its kind alone, and the wait is checked too.
    try {
        g.sign_in(facts("10.8.0.3"), "alice", "correct horse battery");
        ADD_FAILURE() << "signed in while it must wait";
    } catch (const refusal& e) {
        EXPECT_EQ(e.kind(), refusal_kind::too_many);
        EXPECT_GT(e.retry_after(), 0);
    }
    // Another address is not held up by it.
    EXPECT_NO_THROW(g.sign_in(facts("10.8.0.4"), "alice", "correct horse battery"));
}

TEST(access_gate, open_access_and_the_console_line) {
    gate_settings settings;
    settings.open = true;
    gate open(settings, nullptr);
    EXPECT_EQ(open.identify(facts("203.0.113.5"))->r, role::admin);
    EXPECT_THAT(open.describe("0.0.0.0", "8080", false), testing::HasSubstr("open"));
    // With no account book a token cannot be looked up, and the client is simply not identified.
    gate closed({}, nullptr);
    EXPECT_FALSE(closed.identify(facts("203.0.113.5", false, "Bearer qel_x")));
    EXPECT_THAT(closed.describe("0.0.0.0", "8080", false),
                testing::HasSubstr("other computers are refused"));
    // The space before the semicolon is not part of the value.
    EXPECT_EQ(cookie_value("a=1; qel_session=xyz ; b=2", "qel_session"), "xyz");
    EXPECT_EQ(bearer_token("BEARER  qel_abc"), "qel_abc");
    EXPECT_FALSE(bearer_token("Basic qel_abc"));
}
