// The session cookie: the session as compact JSON, signed with HMAC-SHA256
// under the session key. A cookie whose signature does not verify, that does
// not parse, or whose lifetime has ended reads as an empty session.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace wagbury::web {

inline constexpr const char* SESSION_COOKIE = "wagbury_session";
// A persistent session lasts this long after it was last written.
inline constexpr std::chrono::seconds SESSION_LIFETIME{std::chrono::hours(24 * 31)};

class SessionCodec {
public:
    explicit SessionCodec(std::vector<unsigned char> key) : key_(std::move(key)) {}

    Session decode(std::string_view cookie_value) const;
    std::string encode(const Session& s) const;
    // The Set-Cookie header value for `s` (deleting the cookie when empty),
    // or none when the session was not changed.
    std::optional<std::string> set_cookie_header(const Session& s) const;

private:
    std::vector<unsigned char> key_;
};

// The value of cookie `name` in a Cookie header, or empty.
std::string cookie_value(std::string_view cookie_header, std::string_view name);

// The session key: SECRET_KEY when set (any text, hashed to 32 bytes);
// otherwise the 64 hexadecimal characters of <data>/session.key, made from
// 32 random bytes the first time (readable by its owner only).
std::vector<unsigned char> load_session_key();

}  // namespace wagbury::web
