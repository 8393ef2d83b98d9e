/*
 * Keeps sign-in accounts and access tokens in one SQLite database and answers who a name with a
 * password, or a bare token, belongs to. The methods here share one connection and take one mutex
 * around their use of it, while password hashing and token digesting run outside the lock.
 * Accounts and tokens are separate: a token row carries its own name and role, so removing an
 * account leaves tokens alone. Sign-ins write their time at once, but token uses collect in memory
 * until the tokens are listed or the book is destroyed.
 */
#include "access/accounts.hpp"

#include <algorithm>
#include <cctype>

#include "access/secrets.hpp"
#include "base/refusal.hpp"
#include "base/text.hpp"

namespace qel::access {
namespace {

// Runs at each opening, so both statements must do nothing when the tables exist. NOCASE on the
// account name also governs the "name = ?" lookups: "Anna" and "anna" are one account. Token names
// may repeat; only the digest is unique.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS accounts(
    name TEXT PRIMARY KEY COLLATE NOCASE,
    role TEXT NOT NULL,
    password TEXT NOT NULL,
    created INTEGER NOT NULL,
    last_used INTEGER);
CREATE TABLE IF NOT EXISTS tokens(
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL,
    digest TEXT NOT NULL UNIQUE,
    created INTEGER NOT NULL,
    last_used INTEGER);
)";

// find_token turns away whatever lacks this prefix, so changing it would shut out the tokens
// already handed out.
constexpr std::string_view token_prefix = "qel_";

// NULL means never used, which is how both INSERT statements leave last_used.
std::optional<local_time> read_time(const storage::statement& s, int column) {
    if (s.is_null(column)) return std::nullopt;
    return local_time{s.number(column)};
}

// A role text that parse_role does not know reads as viewer, so one odd row does not fail a whole
// listing.
role read_role(const storage::statement& s, int column) {
    return parse_role(s.text(column)).value_or(role::viewer);
}

}  // namespace

// "lab-9" passes; "9lab" fails on its first character and "Local" on the reserved word, whatever
// its case. The empty name fails first, which keeps name[0] from being read on it.
void check_name(std::string_view name) {
    const bool fits = !name.empty() && name.size() <= max_name_length &&
                      std::all_of(name.begin(), name.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                      });
    // Events name loopback clients "local" and lab network clients by address: no account or
    // token may pass for either.
    const bool letter_first = fits && std::isalpha(static_cast<unsigned char>(name[0]));
    if (!letter_first || same_ignoring_case(name, "local")) {
        throw refusal(refusal_kind::invalid,
                      "name must be 1 to 64 letters, digits, '.', '_' or '-', start with a "
                      "letter and not be 'local'");
    }
}

// Called before hashing, so a refused password never costs a hash.
void check_password(std::string_view password) {
    if (password.size() < min_password_length || password.size() > max_password_length) {
        throw refusal(refusal_kind::invalid, "password must be 10 to 1024 characters");
    }
}

account_book::account_book(const std::filesystem::path& file) : db_(file) {
    db_.exec("PRAGMA journal_mode=WAL");
    db_.exec(schema);
}

std::vector<account_info> account_book::accounts() const {
    std::lock_guard lock(mutex_);
    std::vector<account_info> out;
    auto s = db_.prepare("SELECT name, role, created, last_used FROM accounts ORDER BY name");
    while (s.step()) {
        out.push_back({s.text(0), read_role(s, 1), local_time{s.number(2)}, read_time(s, 3)});
    }
    return out;
}

bool account_book::has_account(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT count(*) FROM accounts WHERE name = ?");
    s.bind_text(1, name);
    return s.step() && s.number(0) > 0;
}

account_info account_book::add_account(const std::string& name, std::string_view password, role r) {
    check_name(name);
    check_password(password);
    // Hashing takes a while and needs no lock.
    const std::string hash = hash_password(password);
    const account_info made{name, r, now_local(), std::nullopt};
    // The count, the name check and the insert stay under one lock; otherwise two calls at once
    // could both pass the checks and then both insert.
    std::lock_guard lock(mutex_);
    if (static_cast<std::size_t>(db_.query_number("SELECT count(*) FROM accounts")) >=
        max_accounts) {
        throw refusal(refusal_kind::conflict, "the service holds 1000 accounts, the most it keeps");
    }
    // The lookup ignores case as the primary key does, so adding "ANNA" beside "anna" ends in this
    // refusal and not in a failed INSERT.
    auto exists = db_.prepare("SELECT count(*) FROM accounts WHERE name = ?");
    exists.bind_text(1, name);
    if (exists.step() && exists.number(0) > 0) {
        throw refusal(refusal_kind::conflict, "an account named '" + name + "' exists");
    }
    db_.prepare("INSERT INTO accounts(name, role, password, created) VALUES (?, ?, ?, ?)")
        .bind_text(1, name)
        .bind_text(2, role_name(r))
        .bind_text(3, hash)
        .bind(4, made.created.seconds)
        .run();
    return made;
}

void account_book::set_password(const std::string& name, std::string_view password) {
    check_password(password);
    const std::string hash = hash_password(password);
    std::lock_guard lock(mutex_);
    db_.prepare("UPDATE accounts SET password = ? WHERE name = ?")
        .bind_text(1, hash)
        .bind_text(2, name)
        .run();
    // The count belongs to the latest change on the connection, so it must be read before the lock
    // is released. SQLite counts matched rows, even if the stored value stays the same.
    if (sqlite3_changes(db_.handle()) == 0) {
        throw refusal(refusal_kind::not_found, "no account named '" + name + "'");
    }
}

