// The key/value settings store, the catalogue of every key with its default,
// credentials at rest, the business profile and the appointment types.
//
// Catalogue. A key either has a row (its value, possibly empty text) or no
// row; each reader names the default it uses when there is no row. The lists
// below hold every default of the program; keys without a default read as
// empty text.
//
//   key                     default                 written by
//   disable_login           "1"  (_APP_DEFAULTS)    Preferences tab ("1"/"0")
//   timeclock_enabled       "0"  (_APP_DEFAULTS)    Preferences tab ("1"/"0")
//   appt_type_options       empty → DEFAULT_APPT_TYPES  Preferences tab (joined by ",")
//   smtp_* (_SMTP_KEYS)     empty                   E-mail tab
//   text_signature          empty                   E-mail tab (not trimmed)
//   email_pickup_template,
//   email_reminder_template _NOTIFY_TEMPLATE_DEFAULTS  E-mail tab (not trimmed)
//   _MESSAGING_KEYS         _MESSAGING_DEFAULTS     Messaging tab
//   imap_* (_IMAP_KEYS)     _IMAP_DEFAULTS          Web intake tab
//   intake_* (_INTAKE_KEYS) _INTAKE_DEFAULTS        Web intake tab
//   service_setup_done      empty                   first-launch service offer
//   service_version         empty                   background worker copy
//   app_defaults_v206       (no row)                migration
//
// Credentials (CREDENTIAL_KEYS) are sealed before they reach the table:
// libsodium's secretbox with a fresh random nonce per value, stored as
// "enc:v1:" + base64(nonce ‖ ciphertext). The key is credentials.key beside
// the database (the data folder), readable by its owner only, made the first
// time a credential is stored. get_setting gives the sealed text for such a
// key; only code that must talk to the outside service reads the clear value,
// through get_credential. A value stored in clear by an earlier version still
// reads; it is sealed at the next settings save.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace wagbury::core {

struct SettingDefault {
    std::string_view key;
    std::string_view value;
};
using SettingDefaults = std::span<const SettingDefault>;
using SettingKeys = std::span<const std::string_view>;

// The default of `key` in `defaults`, or empty text.
std::string default_of(SettingDefaults defaults, std::string_view key);

// --- key groups (ordered; a tab that saves a group stores it in this order) ---

inline constexpr std::array<std::string_view, 6> _SMTP_KEYS = {
    "smtp_host", "smtp_port", "smtp_user", "smtp_password", "smtp_from_address", "smtp_from_name"};

inline constexpr std::array<std::string_view, 6> _IMAP_KEYS = {
    "imap_host", "imap_port", "imap_user", "imap_password", "imap_folder", "imap_ssl"};

inline constexpr std::array<std::string_view, 3> _INTAKE_KEYS = {"intake_enabled", "intake_subject_tag",
                                                                  "intake_email"};

inline constexpr std::array<std::string_view, 16> _MESSAGING_KEYS = {
    "msg_provider",          "vonage_api_key",        "vonage_api_secret",     "vonage_from_number",
    "twilio_account_sid",    "twilio_auth_token",     "twilio_from_number",    "mailsender_api_key",
    "mailsender_from_email", "mailsender_from_name",  "reminder_enabled",      "reminder_hours_before",
    "reminder_template",     "reminder_send_time",    "sms_pickup_template",   "sms_reminder_template"};

inline constexpr std::array<std::string_view, 2> _EMAIL_TEMPLATE_KEYS = {"email_pickup_template",
                                                                          "email_reminder_template"};

// Never written into a page or a log; stored sealed (see above).
inline constexpr std::array<std::string_view, 6> CREDENTIAL_KEYS = {
    "smtp_password",     "imap_password",     "vonage_api_key",
    "vonage_api_secret", "twilio_auth_token", "mailsender_api_key"};

bool is_credential_key(std::string_view key);

// --- defaults ---

inline constexpr std::array<SettingDefault, 2> _APP_DEFAULTS = {{
    {"disable_login", "1"},
    {"timeclock_enabled", "0"},
}};

inline constexpr std::array<SettingDefault, 3> _IMAP_DEFAULTS = {{
    {"imap_port", "993"},
    {"imap_folder", "INBOX"},
    {"imap_ssl", "Y"},
}};

inline constexpr std::array<SettingDefault, 3> _INTAKE_DEFAULTS = {{
    {"intake_enabled", "N"},
    {"intake_subject_tag", "[WBCRM-INTAKE]"},
    {"intake_email", ""},
}};

