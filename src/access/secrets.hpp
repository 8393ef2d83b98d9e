#pragma once
// The secrets of sign-in: passwords kept as Argon2id hashes, tokens and session keys of 256
// random bits kept as SHA-256 digests. Builds without the libraries (Windows) have none of it:
// `available()` is false there and the rest throws.
#include <string>
#include <string_view>

namespace qel::access {

bool secrets_available();

// Argon2id in its encoded form ("$argon2id$v=19$m=19456,t=2,p=1$salt$hash"), with a fresh salt.
std::string hash_password(std::string_view password);
// False for a wrong password and for a hash that is not one of ours.
bool password_matches(std::string_view password, const std::string& encoded);

// 256 random bits as 43 base64url characters.
std::string random_key();

// Lower-case hex of the SHA-256 digest: what is stored of a token or a session key.
std::string digest_of(std::string_view key);

// Compares without leaking, through time, where two texts of the same length differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace qel::access
