/*
 * Implements the settings store over the settings table, and seals credential values with a
 * libsodium secretbox key kept in a file next to the database. Each operation comes in two forms:
 * one takes an open Connection, and the other wraps that call in read_unit or write_unit.
 * set_setting passes credential keys to set_credential, which creates the key on first use through
 * load_or_create_key. get_credential only reads a key that already exists, and gives empty text
 * when the key file or the sealed value cannot be used. The business profile, the appointment
 * types and the brand name use the same connection pattern.
 */
#include "core/settings.hpp"

#include "core/clock.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <sodium.h>

#include "core/constants.hpp"
#include "core/crypto.hpp"
#include "core/debug_log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace wagbury::core {

// --- credentials at rest ---

namespace {

// The version tag lets is_sealed_value tell sealed text from a value stored in clear, and
// open_sealed skips exactly this many characters before decoding.
constexpr std::string_view SEALED_PREFIX = "enc:v1:";
constexpr const char* CREDENTIALS_KEY_FILE = "credentials.key";

using Key = std::vector<unsigned char>;

// The key lives beside the database it protects, so a test or a second
// data folder never mixes keys.
fs::path key_file() { return db_path().parent_path() / CREDENTIALS_KEY_FILE; }

// Serialises key creation inside this process; across processes the
// no-clobber link below decides who wins.
std::mutex g_key_mutex;

// The key in `file`, or none when the file is missing or not a key.
std::optional<Key> read_key(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    Key key;
    // The line is trimmed before decoding, so stray white space does not spoil the key. Hex of any
    // length other than the secretbox key size counts as no key.
    if (!hex_decode(trim(line), key) || key.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
    return key;
}

// The key, made (0600) the first time a credential is stored. A file that
// holds no key is kept aside as credentials.key.damaged and replaced: what
// it sealed could not be opened anyway, and the owner can type it again.
Key load_or_create_key() {
    // The mutex is held across the read, the creation and the re-read, so two threads in this
    // process never each write a fresh key.
    std::lock_guard lock(g_key_mutex);
    const fs::path file = key_file();
    if (auto key = read_key(file)) return *key;
    std::error_code ec;
    // Moving the damaged file aside frees the name so that the hard link below can succeed. Errors
    // land in ec and are not thrown.
    if (fs::exists(file, ec)) {
        fs::path aside = file;
        aside += ".damaged";
        fs::rename(file, aside, ec);
        debug_log("the credentials key file held no key; kept aside as {}", aside.string());
    }
    Key fresh = random_bytes(crypto_secretbox_KEYBYTES);
    fs::path staged = file;
    // The random suffix gives each attempt its own staged name, so concurrent processes never
    // write the same temporary file.
    staged += ".new-" + hex_encode(random_bytes(6).data(), 6);
    write_private_file(staged, hex_encode(fresh.data(), fresh.size()) + "\n");
    // A hard link never replaces an existing file: when another process made
    // the key in the meantime, its key stays and is the one used.
    fs::create_hard_link(staged, file, ec);
    // When linking failed and still no key file exists, the file system is taken to lack hard
    // links, and the staged file is renamed into place. When the link failed because another
    // process already made the key, the rename is skipped and that key is kept.
    if (std::error_code probe; ec && !fs::exists(file, probe)) fs::rename(staged, file, ec);  // no hard links here
    // After a successful link this drops the extra name. After a rename the staged file is already
    // gone, and ec absorbs the error.
    fs::remove(staged, ec);
    // The key is re-read from the file instead of returning fresh, so whichever process won the
    // race supplies the key that every caller uses.
    if (auto key = read_key(file)) return *key;
    throw std::runtime_error("cannot create the credentials key file " + file.string());
}

std::string seal(std::string_view clear, const Key& key) {
    crypto_init();
    // The nonce comes first, then the MAC and the ciphertext. For example, a 10-byte secret takes
    // 24 + 16 + 10 = 50 bytes.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
    randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(clear.data()),
                          clear.size(), box.data(), key.data());
    std::string b64(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded-length macro counts a terminating NUL, so the string is cut at the first NUL to
    // drop it.
    b64.resize(b64.find('\0'));
    return std::string(SEALED_PREFIX) + b64;
}

// The clear text of a sealed value, or none when it does not open.
std::optional<std::string> open_sealed(std::string_view stored, const Key& key) {
    crypto_init();
    // get_credential calls this only after is_sealed_value, so the prefix is present and substr
    // removes it.
    std::string_view b64 = stored.substr(SEALED_PREFIX.size());
    if (b64.empty()) return std::nullopt;
    // Decoded base64 is never longer than its text, so b64.size() bytes are enough room.
    std::vector<unsigned char> box(b64.size());
    std::size_t len = 0;
    if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Anything shorter than a nonce plus a MAC cannot hold a box, and the subtraction below would
    // wrap the unsigned length.
    if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    std::size_t clear_len = len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
    std::string clear(clear_len, '\0');
    // A failed authentication, from a wrong key file or altered text, returns none instead of
    // garbled clear text.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()), box.data() + crypto_secretbox_NONCEBYTES,
                                   len - crypto_secretbox_NONCEBYTES, box.data(), key.data()) != 0)
        return std::nullopt;
    return clear;
}

void store_raw(Connection& db, std::string_view key, std::string_view value) {
    db.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
        key, value);
}

}  // namespace

bool is_credential_key(std::string_view key) {
    return std::find(CREDENTIAL_KEYS.begin(), CREDENTIAL_KEYS.end(), key) != CREDENTIAL_KEYS.end();
}

bool is_sealed_value(std::string_view stored) { return starts_with(stored, SEALED_PREFIX); }

