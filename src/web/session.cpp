/*
 * Signs sessions into cookie values and reads them back, builds the Set-Cookie header and finds
 * one cookie in a Cookie header. encode writes the session JSON as unpadded URL-safe base64, then
 * a dot, then the base64 HMAC-SHA256 of that base64 text under key_, which load_session_key
 * supplies; decode verifies that MAC before decoding the payload.
 */
#include "web/session.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sodium.h>

#include "core/crypto.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace wagbury::web {

namespace {

// sodium_base64_encoded_len counts a terminating NUL, so the string is cut back to the text sodium
// wrote.
std::string b64(std::string_view data) {
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Decoded bytes never outnumber the input characters, so text.size() is room enough; a character
// outside the URL-safe alphabet makes the call fail and yields nullopt.
std::optional<std::string> unb64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::int64_t now_epoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Session SessionCodec::decode(std::string_view value) const {
    // The base64 alphabet has no dot, so the last dot splits the payload from the MAC.
    auto dot = value.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view payload = value.substr(0, dot);
    auto mac = core::hmac_sha256(key_, payload);
    std::string expected = b64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    // The MAC covers the payload text exactly as received and is compared in constant time before
    // any decoding.
    if (!core::equal_constant_time(expected, value.substr(dot + 1))) return {};
    auto json_text = unb64(payload);
    if (!json_text) return {};
    auto j = nlohmann::json::parse(*json_text, nullptr, false);
    if (!j.is_object()) return {};
    if (j.contains("exp")) {
        // Only permanent sessions carry exp, so one without it never expires here; a non-integer
        // or past exp empties the session.
        if (!j["exp"].is_number_integer() || j["exp"].get<std::int64_t>() < now_epoch()) return {};
    }
    return Session::from_json(j);
}

std::string SessionCodec::encode(const Session& s) const {
    nlohmann::json j = s.to_json();
    // Written at epoch 1000000, exp is 3678400, the 2678400 seconds of SESSION_LIFETIME later,
    // matching the Max-Age added below.
    if (s.permanent()) j["exp"] = now_epoch() + SESSION_LIFETIME.count();
    std::string payload = b64(j.dump());
    auto mac = core::hmac_sha256(key_, payload);
    return payload + "." + b64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::optional<std::string> SessionCodec::set_cookie_header(const Session& s) const {
    if (!s.modified()) return std::nullopt;
    std::string attrs = "; Path=/; HttpOnly; SameSite=Lax";
    // An emptied, non-permanent session deletes the cookie rather than storing a signed empty one.
    if (s.empty() && !s.permanent()) return std::string(SESSION_COOKIE) + "=; Max-Age=0" + attrs;
    std::string header = std::string(SESSION_COOKIE) + "=" + encode(s) + attrs;
    if (s.permanent()) header += "; Max-Age=" + std::to_string(SESSION_LIFETIME.count());
    return header;
}

// The first ';'-separated item whose name matches wins, after its leading spaces are dropped:
// "a=1; x=yz" with name x gives "yz".
std::string cookie_value(std::string_view header, std::string_view name) {
    std::size_t i = 0;
    while (i < header.size()) {
        auto semi = header.find(';', i);
        if (semi == std::string_view::npos) semi = header.size();
        std::string_view item = header.substr(i, semi - i);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
        i = semi + 1;
    }
    return {};
}

std::vector<unsigned char> load_session_key() {
    core::crypto_init();
    std::vector<unsigned char> key(crypto_auth_hmacsha256_KEYBYTES);
    // SHA-256 output is exactly the 32-byte HMAC key size, so any non-empty text maps to a full
    // key, the same one each run.
    if (const char* secret = std::getenv("SECRET_KEY"); secret && *secret) {
        crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(secret), std::strlen(secret));
        return key;
    }
    std::filesystem::path file = core::_data_dir() / "session.key";
    if (std::ifstream in(file); in) {
        std::string hex;
        std::getline(in, hex);
        std::vector<unsigned char> bytes;
        // Only a first line that decodes to exactly the key size is kept; owner-only permissions
        // are reapplied and any error doing so is ignored.
        if (core::hex_decode(core::trim(hex), bytes) && bytes.size() == key.size()) {
            std::error_code ec;
            std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace, ec);
            return bytes;
        }
        // A damaged key file is replaced; sessions signed with it end.
    }
    key = core::random_bytes(key.size());
    core::write_private_file(file, core::hex_encode(key.data(), key.size()) + "\n");
    return key;
}

}  // namespace wagbury::web
