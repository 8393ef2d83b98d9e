/*
 * Decides who a request comes from, trying the peer address first, then a token, then a session
 * cookie. A sign-in passes the connection check, the failure limit and the password check in that
 * order, then stores a session under its key's digest and hands the key itself out in the cookie.
 * identify() finds that session again by digesting the cookie's value. One mutex guards the
 * sessions, the trusted addresses and the times of the token messages, and the methods ending in
 * _locked expect the caller to hold it.
 */
#include "access/gate.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "access/secrets.hpp"
#include "base/refusal.hpp"
#include "base/text.hpp"

namespace qel::access {
namespace {

using steady = std::chrono::steady_clock;

// Far more than any lab's people mistyping at once, few enough to stop a guessing swarm.
constexpr std::size_t sign_in_failures_in_all = 1000;
constexpr auto token_told_every = std::chrono::hours(1);

// A name fit for the console: what the client typed only when it could be an account's.
std::string loggable(const std::string& name) {
    // check_name() refuses by throwing, so text with spaces or line breaks never gets into the log
    // line.
    try {
        check_name(name);
        return "'" + name + "'";
    } catch (const refusal&) {
        return "a name no account can have";
    }
}

// The clearing cookie needs the same name and path as the one set at sign-in, or the browser would
// keep the old one beside it; Max-Age=0 makes it drop the cookie at once.
std::string cookie_text(const std::string& value, bool secure, bool clear) {
    std::string text =
        std::string(session_cookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (secure) text += "; Secure";
    if (clear) text += "; Max-Age=0";
    return text;
}

}  // namespace

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    std::size_t start = 0;
    while (start < header.size()) {
        // The min turns "no more semicolons" into the header's end; start then becomes size + 1
        // and the loop stops.
        const std::size_t end = std::min(header.find(';', start), header.size());
        const std::string_view pair = trim(header.substr(start, end - start));
        // Only the first '=' splits the pair, so a value may itself contain '='.
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == name) {
            return trim(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
    authorization = trim(authorization);
    constexpr std::string_view scheme = "bearer ";
    // The scheme with its space is 7 characters. The text is already trimmed, so a bare "Bearer"
    // has 6 and gives nullopt, and what passes has a token that is not empty.
    if (authorization.size() <= scheme.size() ||
        !same_ignoring_case(authorization.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    return trim(authorization.substr(scheme.size()));
}

gate::gate(gate_settings settings, account_book* book)
    : settings_(std::move(settings)),
      book_(book),
      failures_(sign_in_failures_per_minute, sign_in_failures_in_all) {}

bool gate::is_local(std::string_view peer) const {
    return settings_.open || is_loopback(peer) || in_any(settings_.local_networks, peer);
}

std::optional<principal> gate::identify(const client_facts& client) {
    // A local client is answered before its headers are looked at, so a stale cookie or token
    // cannot lock it out.
    if (is_local(client.peer)) {
        // Loopback is "local", and everyone when access is open, as in the first release; a lab
        // network's computer is named by its address.
        return principal{
            settings_.open || is_loopback(client.peer) ? "local" : std::string(client.peer),
            role::admin, principal::way::local};
    }
    if (!book_) return std::nullopt;
    // An Authorization header settles the matter: when its token is bad, the cookie is not tried.
    if (client.authorization) {
        const auto token = bearer_token(*client.authorization);
        if (!token) return std::nullopt;
        // Asked before mutex_ is taken, so a slow read of the book does not hold up other requests
        // here.
        const auto found = book_->find_token(*token);
        if (!found) return std::nullopt;
        std::lock_guard lock(mutex_);
        trust_locked(client.peer);
        log_token_use_locked(*found, client.peer);
        return principal{found->name, found->r, principal::way::token};
    }
    if (!client.cookie) return std::nullopt;
    const auto key = cookie_value(*client.cookie, session_cookie);
    if (!key || key->empty()) return std::nullopt;
    const std::string digest = digest_of(*key);
    const auto now = steady::now();
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(digest);
    if (it == sessions_.end()) return std::nullopt;
    // Idle sessions are not swept by a timer; one is found out when it is next shown. Each use
    // restarts the 12 hours: a session used at hour 11 lasts until hour 23.
    if (now - it->second.last_seen > session_idle) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.last_seen = now;
    trust_locked(client.peer);
    return principal{it->second.account, it->second.r, principal::way::session};
}

gate::signed_in gate::sign_in(const client_facts& client, const std::string& name,
                              std::string_view password) {
    if (!book_) {
        throw refusal(refusal_kind::unavailable, "signing in is not available in this build");
    }
    const std::string address(client.peer);
    if (!may_sign_in(client)) {
        throw refusal(refusal_kind::forbidden,
                      "signing in over plain HTTP is refused: use https:// (tls_certificate and "
                      "tls_key), or set allow_plain_login=true");
    }
    // Only asks, without counting, so successful sign-ins use up nothing. It comes before the
    // password check, so an address that must wait does not cost a password hash.
    if (const int wait = failures_.wait_for(address)) {
        throw refusal(refusal_kind::too_many,
                      "too many failed sign-ins from this address: try again in " +
                          std::to_string(wait) + " s",
                      wait);
    }
    const auto account = book_->sign_in(name, password);
    if (!account) {
        failures_.count(address);
        spdlog::warn("Sign-in refused for {} from {}", loggable(name), address);
        // The same answer for an unknown name and a wrong password, so the client does not learn
        // which accounts exist.
        throw refusal(refusal_kind::unauthenticated, "wrong name or password");
    }
    const std::string key = random_key();
    std::lock_guard lock(mutex_);
    if (sessions_.size() >= max_sessions) {
        // The session used least recently makes room.
        const auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
        sessions_.erase(oldest);
    }
    // The name and role are copied from the book's answer, not from what was typed, and stay as
    // they are for the life of the session.
    sessions_[digest_of(key)] = session{account->name, account->r, steady::now()};
    trust_locked(client.peer);
    spdlog::info("Signed in: '{}' ({}) from {}", account->name, role_name(account->r), address);
    return {principal{account->name, account->r, principal::way::session},
            cookie_text(key, client.secure, false)};
}

std::string gate::sign_out(const client_facts& client) {
    if (client.cookie && book_) {
        if (const auto key = cookie_value(*client.cookie, session_cookie); key && !key->empty()) {
            const std::string digest = digest_of(*key);
            std::lock_guard lock(mutex_);
            if (const auto it = sessions_.find(digest); it != sessions_.end()) {
                spdlog::info("Signed out: '{}' from {}", it->second.account, client.peer);
                sessions_.erase(it);
            }
        }
    }
    // Sent even when no session was found, so a browser holding a dead cookie is rid of it too.
    return cookie_text("", client.secure, true);
}

// Sessions are not checked against the book again, so whoever removes an account or changes its
// password must call this.
void gate::end_sessions_of(const std::string& account) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const auto& entry) {
        // Names are compared as the accounts table does: without case.
        return same_ignoring_case(entry.second.account, account);
    });
}

bool gate::is_trusted(const std::string& address) {
    if (is_loopback(address)) return true;
    std::lock_guard lock(mutex_);
    const auto it = trusted_.find(address);
    // Asking does not extend the trust; only a new sign-in or an accepted token or session does,
    // through trust_locked().
    return it != trusted_.end() && steady::now() - it->second < trusted_for;
}

void gate::trust_locked(std::string_view address) {
    const auto now = steady::now();
    // Stale entries already count for nothing in is_trusted(); dropping them only frees memory, so
    // it waits until the map is large.
    if (trusted_.size() > max_sessions) {
        std::erase_if(trusted_, [&](const auto& e) { return now - e.second >= trusted_for; });
    }
    trusted_.insert_or_assign(std::string(address), now);
}

void gate::log_token_use_locked(const token_info& token, std::string_view address) {
    const auto now = steady::now();
    auto& told = token_told_[{token.id, std::string(address)}];
    // A new entry starts as time_point{}, meaning "not told yet". It is tested by itself because
    // the steady clock may count from boot, and a first use within an hour of that would otherwise
    // go unsaid. Uses at 10:00, 10:30 and 11:00 are told at 10:00 and 11:00.
    if (told != steady::time_point{} && now - told < token_told_every) return;
    told = now;
    spdlog::info("Token '{}' ({}) used from {}", token.name, role_name(token.r), address);
}

std::string gate::describe(const std::string& listen_address, const std::string& port,
                           bool tls) const {
    const std::string where = listen_address + ":" + port + (tls ? " over HTTPS" : " over HTTP");
    if (settings_.open) {
        return "Remote access is open (remote_access=open): anyone who reaches " + where +
               " can command the sensor without signing in";
    }
    std::string local = "this computer";
    for (const auto& range : settings_.local_networks) local += ", " + range.text;
    std::string line =
        "Serving " + where + ": " + local + " can command the sensor without signing in";
    if (!book_) return line + "; other computers are refused (no sign-in in this build)";
    return line + "; other computers need an account or a token" +
           (tls || settings_.allow_plain_login ? "" : " (tokens only: sign-in needs HTTPS)");
}

}  // namespace qel::access
