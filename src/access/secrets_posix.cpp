/*
 * Makes and checks the secrets with libargon2 and OpenSSL. Passwords get a slow, salted hash;
 * random keys get a plain SHA-256 digest, which is the same each time and so can serve as a lookup
 * key. Failures of the random source, the hashing or the digest throw instead of giving a weaker
 * result.
 */
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "access/secrets.hpp"

namespace qel::access {
namespace {

// OWASP's second Argon2id choice: 19 MiB and two passes, fast enough on a small board.
constexpr std::uint32_t argon_passes = 2;
// In KiB, as Argon2 counts memory: 19 * 1024 = 19456. The encoded hash carries its own costs, so
// hashes made with other values can still be checked.
constexpr std::uint32_t argon_kib = 19 * 1024;
constexpr std::uint32_t argon_lanes = 1;
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;

void random_bytes(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) {
        throw std::runtime_error("the system gave no random bytes");
    }
}

// Writes no '=' padding. 32 bytes are 256 bits: 42 characters take 252, and the last 4 bits,
// shifted left by 2, make the 43rd.
std::string base64url(const unsigned char* data, std::size_t n) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 0x3f];
        }
    }
    if (count > 0) out += alphabet[(bits << (6 - count)) & 0x3f];
    return out;
}

}  // namespace

bool secrets_available() { return true; }

std::string hash_password(std::string_view password) {
    std::array<unsigned char, salt_bytes> salt{};
    random_bytes(salt.data(), salt.size());
    const std::size_t length =
        argon2_encodedlen(argon_passes, argon_kib, argon_lanes, salt_bytes, hash_bytes, Argon2_id);
    std::string encoded(length, '\0');
    const int rc = argon2id_hash_encoded(argon_passes, argon_kib, argon_lanes, password.data(),
                                         password.size(), salt.data(), salt.size(), hash_bytes,
                                         encoded.data(), encoded.size());
    if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
    // The length from argon2_encodedlen has room for the terminating null, which must not stay in
    // the stored text.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool password_matches(std::string_view password, const std::string& encoded) {
    if (!encoded.starts_with("$argon2id$")) return false;
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::string random_key() {
    std::array<unsigned char, 32> key{};
    random_bytes(key.data(), key.size());
    return base64url(key.data(), key.size());
}

std::string digest_of(std::string_view key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both, so the sizes must be equal first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qel::access
