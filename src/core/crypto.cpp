/*
 * Wraps libsodium for password storage, random values and message authentication. The random,
 * hashing and MAC functions first run crypto_init, whose call_once runs sodium_init before their
 * first libsodium call, whichever thread arrives first. Password hashes are made and checked in
 * libsodium's self-describing text form. verify_password_dummy lets a login with an unknown name
 * spend the same work as a real check.
 */
#include "core/crypto.hpp"

#include <mutex>
#include <stdexcept>

#include <sodium.h>

namespace wagbury::core {

void crypto_init() {
    static std::once_flag once;
    // If the lambda throws, call_once leaves the flag unset, so a later call tries sodium_init
    // again.
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    });
}

std::vector<unsigned char> random_bytes(std::size_t n) {
    crypto_init();
    std::vector<unsigned char> out(n);
    randombytes_buf(out.data(), n);
    return out;
}

std::string random_password(std::size_t length) {
    crypto_init();
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    // randombytes_uniform draws without modulo bias; the minus one leaves out the array's
    // terminating NUL so it is never chosen.
    for (std::size_t i = 0; i < length; ++i) out += alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
    return out;
}

std::string hash_password(std::string_view password) {
    crypto_init();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    // crypto_pwhash_str writes a NUL-terminated string, which the returned std::string copies up
    // to that terminator.
    return out;
}

bool verify_password(std::string_view hash, std::string_view password) {
    crypto_init();
    std::string h(hash);  // needs a terminated string
    // Text at least STRBYTES long cannot be a hash of this form, so it is rejected before
    // libsodium reads it.
    if (h.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

void verify_password_dummy(std::string_view password) {
    // Made once with the same parameters as real hashes, so that verifying
    // against it costs what a real verification costs.
    static const std::string dummy = hash_password("wagbury-timing-equaliser");
    (void)verify_password(dummy, password);
}

std::vector<unsigned char> hmac_sha256(const std::vector<unsigned char>& key, std::string_view message) {
    crypto_init();
    // crypto_auth_hmacsha256 reads exactly KEYBYTES from the key pointer, hence the length check.
    if (key.size() != crypto_auth_hmacsha256_KEYBYTES) throw std::invalid_argument("HMAC key must be 32 bytes");
    std::vector<unsigned char> mac(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256(mac.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           key.data());
    return mac;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // Lengths are compared openly; only equal-length inputs reach the timing-neutral
    // sodium_memcmp, which returns 0 on a match.
    if (a.size() != b.size()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wagbury::core