// The notification texts; {name}, {dog}, {title}, {date}, {time} and
// {business} are filled in when a message is made.
inline constexpr std::array<SettingDefault, 4> _NOTIFY_TEMPLATE_DEFAULTS = {{
    {"email_pickup_template",
     "Hi {name},\n"
     "\n"
     "{dog} is all done and ready for pickup! Thank you for choosing {business}.\n"
     "\n"
     "See you soon!"},
    {"email_reminder_template",
     "Hi {name},\n"
     "\n"
     "This is a reminder that {dog}'s appointment '{title}' is tomorrow, {date} at {time}. "
     "We look forward to seeing you!\n"
     "\n"
     "{business}"},
    {"sms_pickup_template", "{dog} is ready for pickup! Thanks for choosing {business}."},
    {"sms_reminder_template", "Reminder: {dog}'s appointment '{title}' is on {date} at {time}. - {business}"},
}};

inline constexpr std::string_view REMINDER_TEMPLATE_DEFAULT =
    "Hi {name}, this is a friendly reminder for your appointment '{title}' scheduled on {date} at {time}. "
    "See you soon!";

inline constexpr std::array<SettingDefault, 6> _MESSAGING_DEFAULTS = {{
    {"msg_provider", "smtp"},
    {"reminder_hours_before", "24"},
    {"reminder_send_time", "09:00"},
    {"reminder_template", REMINDER_TEMPLATE_DEFAULT},
    {"sms_pickup_template", _NOTIFY_TEMPLATE_DEFAULTS[2].value},
    {"sms_reminder_template", _NOTIFY_TEMPLATE_DEFAULTS[3].value},
}};

// --- the store ---

// The stored value of `key` when a row exists (even when empty), else
// `fallback`. For a credential key this is the sealed text.
std::string get_setting(std::string_view key, std::string_view fallback = "");
std::string get_setting(Connection& db, std::string_view key, std::string_view fallback = "");
// Inserts the row or replaces its value, stamping updated_at with UTC now.
// A credential key is sealed first; a value already in the sealed form is
// stored as it is, so copying one credential setting to another works.
void set_setting(std::string_view key, std::string_view value);
void set_setting(Connection& db, std::string_view key, std::string_view value);

// The clear value of a credential: opens a sealed value, gives a value an
// earlier version stored in clear as it is, and gives empty text when the
// key has no row or its value cannot be opened (wrong key file, damage).
// Never throws text that contains the value.
std::string get_credential(std::string_view key);
std::string get_credential(Connection& db, std::string_view key);
// Stores a credential sealed; empty text stores empty text (nothing set).
void set_credential(std::string_view key, std::string_view value);
void set_credential(Connection& db, std::string_view key, std::string_view value);
// Seals every credential still stored in clear by an earlier version.
void _seal_clear_credentials(Connection& db);
// True when `stored` (a raw settings value) is in the sealed form.
bool is_sealed_value(std::string_view stored);

// The shipped default of an application preference, or empty.
std::string app_default(std::string_view key);
std::string get_app_setting(std::string_view key);
std::string get_app_setting(Connection& db, std::string_view key);
// True exactly when disable_login is "1".
bool login_disabled();

// get_setting with the key's _INTAKE_DEFAULTS default, or empty.
std::string get_intake_setting(std::string_view key);
std::string get_intake_setting(Connection& db, std::string_view key);

// The appointment types: the setting appt_type_options split at ",", each
// name trimmed, empty names dropped, order kept; DEFAULT_APPT_TYPES when the
// setting holds nothing but white space (or has no row).
std::vector<std::string> get_appt_types();
std::vector<std::string> get_appt_types(Connection& db);

// --- business profile ---

// The business row with id 1, or none.
std::optional<Row> get_business();
std::optional<Row> get_business(Connection& db);

// Every field has a default, so callers name only what they set:
// save_business({.name = "Muddy Paws", .phone = "555 0100"}).
struct BusinessProfile {
    std::string name{}, address{}, phone{}, owner{};
    std::optional<Blob> logo{};              // none: keep the stored logo
    std::optional<std::string> logo_mime{};  // written only together with a logo
    std::string gradient_start = "#2c3e50";
    std::string gradient_end = "#e67e22";
    std::string timezone = "UTC";
    std::string daily_alert_time{};
};

// Creates the row with id 1 when it is missing, then sets every text field
// and updated_at (UTC now); the logo and its media type only when logo bytes
// are given.
void save_business(const BusinessProfile& profile);
void save_business(Connection& db, const BusinessProfile& profile);

// The business name, trimmed, when a profile with a non-empty name exists;
// otherwise "Wagbury CRM".
std::string _brand_name();
std::string _brand_name(Connection& db);

// Local time now as YYYY-MM-DD HH:MM.
std::string _now_str();

}  // namespace wagbury::core
