#pragma once
// Who a request comes from and what it may do. Clients on this computer (loopback), on the lab's
// declared networks, or anywhere when access is open, act as "local" with every right. Others
// show a sign-in session (a cookie from POST /v1.1/login) or a token; sessions live in memory
// and end with the process.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/accounts.hpp"
#include "access/networks.hpp"
#include "access/rate_limit.hpp"
#include "access/roles.hpp"

namespace qel::access {

struct gate_settings {
    bool open = false;  // remote_access=open: everyone is local, as the first release had it
    std::vector<address_range> local_networks;
    bool allow_plain_login = false;
};

// What the frame knows of a request, as far as access goes.
struct client_facts {
    std::string_view peer;                          // "10.0.0.2"
    bool secure = false;                            // TLS
    std::optional<std::string_view> authorization;  // the header as sent
    std::optional<std::string_view> cookie;
};

struct principal {
    enum class way { local, session, token };
    std::string account;  // "local", "alice", the token's name; a local network's client by address
    role r = role::viewer;
    way how = way::local;
};

constexpr const char* session_cookie = "qel_session";
// A session nobody used for this long ends.
constexpr auto session_idle = std::chrono::hours(12);
constexpr std::size_t max_sessions = 10'000;
// Failed sign-ins from one address in a minute before it must wait.
constexpr std::size_t sign_in_failures_per_minute = 5;
// An address that signed in or showed a token this recently keeps its reserved connection.
constexpr auto trusted_for = std::chrono::hours(1);

// "qel_session=abc; theme=dark" => "abc"
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);
// "Bearer qel_x" => "qel_x" (the scheme's case does not matter)
std::optional<std::string_view> bearer_token(std::string_view authorization);

class gate {
  public:
    // `book` is null in builds without sign-in; then only local clients are served.
    gate(gate_settings settings, account_book* book);

    bool is_local(std::string_view peer) const;
    // The client's principal, or nullopt when it showed nothing valid (401).
    std::optional<principal> identify(const client_facts& client);

    struct signed_in {
        principal who;
        std::string cookie;  // the Set-Cookie header's value
    };
    // Refused: unauthenticated (wrong name or password), too_many, forbidden (plain HTTP from
    // another computer), unavailable (no sign-in in this build).
    signed_in sign_in(const client_facts& client, const std::string& name,
                      std::string_view password);
    // Ends the client's session, if it has one; the Set-Cookie value that clears the cookie.
    std::string sign_out(const client_facts& client);
    // Every session of `account` ends (it was removed, or its password changed).
    void end_sessions_of(const std::string& account);

    // Loopback, and addresses that signed in or used a token within `trusted_for`.
    bool is_trusted(const std::string& address);

    bool sign_in_available() const { return book_ != nullptr; }
    // Whether this client may sign in with a password at all (not over plain HTTP from another
    // computer, unless allowed).
    bool may_sign_in(const client_facts& client) const {
        return book_ && (client.secure || settings_.allow_plain_login || is_local(client.peer));
    }
    const gate_settings& settings() const { return settings_; }
    account_book* book() const { return book_; }

    // One line for the console: who can command the sensor from where.
    std::string describe(const std::string& listen_address, const std::string& port,
                         bool tls) const;

  private:
    struct session {
        std::string account;
        role r;
        std::chrono::steady_clock::time_point last_seen;
    };
    void trust_locked(std::string_view address);
    void log_token_use_locked(const token_info& token, std::string_view address);

    const gate_settings settings_;
    account_book* const book_;
    rate_limit failures_;
    std::mutex mutex_;                         // guards what follows
    std::map<std::string, session> sessions_;  // by the key's digest
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> trusted_;
    // When each token was last told on the console from each address.
    std::map<std::pair<std::int64_t, std::string>, std::chrono::steady_clock::time_point>
        token_told_;
};

}  // namespace qel::access
