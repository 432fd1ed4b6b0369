/*
 * Converts between the program's clock and the UTC text the database stores. local_now_text
 * formats the present moment in local time, and parse_utc accepts only the fixed 19-character
 * stamp and turns it into epoch seconds. utc_to_local chains the two to show a stored stamp in
 * local time.
 */
#include "core/clock.hpp"

namespace wagbury::core {

std::string local_now_text(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    // strftime returns 0 when the result does not fit in 64 bytes, so the text is then empty
    // rather than cut short.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::optional<std::time_t> parse_utc(std::string_view utc) {
    // Exactly YYYY-MM-DD HH:MM:SS, the form of SQLite's CURRENT_TIMESTAMP.
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
    if (utc.size() != shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = utc[i] >= '0' && utc[i] <= '9';
        // A 'd' in the shape demands a digit and any other position must equal the shape's
        // character, so a slash where a dash belongs fails here.
        if (shape[i] == 'd' ? !digit : utc[i] != shape[i]) return std::nullopt;
    }
    auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (utc[i] - '0');
        return v;
    };
    std::tm tm{};
    // tm counts years from 1900 and months from 0.
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // Seconds up to 60 admit a leap second; no field can be negative since only digits got
    // through.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the local zone.
    return timegm(&tm);
}

std::string utc_to_local(std::string_view utc, const char* format) {
    auto t = parse_utc(utc);
    // Unparseable text is shown as stored rather than hidden.
    if (!t) return std::string(utc);
    std::tm local{};
    localtime_r(&*t, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

}  // namespace wagbury::core
