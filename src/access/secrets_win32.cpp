/*
 * The Windows side of the secrets: hashing, key making and digests throw.
 */
#include <stdexcept>

#include "access/secrets.hpp"

namespace qel::access {
namespace {
[[noreturn]] void unavailable() {
    throw std::runtime_error("signing in is not available in the Windows build");
}
}  // namespace

bool secrets_available() { return false; }
std::string hash_password(std::string_view) { unavailable(); }
// Answers false instead of throwing, so a password check here simply fails.
bool password_matches(std::string_view, const std::string&) { return false; }
std::string random_key() { unavailable(); }
std::string digest_of(std::string_view) { unavailable(); }
bool same_secret(std::string_view a, std::string_view b) { return a == b; }

}  // namespace qel::access