void account_book::remove_account(const std::string& name) {
    std::lock_guard lock(mutex_);
    db_.prepare("DELETE FROM accounts WHERE name = ?").bind_text(1, name).run();
    if (sqlite3_changes(db_.handle()) == 0) {
        throw refusal(refusal_kind::not_found, "no account named '" + name + "'");
    }
}

// Takes the lock twice, once to read the row and once to store the time, so that the slow password
// check between them does not hold up other callers.
std::optional<account_info> account_book::sign_in(const std::string& name,
                                                  std::string_view password) {
    std::optional<account_info> found;
    std::string hash;
    {
        std::lock_guard lock(mutex_);
        auto s = db_.prepare(
            "SELECT name, role, created, last_used, password FROM accounts WHERE name = ?");
        s.bind_text(1, name);
        if (s.step()) {
            found =
                account_info{s.text(0), read_role(s, 1), local_time{s.number(2)}, read_time(s, 3)};
            hash = s.text(4);
        }
    }
    // An unknown name costs as much as a wrong password, so that names cannot be told apart by
    // the time an answer takes.
    static const std::string decoy = hash_password("a password nobody has");
    const bool matches = password_matches(password, found ? hash : decoy);
    // Both tests are needed: an unknown name stays refused even if the password given matches the
    // decoy.
    if (!found || !matches) return std::nullopt;
    found->last_used = now_local();
    std::lock_guard lock(mutex_);
    // Uses the name as stored, so signing in as "ANNA" returns and updates "anna".
    db_.prepare("UPDATE accounts SET last_used = ? WHERE name = ?")
        .bind(1, found->last_used->seconds)
        .bind_text(2, found->name)
        .run();
    return found;
}

// Writes the token uses still held in memory. An exception leaving a destructor would end the
// process, hence the catch.
account_book::~account_book() {
    std::lock_guard lock(mutex_);
    try {
        write_uses_locked();
    } catch (const std::exception&) {
        // A last use is worth no failed stop.
    }
}

// The caller must hold the mutex. The map is cleared only after the last update, so if one throws,
// every entry stays for the next attempt; writing the same time twice does no harm.
void account_book::write_uses_locked() const {
    for (const auto& [id, when] : unwritten_uses_) {
        db_.prepare("UPDATE tokens SET last_used = ? WHERE id = ?")
            .bind(1, when.seconds)
            .bind(2, id)
            .run();
    }
    unwritten_uses_.clear();
}

std::vector<token_info> account_book::tokens() const {
    std::lock_guard lock(mutex_);
    // Pending uses go to the table first, or the listing would show outdated times.
    write_uses_locked();
    std::vector<token_info> out;
    auto s = db_.prepare("SELECT id, name, role, created, last_used FROM tokens ORDER BY id");
    while (s.step()) {
        out.push_back(
            {s.number(0), s.text(1), read_role(s, 2), local_time{s.number(3)}, read_time(s, 4)});
    }
    return out;
}

// The returned pair is the only place the token text leaves this code; the table gets its digest
// alone.
std::pair<token_info, std::string> account_book::add_token(const std::string& name, role r) {
    check_name(name);
    std::string token = std::string(token_prefix) + random_key();
    token_info made{0, name, r, now_local(), std::nullopt};
    std::lock_guard lock(mutex_);
    if (static_cast<std::size_t>(db_.query_number("SELECT count(*) FROM tokens")) >= max_tokens) {
        throw refusal(refusal_kind::conflict, "the service holds 1000 tokens, the most it keeps");
    }
    db_.prepare("INSERT INTO tokens(name, role, digest, created) VALUES (?, ?, ?, ?)")
        .bind_text(1, name)
        .bind_text(2, role_name(r))
        .bind_text(3, digest_of(token))
        .bind(4, made.created.seconds)
        .run();
    // Replaces the placeholder 0. The row id is kept per connection, so it must be read before the
    // lock lets another insert in.
    made.id = sqlite3_last_insert_rowid(db_.handle());
    return {made, std::move(token)};
}

void account_book::remove_token(std::int64_t id) {
    std::lock_guard lock(mutex_);
    // SQLite may give a deleted highest id to the next row. If token 7 went but its pending use
    // stayed, a new token 7 would inherit that time.
    unwritten_uses_.erase(id);
    db_.prepare("DELETE FROM tokens WHERE id = ?").bind(1, id).run();
    if (sqlite3_changes(db_.handle()) == 0) {
        throw refusal(refusal_kind::not_found, "no token " + std::to_string(id));
    }
}

std::optional<token_info> account_book::find_token(std::string_view token) {
    if (!token.starts_with(token_prefix)) return std::nullopt;
    // The digest is looked up, never the token compared: the table holds no token to leak.
    const std::string digest = digest_of(token);
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT id, name, role, created, last_used FROM tokens WHERE digest = ?");
    s.bind_text(1, digest);
    if (!s.step()) return std::nullopt;
    token_info found{s.number(0), s.text(1), read_role(s, 2), local_time{s.number(3)},
                     read_time(s, 4)};
    found.last_used = now_local();
    // Keeps one entry per token, the latest use: a thousand requests with one token cost a single
    // UPDATE later.
    unwritten_uses_[found.id] = *found.last_used;
    return found;
}

}  // namespace qel::access
