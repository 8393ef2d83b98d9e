#pragma once
// The accounts and tokens of the people and programs that reach the service from other computers,
// kept in the history file (or a file of their own when there is none) beside the runs. Nothing
// secret is stored as it is: passwords as Argon2id hashes, tokens as SHA-256 digests, and a token
// is shown only when it is made.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.hpp"
#include "base/timestamp.hpp"
#include "storage/sqlite.hpp"

namespace qel::access {

struct account_info {
    std::string name;
    role r = role::viewer;
    local_time created;
    std::optional<local_time> last_used;
};

struct token_info {
    std::int64_t id = 0;
    std::string name;  // what it is for: "prometheus"
    role r = role::viewer;
    local_time created;
    std::optional<local_time> last_used;
};

constexpr std::size_t min_password_length = 10;
constexpr std::size_t max_password_length = 1024;
constexpr std::size_t max_name_length = 64;
// Enough for every person and program of a lab; a runaway script stops here.
constexpr std::size_t max_accounts = 1000;
constexpr std::size_t max_tokens = 1000;

// Refuses (invalid, saying why) a name that is not 1 to 64 letters, digits, '.', '_' or '-'.
void check_name(std::string_view name);
// Refuses (invalid) a password outside 10 to 1024 characters.
void check_password(std::string_view password);

class account_book {
  public:
    // Opens (creating the tables when missing) the file; throws when it cannot.
    explicit account_book(const std::filesystem::path& file);
    // Writes the tokens' last uses that are still only in memory.
    ~account_book();
    account_book(const account_book&) = delete;
    account_book& operator=(const account_book&) = delete;

    std::vector<account_info> accounts() const;
    // Refused: invalid (name, password), conflict (the name is taken, or too many).
    account_info add_account(const std::string& name, std::string_view password, role r);
    // Refused: not_found.
    void set_password(const std::string& name, std::string_view password);
    void remove_account(const std::string& name);
    // The account when the password is its own; its last use is then now.
    std::optional<account_info> sign_in(const std::string& name, std::string_view password);
    bool has_account(const std::string& name) const;

    std::vector<token_info> tokens() const;
    // The new token's facts and the token itself, shown this once.
    std::pair<token_info, std::string> add_token(const std::string& name, role r);
    void remove_token(std::int64_t id);
    // The token's facts when `token` is one of ours; its last use is then now. Asked on the
    // HTTP frame's I/O thread for every request with a token: it only reads the file, and the
    // use is written later, by tokens() or at the end.
    std::optional<token_info> find_token(std::string_view token);

  private:
    void write_uses_locked() const;

    mutable std::mutex mutex_;  // guards what follows
    mutable storage::database db_;
    mutable std::map<std::int64_t, local_time> unwritten_uses_;  // by token id
};

}  // namespace qel::access
