#include "core/settings.hpp"

#include <ctime>

#include "core/text.hpp"

namespace wagbury::core {

namespace {
struct Default {
    std::string_view key, value;
};
constexpr Default APP_DEFAULTS[] = {{"disable_login", "1"}, {"timeclock_enabled", "0"}};
}  // namespace

std::string get_setting(Connection& db, std::string_view key, std::string_view fallback) {
    auto row = db.query_one("SELECT value FROM settings WHERE key = ?", key);
    return row ? row->at(0).text() : std::string(fallback);
}

std::string get_setting(std::string_view key, std::string_view fallback) {
    return read_unit([&](Connection& db) { return get_setting(db, key, fallback); });
}

void set_setting(Connection& db, std::string_view key, std::string_view value) {
    db.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
        key, value);
}

void set_setting(std::string_view key, std::string_view value) {
    write_unit([&](Connection& db) { set_setting(db, key, value); });
}

std::string app_default(std::string_view key) {
    for (const auto& d : APP_DEFAULTS)
        if (d.key == key) return std::string(d.value);
    return "";
}

std::string get_app_setting(Connection& db, std::string_view key) { return get_setting(db, key, app_default(key)); }

std::string get_app_setting(std::string_view key) { return get_setting(key, app_default(key)); }

bool login_disabled() { return get_app_setting("disable_login") == "1"; }

std::optional<Row> get_business(Connection& db) { return db.query_one("SELECT * FROM business WHERE id = 1"); }

std::optional<Row> get_business() {
    return read_unit([](Connection& db) { return get_business(db); });
}

std::string _brand_name(Connection& db) {
    auto name = db.scalar("SELECT name FROM business WHERE id = 1");
    std::string n = trim(name.text());
    return n.empty() ? std::string("Wagbury CRM") : n;
}

std::string _brand_name() {
    return read_unit([](Connection& db) { return _brand_name(db); });
}

std::string _now_str() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

}  // namespace wagbury::core