std::string get_credential(Connection& db, std::string_view key) {
    auto row = db.query_one("SELECT value FROM settings WHERE key = ?", key);
    if (!row) return "";
    std::string stored = row->at(0).text();
    if (!is_sealed_value(stored)) return stored;  // stored in clear by an earlier version
    std::optional<std::string> clear;
    // No key file is created here. Reading without one gives empty text, the same as for a value
    // that cannot be opened.
    if (auto k = read_key(key_file())) clear = open_sealed(stored, *k);
    if (!clear) {
        debug_log("the stored {} could not be opened; it reads as empty", key);
        return "";
    }
    return *clear;
}

std::string get_credential(std::string_view key) {
    return read_unit([&](Connection& db) { return get_credential(db, key); });
}

void set_credential(Connection& db, std::string_view key, std::string_view value) {
    // Empty text is stored unsealed, so "nothing set" stays recognisable and no key file is made
    // just to store it.
    store_raw(db, key, value.empty() ? std::string() : seal(value, load_or_create_key()));
}

void set_credential(std::string_view key, std::string_view value) {
    write_unit([&](Connection& db) { set_credential(db, key, value); });
}

void _seal_clear_credentials(Connection& db) {
    for (auto key : CREDENTIAL_KEYS) {
        auto row = db.query_one("SELECT value FROM settings WHERE key = ?", key);
        if (!row) continue;
        std::string stored = row->at(0).text();
        // Empty and already sealed values are skipped, so repeated runs seal each clear value only
        // once.
        if (!stored.empty() && !is_sealed_value(stored)) set_credential(db, key, stored);
    }
}

// --- the store ---

std::string default_of(SettingDefaults defaults, std::string_view key) {
    // A linear search in which the first entry with a matching key wins.
    for (const auto& d : defaults)
        if (d.key == key) return std::string(d.value);
    return "";
}

std::string get_setting(Connection& db, std::string_view key, std::string_view fallback) {
    auto row = db.query_one("SELECT value FROM settings WHERE key = ?", key);
    return row ? row->at(0).text() : std::string(fallback);
}

std::string get_setting(std::string_view key, std::string_view fallback) {
    return read_unit([&](Connection& db) { return get_setting(db, key, fallback); });
}

void set_setting(Connection& db, std::string_view key, std::string_view value) {
    // A value already in sealed form goes straight to store_raw, so sealed text read through
    // get_setting can be written back without being sealed twice.
    if (is_credential_key(key) && !value.empty() && !is_sealed_value(value)) return set_credential(db, key, value);
    store_raw(db, key, value);
}

void set_setting(std::string_view key, std::string_view value) {
    write_unit([&](Connection& db) { set_setting(db, key, value); });
}

std::string app_default(std::string_view key) { return default_of(_APP_DEFAULTS, key); }

std::string get_app_setting(Connection& db, std::string_view key) { return get_setting(db, key, app_default(key)); }

std::string get_app_setting(std::string_view key) { return get_setting(key, app_default(key)); }

bool login_disabled() { return get_app_setting("disable_login") == "1"; }

std::string get_intake_setting(Connection& db, std::string_view key) {
    return get_setting(db, key, default_of(_INTAKE_DEFAULTS, key));
}

std::string get_intake_setting(std::string_view key) {
    return read_unit([&](Connection& db) { return get_intake_setting(db, key); });
}

std::vector<std::string> get_appt_types(Connection& db) {
    std::string stored = get_setting(db, "appt_type_options");
    // Only a value that trims to nothing falls back to the defaults. A value such as " , " gives
    // an empty list instead.
    if (trim(stored).empty()) return {DEFAULT_APPT_TYPES.begin(), DEFAULT_APPT_TYPES.end()};
    std::vector<std::string> types;
    for (const auto& part : split(stored, ','))
        if (std::string name = trim(part); !name.empty()) types.push_back(std::move(name));
    return types;
}

std::vector<std::string> get_appt_types() {
    return read_unit([](Connection& db) { return get_appt_types(db); });
}

// --- business profile ---

std::optional<Row> get_business(Connection& db) { return db.query_one("SELECT * FROM business WHERE id = 1"); }

std::optional<Row> get_business() {
    return read_unit([](Connection& db) { return get_business(db); });
}

void save_business(Connection& db, const BusinessProfile& p) {
    // The insert guarantees that the UPDATE below finds row 1, whether or not a profile existed
    // before.
    db.execute("INSERT OR IGNORE INTO business (id) VALUES (1)");
    db.execute(
        "UPDATE business SET name = ?, address = ?, phone = ?, owner = ?, gradient_start = ?, gradient_end = ?, "
        "timezone = ?, daily_alert_time = ?, updated_at = CURRENT_TIMESTAMP WHERE id = 1",
        p.name, p.address, p.phone, p.owner, p.gradient_start, p.gradient_end, p.timezone, p.daily_alert_time);
    // Without logo bytes, the stored logo and its media type stay as they were.
    if (p.logo) db.execute("UPDATE business SET logo = ?, logo_mime = ? WHERE id = 1", *p.logo, p.logo_mime);
}

void save_business(const BusinessProfile& profile) {
    write_unit([&](Connection& db) { save_business(db, profile); });
}

std::string _brand_name(Connection& db) {
    auto name = db.scalar("SELECT name FROM business WHERE id = 1");
    std::string n = trim(name.text());
    // A name made only of spaces counts as unset and gives the fallback brand.
    return n.empty() ? std::string("Wagbury CRM") : n;
}

std::string _brand_name() {
    return read_unit([](Connection& db) { return _brand_name(db); });
}

std::string _now_str() { return local_now_text("%Y-%m-%d %H:%M"); }

}  // namespace wagbury::core
