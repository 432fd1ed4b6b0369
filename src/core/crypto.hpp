// Password hashes, random bytes and message authentication (libsodium).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wagbury::core {

// Initialises libsodium once; every function here calls it.
void crypto_init();

std::vector<unsigned char> random_bytes(std::size_t n);
// A random password of `length` characters from an unambiguous alphabet.
std::string random_password(std::size_t length = 16);

// An Argon2id hash in its standard text form ("$argon2id$v=19$m=...").
std::string hash_password(std::string_view password);
// True when `password` matches `hash`; a malformed hash never matches.
bool verify_password(std::string_view hash, std::string_view password);
// Spends the same time as one verification, for look-ups that found no
// account, so that a missing name and a wrong password cannot be told apart.
void verify_password_dummy(std::string_view password);

// HMAC-SHA256 of `message` under a 32-byte key.
std::vector<unsigned char> hmac_sha256(const std::vector<unsigned char>& key, std::string_view message);
// Compares in constant time.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace wagbury::core
