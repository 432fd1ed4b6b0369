// The database file: the form a new database gets, the migration that brings
// databases written by earlier versions (or left half-migrated) to that same
// form, the constraints and the view other code leans on, and the units of
// work. Every test runs on a real SQLite file in its own temp folder.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/schema.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using wagbury::core::Connection;
using wagbury::core::DbError;
using wagbury::core::MigrationReport;
using wagbury::core::Row;
using wagbury::core::Value;
using wagbury::testing::ScopedEnv;
using wagbury::testing::TempDataDir;

namespace {

// ------------------------------------------------------------------ helpers


// What the application does at every start, steps 4 and 5.
MigrationReport start_up() {
    // init_db runs before _migrate_db, and only the migration's report comes back. Tests read
    // seeded_admin and generated_password_file from that report and check the database file
    // separately through a Connection.
    wagbury::core::init_db();
    return wagbury::core::_migrate_db();
}

// One value as text that keeps NULL, numbers and text apart.
std::string describe(const Value& v) {
    // NULL is written bare while text is quoted, so a NULL cell and the text 'NULL' give different
    // strings.
    if (v.is_null()) return "NULL";
    if (v.is_int()) return std::to_string(v.as_int());
    // Reals print in general format with 17 significant digits, enough to tell neighbouring
    // doubles apart. 45.5 prints as 45.5 and a stored 30.0 prints as 30, which is how the kennel
    // card expects a price of 30.
    if (v.is_real()) {
        std::ostringstream out;
        out.precision(17);
        out << v.as_double();
        return out.str();
    }
    // The quotes keep the text '1' apart from the integer 1, so a column that stores the wrong
    // type fails the comparison.
    if (v.is_text()) return "'" + v.text() + "'";
    // Anything that is not NULL, integer, real or text is a blob, written as x'..' in hex.
    std::ostringstream out;
    out << "x'" << std::hex;
    // std::hex does not pad, so a byte below 16 gets a leading zero: the bytes 0x0a and 0xff give
    // x'0aff'. int(b) makes the byte print as a number rather than as a character.
    for (unsigned char b : v.blob()) out << (b < 16 ? "0" : "") << int(b);
    return out.str() + "'";
}

// Joins a row's cells with '|', so the dog_behaviors row (1, 'Good', ...) reads "1|'Good'|..."
// just as the expected strings are written.
std::string describe(const Row& r) {
    std::string out;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (i) out += '|';
        out += describe(r.at(i));
    }
    return out;
}

std::vector<std::string> describe_all(const wagbury::core::Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(describe(r));
    return out;
}

// Takes the first column of each row as text, for queries that select only a name.
std::vector<std::string> names(const wagbury::core::Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.at(0).text());
    return out;
}

std::string upper(std::string s) {
    // The cast to unsigned char keeps negative char values away from toupper, which does not
    // accept them.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "name TYPE [NOT NULL] [DEFAULT x] [PRIMARY KEY]" from one table_info row.
std::string describe_column(const Row& r) {
    // The type is empty for sqlite_sequence, so its columns come out as "name " and "seq " with a
    // trailing space. dflt_value is the default's SQL text, so a text default keeps its quotes
    // ('N') and CURRENT_TIMESTAMP has none.
    std::string s = r["name"].text() + " " + r["type"].text();
    if (r["notnull"].as_int() != 0) s += " NOT NULL";
    if (!r["dflt_value"].is_null()) s += " DEFAULT " + r["dflt_value"].text();
    // pk is set on every column of a composite key, so each of the three key columns of
    // appointment_totals ends with PRIMARY KEY.
    if (r["pk"].as_int() != 0) s += " PRIMARY KEY";
    return s;
}

// Columns in declaration (cid) order, each in the describe_column form that EXPECTED_TABLES uses.
std::vector<std::string> columns_of(Connection& db, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : db.query("SELECT * FROM pragma_table_info(?) ORDER BY cid", table))
        out.push_back(describe_column(r));
    return out;
}

// The WHERE clause of a partial index, normalised so that spacing and the
// order of AND-ed terms do not matter: "is_deleted='N' AND status='pending'".
std::string where_clause(const std::string& sql) {
    // The search runs on an upper-cased copy of the same length, so the offset is valid in sql,
    // and adding 7 skips " WHERE ". Without a WHERE the result is empty and describe_index adds
    // nothing.
    auto at = upper(sql).find(" WHERE ");
    if (at == std::string::npos) return "";
    // Splitting on whitespace and gluing each term's words back together drops all spacing, so
    // "is_deleted = 'N'" becomes "is_deleted='N'".
    std::istringstream words(sql.substr(at + 7));
    // Starts with one empty term to hold the words before the first AND; each AND, in any case,
    // opens a new term.
    std::vector<std::string> terms(1);
    for (std::string w; words >> w;) {
        if (upper(w) == "AND") terms.emplace_back();
        else terms.back() += w;
    }
    // Sorting makes "status = 'pending' AND is_deleted = 'N'" and the reverse order both read
    // "is_deleted='N' AND status='pending'".
    std::sort(terms.begin(), terms.end());
    std::string out;
    for (const auto& t : terms) out += (out.empty() ? "" : " AND ") + t;
    return out;
}

// "table(col, col)" plus " WHERE ..." for a partial index.
std::string describe_index(Connection& db, const std::string& name, const std::string& table,
                           const std::string& sql) {
    // rfind from position 0 is a prefix test, so only a statement starting with CREATE UNIQUE is
    // marked UNIQUE.
    std::string out = (upper(sql).rfind("CREATE UNIQUE", 0) == 0 ? "UNIQUE " : "") + table + "(";
    bool first = true;
    // seqno is the order of the index's key columns, so appointments(customer_id, appt_date) and
    // appointments(appt_date, customer_id) stay different.
    for (const auto& r : db.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", name)) {
        out += (first ? "" : ", ") + r["name"].text();
        first = false;
    }
    out += ")";
    if (auto w = where_clause(sql); !w.empty()) out += " WHERE " + w;
    return out;
}

// Everything about a database's structure that the program relies on.
struct Shape {
    std::vector<std::string> table_order;  // as the database lists them
    // Table name to its columns, in describe_column form and declaration order.
    std::map<std::string, std::vector<std::string>> tables;
    // Tables whose stored CREATE statement contains the word AUTOINCREMENT anywhere.
    std::set<std::string> autoincrement;
    // UNIQUE and non-integer PRIMARY KEY constraints: "table(column COLLATION)".
    std::set<std::string> unique_keys;
    // Each value is in describe_index form, with any WHERE terms sorted.
    std::map<std::string, std::string> indexes;  // the program's own, by name
    // View name to its result column names, in order.
    std::map<std::string, std::vector<std::string>> views;
};

Shape shape_of(Connection& db) {
    Shape s;
    // rowid order in sqlite_master follows the order entries were written, which for a new
    // database is the order of creation.
    for (const auto& r : db.query("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
        const std::string table = r["name"].text();
        s.table_order.push_back(table);
        s.tables[table] = columns_of(db, table);
        // A plain substring test on the stored CREATE text, after upper-casing.
        if (upper(r["sql"].text()).find("AUTOINCREMENT") != std::string::npos) s.autoincrement.insert(table);
        // Origin 'u' is a UNIQUE constraint and 'pk' a PRIMARY KEY, while indexes from CREATE
        // INDEX ('c') are left to the indexes map. An INTEGER PRIMARY KEY is the rowid itself and
        // has no index, so id columns never appear here, while settings(key) does.
        for (const auto& idx :
             db.query("SELECT name FROM pragma_index_list(?) WHERE origin IN ('u', 'pk')", table)) {
            std::string key = table + "(";
            bool first = true;
            // index_xinfo also lists the rowid that the index carries, and key = 1 keeps only the
            // key columns. coll gives each column's collation, which is what tells users(username
            // NOCASE) apart from customers(email BINARY).
            for (const auto& c : db.query("SELECT name, coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                                          idx["name"].text())) {
                key += (first ? "" : ", ") + c["name"].text() + " " + upper(c["coll"].text());
                first = false;
            }
            s.unique_keys.insert(key + ")");
        }
    }
    // The automatic indexes behind UNIQUE and PRIMARY KEY have no SQL text, so they are left out
    // here and show up only in unique_keys.
    for (const auto& r : db.query("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
        s.indexes[r["name"].text()] = describe_index(db, r["name"].text(), r["tbl_name"].text(), r["sql"].text());
    for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'view'")) {
        std::vector<std::string> cols;
        // table_info also works on a view, giving its result column names in order.
        for (const auto& c : db.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", r["name"].text()))
            cols.push_back(c["name"].text());
        s.views[r["name"].text()] = cols;
    }
    return s;
}

// Compares everything but the order of the tables, which on a migrated
// database is the order its versions created them in.
void expect_same_structure(const Shape& actual, const Shape& expected) {
    // table_order is the one field left out; every other field must match exactly.
    EXPECT_EQ(actual.tables, expected.tables);
    EXPECT_EQ(actual.autoincrement, expected.autoincrement);
    EXPECT_EQ(actual.unique_keys, expected.unique_keys);
    EXPECT_EQ(actual.indexes, expected.indexes);
    EXPECT_EQ(actual.views, expected.views);
}

// The shape of a database made new by one start.
Shape new_database_shape() {
    // Builds a throwaway database in its own TempDataDir and returns its shape, as the reference
    // the migration tests compare against. With ADMIN_PASSWORD set, the start writes no password
    // file.
    TempDataDir data;
    ScopedEnv pass("ADMIN_PASSWORD", "reference-pass");
    start_up();
    Connection db(data.db());
    return shape_of(db);
}

// Every schema object and every row of every table, for before/after checks.
std::vector<std::string> dump(Connection& db) {
    // Schema entries sorted by type and name, then every table's rows, so two dumps compare equal
    // only if nothing in structure or data changed.
    std::vector<std::string> out;
    for (const auto& r : db.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"))
        out.push_back("schema: " + describe(r));
    for (const auto& t : names(db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")))
        for (const auto& r : db.query("SELECT * FROM \"" + t + "\" ORDER BY " + (t.ends_with("_totals") ? "1, 2" : "rowid")))
            out.push_back(t + ": " + describe(r));
    return out;
}

std::optional<std::string> setting(Connection& db, const char* key) {
    // Tests compare the result with std::nullopt for keys they expect to have no row.
    return db.scalar("SELECT value FROM settings WHERE key = ?", key).opt_text();
}

// ------------------------------------------------------ the expected form

const char* const IS_DELETED = "is_deleted TEXT NOT NULL DEFAULT 'N'";
// These strings, like IS_DELETED, are shared by many entries of EXPECTED_TABLES and are written in
// describe_column form. A column with no NOT NULL or DEFAULT is just its name and type.
const char* const DELETED_AT = "deleted_at TEXT";
const char* const ID = "id INTEGER PRIMARY KEY";
// CURRENT_TIMESTAMP is an expression default, so it appears without the quotes a text default such
// as 'N' keeps.
const char* const CREATED_AT = "created_at TEXT DEFAULT CURRENT_TIMESTAMP";

// Every table of a new database, in creation order, with its final columns.
const std::vector<std::pair<std::string, std::vector<std::string>>> EXPECTED_TABLES = {
    {"dog_behaviors", {ID, "name TEXT NOT NULL", "description TEXT", IS_DELETED, DELETED_AT}},
    {"sqlite_sequence", {"name ", "seq "}},
    {"customers",
     {ID, "name TEXT NOT NULL", "company TEXT", "email TEXT NOT NULL", "phone TEXT",
      "status TEXT DEFAULT 'Prospective'", "lifetime_value REAL DEFAULT 0", "notes TEXT", CREATED_AT,
      "address_street TEXT", "address_city TEXT", "address_state TEXT", "address_zip TEXT", "dog_name TEXT",
      "dog_type TEXT", "dog_behavior_id INTEGER", "behavior_explanation TEXT", "dog_photo TEXT", IS_DELETED,
      DELETED_AT}},
    {"appointments",
     {ID, "customer_id INTEGER", "title TEXT NOT NULL", "appt_date TEXT NOT NULL", "appt_time TEXT NOT NULL",
      "duration INTEGER DEFAULT 30", "type TEXT DEFAULT 'Meeting'", "location TEXT", "notes TEXT",
      "status TEXT DEFAULT 'Scheduled'", CREATED_AT, "price REAL DEFAULT 0", "dog_id INTEGER",
      "remind_email TEXT NOT NULL DEFAULT 'N'", "remind_sms TEXT NOT NULL DEFAULT 'N'", IS_DELETED, DELETED_AT}},
    {"emails",
     {ID, "customer_id INTEGER", "to_address TEXT NOT NULL", "to_name TEXT", "subject TEXT NOT NULL",
      "body_text TEXT", "body_html TEXT", "status TEXT DEFAULT 'sent'", "error_msg TEXT", "blast_id TEXT",
      "sent_at TEXT DEFAULT CURRENT_TIMESTAMP", "created_at TEXT", IS_DELETED, DELETED_AT}},
    {"users",
     {ID, "username TEXT NOT NULL", "password_hash TEXT NOT NULL", "display_name TEXT NOT NULL",
      "role TEXT NOT NULL DEFAULT 'user'", "is_active INTEGER NOT NULL DEFAULT 1", CREATED_AT, IS_DELETED,
      DELETED_AT}},
    {"settings",
     {"key TEXT PRIMARY KEY", "value TEXT NOT NULL DEFAULT ''", "updated_at TEXT DEFAULT CURRENT_TIMESTAMP",
      IS_DELETED, DELETED_AT}},
    {"time_entries",
     {ID, "user_id INTEGER NOT NULL", "clock_in TEXT NOT NULL", "clock_out TEXT", "notes TEXT", CREATED_AT,
      "duration_minutes INTEGER", IS_DELETED, DELETED_AT}},
    {"dogs",
     {ID, "customer_id INTEGER NOT NULL", "dog_name TEXT", "dog_type TEXT", "dog_behavior_id INTEGER",
      "behavior_explanation TEXT", "dog_photo TEXT", "sort_order INTEGER DEFAULT 0", CREATED_AT, IS_DELETED,
      DELETED_AT, "archived TEXT NOT NULL DEFAULT 'N'"}},
    {"dog_backfill_queue", {"customer_id INTEGER PRIMARY KEY"}},
    {"business",
     {ID, "name TEXT", "address TEXT", "phone TEXT", "owner TEXT", "logo BLOB", "logo_mime TEXT",
      "updated_at TEXT DEFAULT CURRENT_TIMESTAMP", "gradient_start TEXT DEFAULT '#2c3e50'",
      "gradient_end TEXT DEFAULT '#e67e22'", "timezone TEXT DEFAULT 'UTC'", "daily_alert_time TEXT DEFAULT ''",
      IS_DELETED, DELETED_AT}},
    {"message_outbox",
     {ID, "channel TEXT NOT NULL", "to_address TEXT", "to_name TEXT", "to_phone TEXT", "subject TEXT", "body TEXT",
      "ics_text TEXT", "provider TEXT", "related_type TEXT", "related_id INTEGER",
      "status TEXT NOT NULL DEFAULT 'pending'", "attempts INTEGER NOT NULL DEFAULT 0",
      "max_attempts INTEGER NOT NULL DEFAULT 5", "error_msg TEXT", "scheduled_for TEXT", CREATED_AT, "sent_at TEXT",
      IS_DELETED, DELETED_AT}},
    {"intake_inbox",
     {ID, "submission_id TEXT", "source TEXT DEFAULT 'email'", "received_at TEXT", "owner_name TEXT",
      "owner_email TEXT", "owner_phone TEXT", "address_street TEXT", "address_city TEXT", "address_state TEXT",
      "address_zip TEXT", "dog_name TEXT", "dog_type TEXT", "dog_notes TEXT", "preferred_days TEXT",
      "preferred_times TEXT", "raw_json TEXT", "message_uid TEXT", "status TEXT NOT NULL DEFAULT 'pending'",
      "customer_id INTEGER", "error_msg TEXT", CREATED_AT, IS_DELETED, DELETED_AT}},
    {"appointment_totals",
     {"status TEXT NOT NULL PRIMARY KEY", "is_deleted TEXT NOT NULL PRIMARY KEY", "month TEXT NOT NULL PRIMARY KEY",
      "row_count INTEGER NOT NULL DEFAULT 0", "price_micros INTEGER NOT NULL DEFAULT 0"}},
    {"customer_totals", {"is_deleted TEXT NOT NULL PRIMARY KEY", "row_count INTEGER NOT NULL DEFAULT 0"}},
};

// Values are in describe_index form: a UNIQUE prefix where it applies, key columns in order, and a
// WHERE whose AND terms are sorted. So idx_outbox_due lists is_deleted before status, whatever
// order its statement used. None of these entries is UNIQUE.
const std::map<std::string, std::string> EXPECTED_INDEXES = {
    {"idx_appt_active_day", "appointments(appt_date, appt_time, status, customer_id, title, is_deleted) WHERE is_deleted='N'"},
    {"idx_appt_customer", "appointments(customer_id)"},
    {"idx_appt_customer_history", "appointments(customer_id, appt_date, appt_time)"},
    {"idx_appt_dog", "appointments(dog_id)"},
    {"idx_intake_pending", "intake_inbox(status) WHERE is_deleted='N'"},
    {"idx_outbox_due", "message_outbox(scheduled_for, id) WHERE is_deleted='N' AND status='pending'"},
    {"idx_dogs_customer", "dogs(customer_id, sort_order, id)"},
    {"idx_emails_customer", "emails(customer_id)"},
    {"idx_time_user", "time_entries(user_id, clock_in)"},
    {"idx_customers_active_name", "customers(name) WHERE is_deleted='N'"},
    {"idx_customers_active_created", "customers(created_at, id) WHERE is_deleted='N'"},
    {"idx_appt_scheduled_date", "appointments(appt_date, is_deleted, price) WHERE status='Scheduled'"},
};

// Listed in name order, because the test queries trigger names ORDER BY name.
const std::vector<std::string> EXPECTED_TRIGGERS = {
    "trg_appt_totals_delete",           "trg_appt_totals_insert",           "trg_appt_totals_update",
    "trg_customer_totals_delete",       "trg_customer_totals_insert",       "trg_customer_totals_update",
    "trg_dog_backfill_customer_insert", "trg_dog_backfill_customer_update", "trg_dog_backfill_dog_delete",
    "trg_dog_backfill_dog_move"};

// The result columns of the kennel_cards view, in order.
const std::vector<std::string> EXPECTED_VIEW_COLUMNS = {
    "customer_id", "owner_name", "phone", "email", "dog_name", "dog_type", "dog_photo", "behavior_explanation",
    "behavior_name", "visit_id", "visit_title", "visit_date", "visit_time", "visit_type", "visit_status",
    "visit_price", "visit_notes"};

// ---------------------------------------------- databases of old versions

// The tables as the first versions made them: no address, dog, price,
// reminder or soft-delete columns, and none of the later tables.
const char* const OLDEST_DDL = R"SQL(
CREATE TABLE dog_behaviors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT
);
INSERT INTO dog_behaviors (name, description) VALUES
    ('Good', 'Well-behaved, friendly, no concerns'),
    ('Bad', 'Aggressive or difficult to handle'),
    ('Problematic', 'Requires special attention or precautions');
CREATE TABLE customers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    company TEXT,
    email TEXT NOT NULL UNIQUE,
    phone TEXT,
    status TEXT DEFAULT 'Prospective',
    lifetime_value REAL DEFAULT 0,
    notes TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE appointments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    customer_id INTEGER REFERENCES customers(id) ON DELETE SET NULL,
    title TEXT NOT NULL,
    appt_date TEXT NOT NULL,
    appt_time TEXT NOT NULL,
    duration INTEGER DEFAULT 30,
    type TEXT DEFAULT 'Meeting',
    location TEXT,
    notes TEXT,
    status TEXT DEFAULT 'Scheduled',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE emails (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    customer_id INTEGER REFERENCES customers(id) ON DELETE SET NULL,
    to_address TEXT NOT NULL,
    to_name TEXT,
    subject TEXT NOT NULL,
    body_text TEXT,
    body_html TEXT,
    status TEXT DEFAULT 'sent',
    error_msg TEXT,
    blast_id TEXT,
    sent_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_hash TEXT NOT NULL,
    display_name TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'user',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT '',
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE time_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    clock_in TEXT NOT NULL,
    clock_out TEXT,
    notes TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// A version that kept one dog per customer on the customer row.
const char* const SINGLE_DOG_DDL = R"SQL(
ALTER TABLE customers ADD COLUMN address_street TEXT;
ALTER TABLE customers ADD COLUMN address_city TEXT;
ALTER TABLE customers ADD COLUMN address_state TEXT;
ALTER TABLE customers ADD COLUMN address_zip TEXT;
ALTER TABLE customers ADD COLUMN dog_name TEXT;
ALTER TABLE customers ADD COLUMN dog_type TEXT;
ALTER TABLE customers ADD COLUMN dog_behavior_id INTEGER;
ALTER TABLE customers ADD COLUMN behavior_explanation TEXT;
ALTER TABLE customers ADD COLUMN dog_photo TEXT;
ALTER TABLE appointments ADD COLUMN price REAL DEFAULT 0;
)SQL";

// A later version: the dogs table, a business profile with one colour, and
// soft deletion on users only.
const char* const LATER_DDL = R"SQL(
ALTER TABLE appointments ADD COLUMN dog_id INTEGER;
ALTER TABLE appointments ADD COLUMN remind_email TEXT NOT NULL DEFAULT 'N';
ALTER TABLE appointments ADD COLUMN remind_sms TEXT NOT NULL DEFAULT 'N';
ALTER TABLE time_entries ADD COLUMN duration_minutes INTEGER;
ALTER TABLE emails ADD COLUMN created_at TEXT;
CREATE TABLE dogs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    customer_id INTEGER NOT NULL REFERENCES customers(id) ON DELETE CASCADE,
    dog_name TEXT,
    dog_type TEXT,
    dog_behavior_id INTEGER REFERENCES dog_behaviors(id),
    behavior_explanation TEXT,
    dog_photo TEXT,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE business (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    name TEXT,
    address TEXT,
    phone TEXT,
    owner TEXT,
    logo BLOB,
    logo_mime TEXT,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
ALTER TABLE business ADD COLUMN gradient_start TEXT DEFAULT '#2c3e50';
INSERT INTO business (id, name) VALUES (1, 'Suds & Snips');
ALTER TABLE users ADD COLUMN is_deleted TEXT NOT NULL DEFAULT 'N';
ALTER TABLE users ADD COLUMN deleted_at TEXT;
)SQL";

// Customers of old versions with every shape of single-dog data.
struct OldCustomer {
    // expect_backfilled_dogs finds each entry again by email, so every email must differ; the old
    // schemas also make email UNIQUE.
    const char* name;
    const char* email;
    // std::nullopt is bound as SQL NULL. "Empty Dog" stores empty strings instead, to show that
    // empty text counts as no dog.
    std::optional<std::string> dog_name, dog_type;
    // An id in dog_behaviors, whose three seeded rows are 1 Good, 2 Bad and 3 Problematic.
    std::optional<std::int64_t> behavior_id;
    std::optional<std::string> explanation, photo;
    // expect_backfilled_dogs requires exactly one dogs row when this is true and the database has
    // the dog columns, and none otherwise.
    bool gets_dog;  // where the customer row carries the dog columns at all
};

// Inserted in this order into an empty table, these get ids 1 to 7, so the old appointment's
// customer_id 1 is "Name Only".
const std::vector<OldCustomer> OLD_CUSTOMERS = {
    {"Name Only", "name@example.test", "Rex", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
    {"Type Only", "type@example.test", std::nullopt, "Poodle", std::nullopt, std::nullopt, std::nullopt, true},
    {"Photo Only", "photo@example.test", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "rex.jpg", true},
    {"Behaviour Only", "behaviour@example.test", std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt, true},
    {"All Five", "five@example.test", "Bella", "Beagle", 3, "Nips when nervous", "bella.png", true},
    // Empty texts and notes alone are no dog.
    {"Empty Dog", "empty@example.test", "", "", std::nullopt, "Notes only", "", false},
    {"No Dog", "none@example.test", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
};

struct OldDatabase {
    // Shown through SCOPED_TRACE when a case fails.
    const char* label;
    // Scripts run in order, each building on the one before; every list starts with OLDEST_DDL.
    std::vector<const char*> ddl;
    bool dog_columns;    // customers carry the single-dog columns
    bool customers;      // OLD_CUSTOMERS and one appointment are present
    bool existing_dog;   // one more customer who already has a dogs row
    // Stored before the start. Any key other than disable_login and timeclock_enabled must come
    // through unchanged.
    std::vector<std::pair<std::string, std::string>> settings;
    // nullptr leaves the users table empty.
    const char* users_sql;
    // Afterwards:
    std::optional<std::string> disable_login, timeclock_enabled;
    std::vector<std::string> users;  // "username/role/is_deleted" in id order
    // The expected MigrationReport::seeded_admin. Among these cases, only the database with no
    // account at all gets one; an inactive user or a soft-deleted admin is enough to prevent
    // seeding.
    bool seeds_admin;
};

// Four cases, running from the oldest schema up to one with the dogs table and soft deletion on
// users.
const std::vector<OldDatabase> OLD_DATABASES = {
    {"oldest form, no settings, an account ADMIN",
     {OLDEST_DDL},
     false,
     true,
     false,
     {},
     "INSERT INTO users (username, password_hash, display_name, role) VALUES ('ADMIN', 'x', 'Owner', 'admin')",
     "0",
     "1",
     {"ADMIN/admin/N"},
     false},
    {"single-dog customers, time clock stored off, an inactive plain user Admin",
     {OLDEST_DDL, SINGLE_DOG_DDL},
     true,
     true,
     false,
     {{"timeclock_enabled", "0"}, {"smtp_host", "mail.example.test"}},
     "INSERT INTO users (username, password_hash, display_name, role, is_active)"
     " VALUES ('Admin', 'x', 'Front desk', 'user', 0)",
     "0",
     "0",
     {"Admin/user/N"},
     false},
    {"dogs table present, sign-in screen stored off, a soft-deleted admin",
     {OLDEST_DDL, SINGLE_DOG_DDL, LATER_DDL},
     true,
     true,
     true,
     {{"disable_login", "1"}},
     "INSERT INTO users (username, password_hash, display_name, role, is_deleted, deleted_at)"
     " VALUES ('admin', 'x', 'Administrator', 'admin', 'Y', '2024-01-01 10:00:00')",
     "1",
     "1",
     {"admin/admin/Y"},
     false},
    {"old but never used: no customers, settings or accounts",
     {OLDEST_DDL, SINGLE_DOG_DDL, LATER_DDL},
     true,
     false,
     false,
     {},
     nullptr,
     std::nullopt,
     std::nullopt,
     {"admin/admin/N"},
     true},
};

void build_old_database(const fs::path& file, const OldDatabase& c) {
    // Opens the file directly, before any start has run on it.
    Connection db(file);
    // exec runs a whole multi-statement script, while execute below runs one statement with bound
    // values.
    for (const char* sql : c.ddl) db.exec(sql);
    if (c.customers) {
        for (const auto& oc : OLD_CUSTOMERS) {
            // The dog columns exist only when SINGLE_DOG_DDL ran; without them, only name and
            // email are stored.
            if (c.dog_columns)
                db.execute(
                    "INSERT INTO customers (name, email, dog_name, dog_type, dog_behavior_id, behavior_explanation,"
                    " dog_photo) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    oc.name, oc.email, oc.dog_name, oc.dog_type, oc.behavior_id, oc.explanation, oc.photo);
            else
                db.execute("INSERT INTO customers (name, email) VALUES (?, ?)", oc.name, oc.email);
        }
        // customer_id 1 is the first OLD_CUSTOMERS entry. Price and the later columns are left to
        // their defaults, or for the migration to add.
        db.execute(
            "INSERT INTO appointments (customer_id, title, appt_date, appt_time) VALUES (1, 'Old visit', '2019-03-04', "
            "'09:00')");
    }
    // Only used together with LATER_DDL, whose dogs table this needs. The dogs row has sort_order
    // 2, so the test can tell it apart from a row the backfill would make with 0, and it must
    // remain that customer's only dog.
    if (c.existing_dog) {
        db.execute("INSERT INTO customers (name, email, dog_name) VALUES ('Has A Dog', 'has@example.test', 'Rex')");
        // last_insert_id is the customer inserted just above.
        db.execute("INSERT INTO dogs (customer_id, dog_name, sort_order) VALUES (?, 'Rex', 2)", db.last_insert_id());
    }
    for (const auto& [key, value] : c.settings)
        db.execute("INSERT INTO settings (key, value) VALUES (?, ?)", key, value);
    if (c.users_sql) db.exec(c.users_sql);
}

std::vector<std::string> user_summary(Connection& db) {
    std::vector<std::string> out;
    // Rows in id order, matching the form of OldDatabase::users.
    for (const auto& r : db.query("SELECT username, role, is_deleted FROM users ORDER BY id"))
        out.push_back(r["username"].text() + "/" + r["role"].text() + "/" + r["is_deleted"].text());
    return out;
}

// Each OLD_CUSTOMERS entry has exactly the dogs rows the backfill owes it.
void expect_backfilled_dogs(Connection& db, bool dog_columns) {
    // Each customer's dogs are found through the customer's email, which is unique.
    for (const auto& oc : OLD_CUSTOMERS) {
        SCOPED_TRACE(oc.name);
        auto dogs = db.query(
            "SELECT d.dog_name, d.dog_type, d.dog_behavior_id, d.behavior_explanation, d.dog_photo, d.sort_order,"
            " d.is_deleted, d.archived FROM dogs d JOIN customers c ON c.id = d.customer_id WHERE c.email = ?",
            oc.email);
        // Without the dog columns, or for an entry that carries no dog, the backfill must leave no
        // dogs row.
        if (!(dog_columns && oc.gets_dog)) {
            EXPECT_TRUE(dogs.empty());
            continue;
        }
        // An ASSERT inside this helper returns from the whole helper, so the customers after a
        // failing one go unchecked.
        ASSERT_EQ(dogs.size(), 1u);
        const auto& d = dogs[0];
        // Each field must come through as stored, NULLs included; "Photo Only", for example, gets
        // a row whose name and type are NULL.
        EXPECT_EQ(d["dog_name"].opt_text(), oc.dog_name);
        EXPECT_EQ(d["dog_type"].opt_text(), oc.dog_type);
        EXPECT_EQ(d["dog_behavior_id"].opt_int(), oc.behavior_id);
        EXPECT_EQ(d["behavior_explanation"].opt_text(), oc.explanation);
        EXPECT_EQ(d["dog_photo"].opt_text(), oc.photo);
        // Backfilled rows start at sort_order 0, not deleted and not archived.
        EXPECT_EQ(d["sort_order"].opt_int(), 0);
        EXPECT_EQ(d["is_deleted"].text(), "N");
        EXPECT_EQ(d["archived"].text(), "N");
    }
}

}  // namespace

// ------------------------------------------------------------ new database

TEST(SchemaNewDatabase, HasTheFinalTablesColumnsViewIndexesAndSeededRows) {
    TempDataDir data;
    ScopedEnv pass("ADMIN_PASSWORD", "new-db-pass");
    start_up();
    Connection db(data.db());
    const Shape s = shape_of(db);

    std::vector<std::string> expected_order;
    for (const auto& [table, columns] : EXPECTED_TABLES) {
        expected_order.push_back(table);
        SCOPED_TRACE(table);
        // A missing table compares as an empty list, so the failure shows every expected column
        // instead of throwing from at().
        EXPECT_EQ(s.tables.count(table) ? s.tables.at(table) : std::vector<std::string>{}, columns);
    }
    // SQLite creates sqlite_sequence along with the first AUTOINCREMENT table, which is why it
    // sits second, right after dog_behaviors.
    EXPECT_EQ(s.table_order, expected_order);
    // Ids are never reused: every table with an id counts with AUTOINCREMENT
    // except the one-row business profile.
    EXPECT_EQ(s.autoincrement, (std::set<std::string>{"dog_behaviors", "customers", "appointments", "emails", "users",
                                                      "time_entries", "dogs", "message_outbox", "intake_inbox"}));
    // INTEGER PRIMARY KEY id columns have no index and do not appear. The text key of settings and
    // the composite keys of the totals tables do appear, all BINARY except the user name.
    EXPECT_EQ(s.unique_keys,
              (std::set<std::string>{"dog_behaviors(name BINARY)", "customers(email BINARY)",
                                     "users(username NOCASE)", "settings(key BINARY)",
                                     "intake_inbox(submission_id BINARY)",
                                     "appointment_totals(status BINARY, is_deleted BINARY, month BINARY)",
                                     "customer_totals(is_deleted BINARY)"}));
    EXPECT_EQ(s.indexes, EXPECTED_INDEXES);
    EXPECT_EQ(s.views, (std::map<std::string, std::vector<std::string>>{{"kennel_cards", EXPECTED_VIEW_COLUMNS}}));
    EXPECT_EQ(names(db.query("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name")),
              EXPECTED_TRIGGERS);

    // The three behaviours, ids 1 to 3, which OLD_CUSTOMERS' behavior_id values refer to.
    EXPECT_EQ(describe_all(db.query("SELECT id, name, description FROM dog_behaviors ORDER BY id")),
              (std::vector<std::string>{"1|'Good'|'Well-behaved, friendly, no concerns'",
                                        "2|'Bad'|'Aggressive or difficult to handle'",
                                        "3|'Problematic'|'Requires special attention or precautions'"}));
    // A new database runs on the shipped defaults: only the marker is stored.
    EXPECT_EQ(describe_all(db.query("SELECT key, value FROM settings")),
              std::vector<std::string>{"'app_defaults_v206'|'1'"});
    // A new database has no business profile row.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM business").as_int(), 0);
}

TEST(SchemaNewDatabase, SeedsOneActiveAdministratorWithTheConfiguredNameAndPassword) {
    struct Case {
        const char* username_env;
        const char* expected;
    };
    // With no ADMIN_USERNAME value the account is named admin; with "owner" it is named owner.
    for (const Case& c : {Case{nullptr, "admin"}, Case{"owner", "owner"}}) {
        SCOPED_TRACE(c.expected);
        TempDataDir data;
        ScopedEnv user("ADMIN_USERNAME", c.username_env);
        ScopedEnv pass("ADMIN_PASSWORD", "Correct Horse 42");
        const MigrationReport report = start_up();
        EXPECT_TRUE(report.seeded_admin);
        EXPECT_FALSE(report.generated_password_file.has_value());
        // A configured password means no password file is written.
        EXPECT_FALSE(fs::exists(data.path() / wagbury::core::INITIAL_PASSWORD_FILE));

        Connection db(data.db());
        auto users = db.query("SELECT username, display_name, role, is_active, is_deleted, password_hash FROM users");
        ASSERT_EQ(users.size(), 1u);
        const auto& u = users[0];
        // describe keeps the quotes, so this also checks that the name is stored as text.
        EXPECT_EQ(describe(u["username"]), "'" + std::string(c.expected) + "'");
        EXPECT_EQ(u["display_name"].text(), "Administrator");
        EXPECT_EQ(u["role"].text(), "admin");
        EXPECT_EQ(u["is_active"].opt_int(), 1);
        EXPECT_EQ(u["is_deleted"].text(), "N");
        EXPECT_TRUE(wagbury::core::verify_password(u["password_hash"].text(), "Correct Horse 42"));
        // The check is case-sensitive: the same phrase in lower case fails.
        EXPECT_FALSE(wagbury::core::verify_password(u["password_hash"].text(), "correct horse 42"));
    }
}

TEST(SchemaNewDatabase, GeneratesAPrivatePasswordFileOnceAndASecondStartChangesNothing) {
    TempDataDir data;
    ScopedEnv user("ADMIN_USERNAME", nullptr);
    // With neither a name nor a password configured, the start must make up a password and write
    // it to a file in the data folder.
    ScopedEnv pass("ADMIN_PASSWORD", nullptr);
    const fs::path file = data.path() / wagbury::core::INITIAL_PASSWORD_FILE;

    const MigrationReport first = start_up();
    EXPECT_TRUE(first.seeded_admin);
    ASSERT_TRUE(first.generated_password_file.has_value());
    EXPECT_EQ(*first.generated_password_file, file);
    ASSERT_TRUE(fs::is_regular_file(file));
    // Masking with perms::all drops the special bits; only owner read and write may remain, that
    // is mode 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // No file named like the password file plus ".tmp" may remain beside it.
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));

    auto read_file = [&] {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    const std::string content = read_file();
    // The password is the file's first line, read up to the first newline.
    std::string password = content.substr(0, content.find('\n'));
    EXPECT_GE(password.size(), 12u);

    Connection db(data.db());
    EXPECT_TRUE(wagbury::core::verify_password(
        db.scalar("SELECT password_hash FROM users WHERE username = 'admin'").text(), password));
    // A full snapshot of the database, to compare after a second start.
    const auto before = dump(db);

    const MigrationReport second = start_up();
    EXPECT_FALSE(second.seeded_admin);
    EXPECT_FALSE(second.generated_password_file.has_value());
    // The password file must not be rewritten either.
    EXPECT_EQ(read_file(), content);
    EXPECT_EQ(dump(db), before);
}

// ---------------------------------------------------------------- migration

TEST(SchemaMigration, BringsEarlierVersionsToTheNewFormKeepingTheirData) {
    // Taken once and compared against every case.
    const Shape fresh = new_database_shape();
    for (const OldDatabase& c : OLD_DATABASES) {
        SCOPED_TRACE(c.label);
        TempDataDir data;
        ScopedEnv user("ADMIN_USERNAME", nullptr);
        ScopedEnv pass("ADMIN_PASSWORD", "migration-pass");
        // The old database is written before any start, as an earlier version would have left it.
        build_old_database(data.db(), c);

        const MigrationReport report = start_up();
        EXPECT_EQ(report.seeded_admin, c.seeds_admin);
        // ADMIN_PASSWORD is set, so even the case that seeds an account writes no password file.
        EXPECT_FALSE(report.generated_password_file.has_value());

        Connection db(data.db());
        expect_same_structure(shape_of(db), fresh);
        if (c.customers) expect_backfilled_dogs(db, c.dog_columns);
        if (c.existing_dog) {
            // The existing dog keeps its sort_order 2, and the customer's own dog_name 'Rex' adds
            // no second row.
            EXPECT_EQ(describe_all(db.query("SELECT d.dog_name, d.sort_order FROM dogs d JOIN customers c"
                                            " ON c.id = d.customer_id WHERE c.email = 'has@example.test'")),
                      std::vector<std::string>{"'Rex'|2"});
        }
        if (c.customers) {
            // Old rows read the defaults of the columns added under them.
            EXPECT_EQ(describe_all(db.query("SELECT remind_email, remind_sms, is_deleted, deleted_at FROM appointments")),
                      std::vector<std::string>{"'N'|'N'|'N'|NULL"});
            // The price column added after the appointment was written reads its default, 0.
            EXPECT_EQ(db.scalar("SELECT price FROM appointments").as_double(-1), 0.0);
        }
        // The three behaviours from OLDEST_DDL stay three; the start does not add them a second
        // time.
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM dog_behaviors").as_int(), 3);

        EXPECT_EQ(setting(db, "disable_login"), c.disable_login);
        EXPECT_EQ(setting(db, "timeclock_enabled"), c.timeclock_enabled);
        // The marker is stored in every case, with or without customers.
        EXPECT_EQ(setting(db, "app_defaults_v206"), "1");
        for (const auto& [key, value] : c.settings) {
            // The two legacy keys are checked above against their expected values; every other
            // stored key, such as smtp_host, must come through unchanged.
            if (key != "disable_login" && key != "timeclock_enabled") {
                EXPECT_EQ(setting(db, key.c_str()), value);
            }
        }

        EXPECT_EQ(user_summary(db), c.users);
        if (c.seeds_admin) {
            // The seeded account takes its password from ADMIN_PASSWORD.
            EXPECT_TRUE(wagbury::core::verify_password(
                db.scalar("SELECT password_hash FROM users WHERE username = 'admin'").text(), "migration-pass"));
        }

        // Running the start again changes nothing at all.
        const auto before = dump(db);
        const MigrationReport again = start_up();
        // The first start left an account, so the second seeds no one.
        EXPECT_FALSE(again.seeded_admin);
        EXPECT_EQ(dump(db), before);
    }
}

TEST(SchemaMigration, CompletesAHalfMigratedDatabase) {
    // The reference shape is built in a separate folder before this one is made.
    const Shape fresh = new_database_shape();
    TempDataDir data;
    ScopedEnv user("ADMIN_USERNAME", nullptr);
    ScopedEnv pass("ADMIN_PASSWORD", "half-pass");
    // First a complete new database, which the script below takes apart.
    start_up();
    {
        // Take a finished database back to a state an interrupted start of
        // an earlier version could leave: the marker stored, the dogs table
        // there but short of its later columns, business short of its last
        // colours, soft deletion half done, no intake table, no view, some
        // indexes and the administrator missing.
        Connection db(data.db());
        db.exec(R"SQL(
DROP VIEW kennel_cards;
DROP INDEX idx_appt_active_day;
CREATE INDEX idx_appt_active_date ON appointments(appt_date, appt_time) WHERE is_deleted = 'N';
DROP INDEX idx_dogs_customer;
DROP INDEX idx_outbox_due;
DROP TABLE intake_inbox;
ALTER TABLE dogs DROP COLUMN archived;
ALTER TABLE dogs DROP COLUMN deleted_at;
ALTER TABLE dogs DROP COLUMN is_deleted;
ALTER TABLE customers DROP COLUMN deleted_at;
ALTER TABLE business DROP COLUMN deleted_at;
ALTER TABLE business DROP COLUMN is_deleted;
ALTER TABLE business DROP COLUMN daily_alert_time;
ALTER TABLE business DROP COLUMN timezone;
DELETE FROM users;
INSERT INTO customers (id, name, email, dog_name) VALUES (1, 'Has Dogs', 'has@example.test', 'Max');
INSERT INTO dogs (customer_id, dog_name, sort_order) VALUES (1, 'Max', 0), (1, 'Molly', 1);
INSERT INTO customers (id, name, email, dog_name, dog_type) VALUES (2, 'Not Yet Moved', 'late@example.test', 'Ziggy', 'Pug');
)SQL");
        // The marker survives the damage, and that is what later keeps the legacy settings from
        // being written.
        ASSERT_EQ(setting(db, "app_defaults_v206"), "1");
        const Shape half = shape_of(db);
        ASSERT_NE(half.tables, fresh.tables);
        // The new form has 12 indexes. Dropping three and losing idx_intake_pending with its table
        // leaves 8, and the narrower idx_appt_active_date makes 9.
        ASSERT_EQ(half.indexes.size(), 9u);  // with the narrower index of earlier versions
        ASSERT_TRUE(half.views.empty());
    }

    const MigrationReport report = start_up();
    // DELETE FROM users left no account, so this start seeds one.
    EXPECT_TRUE(report.seeded_admin);

    Connection db(data.db());
    // Because the index maps must be equal, this also requires the narrower idx_appt_active_date
    // to be gone and idx_appt_active_day to be back.
    expect_same_structure(shape_of(db), fresh);
    // Customer 1 already has Max and Molly, so its dog_name 'Max' adds nothing. Customer 2 had no
    // dogs row and gets Ziggy the Pug at sort_order 0. The columns dropped from dogs are back,
    // with their defaults.
    EXPECT_EQ(describe_all(db.query("SELECT customer_id, dog_name, dog_type, sort_order, is_deleted, archived FROM dogs"
                                    " ORDER BY id")),
              (std::vector<std::string>{"1|'Max'|NULL|0|'N'|'N'", "1|'Molly'|NULL|1|'N'|'N'",
                                        "2|'Ziggy'|'Pug'|0|'N'|'N'"}));
    // The marker was already there, so the legacy values are not stored even
    // though the database has customers.
    EXPECT_EQ(describe_all(db.query("SELECT key, value FROM settings")),
              std::vector<std::string>{"'app_defaults_v206'|'1'"});
    EXPECT_EQ(user_summary(db), std::vector<std::string>{"admin/admin/N"});

    const auto before = dump(db);
    start_up();
    // A further start must leave the dump unchanged.
    EXPECT_EQ(dump(db), before);
}

// Between two starts an older version (or anything else) may leave
// customers that carry a dog in their own columns and have no dogs rows.
// The next start gives each of them one, and no one else.
TEST(SchemaMigration, BackfillsCustomersLeftWithoutDogsBetweenStarts) {
    TempDataDir data;
    ScopedEnv pass("ADMIN_PASSWORD", "queue-pass");
    start_up();
    // Lists each customer's dogs, sorted by customer name and then by dogs row id.
    const auto dogs_of = [](Connection& db) {
        return describe_all(db.query("SELECT c.name, d.dog_name, d.dog_type FROM dogs d"
                                     " JOIN customers c ON c.id = d.customer_id ORDER BY c.name, d.id"));
    };
    {
        Connection db(data.db());
        // Customers 1 to 3 get matching dogs rows here, with customer 2 getting two. Customers 4
        // and 5 carry no dog.
        db.exec(R"SQL(
INSERT INTO customers (id, name, email, dog_name) VALUES (1, 'Keeps', 'keeps@example.test', 'Max');
INSERT INTO customers (id, name, email, dog_name) VALUES (2, 'Loses all', 'loses@example.test', 'Bo');
INSERT INTO customers (id, name, email, dog_name) VALUES (3, 'Gives away', 'gives@example.test', 'Pip');
INSERT INTO customers (id, name, email) VALUES (4, 'Set later', 'later@example.test');
INSERT INTO customers (id, name, email) VALUES (5, 'No dog', 'none@example.test');
INSERT INTO dogs (customer_id, dog_name) VALUES (1, 'Max'), (2, 'Bo'), (2, 'Bella'), (3, 'Pip');
)SQL");
    }
    start_up();  // the first three got their dogs rows when they were added
    {
        Connection db(data.db());
        // Nothing is left queued after a start.
        ASSERT_EQ(db.scalar("SELECT COUNT(*) FROM dog_backfill_queue").as_int(), 0);
        // After this script: customer 1 renames its column dog but keeps its row; 2 loses every
        // dog; 3's only dog moves to 1; 4 gains a dog type; 5 changes a field that is not a dog
        // column; and 6 is new with a dog.
        db.exec(R"SQL(
UPDATE customers SET dog_name = 'Rex' WHERE id = 1;
DELETE FROM dogs WHERE customer_id = 2;
UPDATE dogs SET customer_id = 1 WHERE customer_id = 3;
UPDATE customers SET dog_type = 'Pug' WHERE id = 4;
UPDATE customers SET notes = 'hi' WHERE id = 5;
INSERT INTO customers (id, name, email, dog_name, dog_type) VALUES (6, 'Added', 'added@example.test', 'Zig', 'Lab');
)SQL");
    }
    start_up();
    Connection db(data.db());
    // Traced: Keeps has Max and now also Pip, with nothing made from 'Rex'. Loses all gets Bo back
    // from its columns, Gives away gets Pip back, Set later gets a row with no name and type Pug,
    // No dog gets none, and Added gets Zig the Lab. Bella is gone.
    EXPECT_EQ(dogs_of(db), (std::vector<std::string>{"'Added'|'Zig'|'Lab'", "'Gives away'|'Pip'|NULL",
                                                     "'Keeps'|'Max'|NULL", "'Keeps'|'Pip'|NULL",
                                                     "'Loses all'|'Bo'|NULL", "'Set later'|NULL|'Pug'"}));
    // The queue is drained again.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM dog_backfill_queue").as_int(), 0);

    // A version that rebuilt the customers table lost its triggers: the next
    // start looks at every customer and puts them back.
    db.exec(R"SQL(
DROP TRIGGER trg_dog_backfill_customer_insert;
INSERT INTO customers (id, name, email, dog_name) VALUES (7, 'Unnoticed', 'unnoticed@example.test', 'Kit');
)SQL");
    // Customer 7 was added while the insert trigger was missing, so nothing queued it. The start
    // must still find it and recreate the trigger.
    start_up();
    EXPECT_EQ(describe_all(db.query("SELECT dog_name FROM dogs WHERE customer_id = 7")),
              std::vector<std::string>{"'Kit'"});
    // All ten triggers are back.
    EXPECT_EQ(names(db.query("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name")),
              EXPECTED_TRIGGERS);

    const auto before = dump(db);
    start_up();
    // The repaired database is stable under another start.
    EXPECT_EQ(dump(db), before);
}

// -------------------------------------------------------------- constraints

TEST(SchemaConstraints, EmailsAreUniqueExactlyAndUserNamesRegardlessOfCase) {
    TempDataDir data;
    ScopedEnv pass("ADMIN_PASSWORD", "constraints-pass");
    start_up();
    Connection db(data.db());

    // The placeholder takes the email. User rows differ only by username, all sharing the same
    // hash and display name.
    const char* const customer = "INSERT INTO customers (name, email) VALUES ('Pat', ?)";
    const char* const user = "INSERT INTO users (username, password_hash, display_name) VALUES (?, 'h', 'Someone')";
    struct Case {
        const char* label;
        const char* insert;
        const char* first;
        const char* second;
        bool refused;
    };
    // 'ADMIN' meets the administrator that the start seeded as 'admin'. Email compares exactly, so
    // the Quinn address in other case is stored as a second customer.
    const Case cases[] = {
        {"same e-mail", customer, "pat@example.test", "pat@example.test", true},
        {"e-mail differing only in case", customer, "quinn@example.test", "Quinn@Example.TEST", false},
        {"same user name", user, "alice", "alice", true},
        {"user name differing only in case", user, "bob", "BOB", true},
        {"the seeded administrator in capitals", user, nullptr, "ADMIN", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The first insert of each pair is not wrapped in the try below, so an error there ends
        // the test.
        if (c.first) db.execute(c.insert, c.first);
        if (!c.refused) {
            EXPECT_NO_THROW(db.execute(c.insert, c.second));
            continue;
        }
        try {
            db.execute(c.insert, c.second);
            ADD_FAILURE() << "the duplicate was stored";
        } catch (const DbError& e) {
            // Each refusal must be a uniqueness violation, not just any error.
            EXPECT_TRUE(e.is_unique_violation()) << e.what();
        }
    }
    // Customers: Pat once and Quinn twice, 3 in all. Users: the seeded admin, alice and bob, 3 in
    // all.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM customers").as_int(), 3);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM users").as_int(), 3);

    // The business profile holds one row at most, and that is no duplicate.
    db.execute("INSERT INTO business (id, name) VALUES (1, 'Wagbury')");
    try {
        db.execute("INSERT INTO business (id, name) VALUES (2, 'Second')");
        ADD_FAILURE() << "a second business row was stored";
    } catch (const DbError& e) {
        // The second row is refused as a constraint error that is not a uniqueness violation, so
        // something other than a UNIQUE key keeps id 2 out.
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT) << e.what();
        EXPECT_FALSE(e.is_unique_violation()) << e.what();
    }
}

// -------------------------------------------------------------------- view

TEST(SchemaKennelCards, OneRowPerVisitWithTheFirstDogDeletedRowsIncluded) {
    TempDataDir data;
    ScopedEnv pass("ADMIN_PASSWORD", "view-pass");
    start_up();
    Connection db(data.db());
    // Ann's dogs are inserted with sort_order 1 before sort_order 0, so the lower id is not her
    // first dog. Visit 11 and customer 2 are soft-deleted, and customer 3 has two dogs tied at
    // sort_order 0.
    db.exec(R"SQL(
INSERT INTO customers (id, name, email, phone) VALUES (1, 'Ann Owner', 'ann@example.test', '555-0101');
INSERT INTO dogs (customer_id, dog_name, dog_type, dog_behavior_id, behavior_explanation, dog_photo, sort_order)
    VALUES (1, 'Second', 'Pug', 1, 'calm', 'second.jpg', 1),
           (1, 'First', 'Collie', 2, 'snaps at dryers', 'first.jpg', 0);
INSERT INTO appointments (id, customer_id, title, appt_date, appt_time, type, status, price, notes, is_deleted)
    VALUES (10, 1, 'Bath for First', '2024-05-01', '09:00', 'Bath', 'Completed', 45.5, 'good boy', 'N'),
           (11, 1, 'Clip', '2024-06-01', '10:30', 'Bath,Clip', 'Cancelled', 30, NULL, 'Y');
INSERT INTO customers (id, name, email, is_deleted) VALUES (2, 'Bob Gone', 'bob@example.test', 'Y');
INSERT INTO customers (id, name, email) VALUES (3, 'Cat Tie', 'cat@example.test');
INSERT INTO dogs (customer_id, dog_name, sort_order, archived, is_deleted)
    VALUES (3, 'Archived Tie', 0, 'Y', 'Y'), (3, 'Newer Tie', 0, 'N', 'N');
)SQL");

    // Traced: Ann's card shows First (sort_order 0, behaviour 2, Bad) once for each visit, the
    // deleted visit 11 included. Bob, deleted and without dogs or visits, still gets one row of
    // NULLs. Cat shows Archived Tie. A price of 30 prints as 30 through describe.
    EXPECT_EQ(describe_all(db.query("SELECT * FROM kennel_cards ORDER BY customer_id, visit_id")),
              (std::vector<std::string>{
                  "1|'Ann Owner'|'555-0101'|'ann@example.test'|'First'|'Collie'|'first.jpg'|'snaps at dryers'|'Bad'"
                  "|10|'Bath for First'|'2024-05-01'|'09:00'|'Bath'|'Completed'|45.5|'good boy'",
                  "1|'Ann Owner'|'555-0101'|'ann@example.test'|'First'|'Collie'|'first.jpg'|'snaps at dryers'|'Bad'"
                  "|11|'Clip'|'2024-06-01'|'10:30'|'Bath,Clip'|'Cancelled'|30|NULL",
                  "2|'Bob Gone'|NULL|'bob@example.test'|NULL|NULL|NULL|NULL|NULL"
                  "|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
                  // Equal sort_order: the lower id wins, archived and deleted or not.
                  "3|'Cat Tie'|NULL|'cat@example.test'|'Archived Tie'|NULL|NULL|NULL|NULL"
                  "|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
              }));
}

// ---------------------------------------------------------- units of work

TEST(SchemaUnits, WriteUnitCommitsOnNormalEndAndRollsBackOnException) {
    TempDataDir data;
    ScopedEnv pass("ADMIN_PASSWORD", "unit-pass");
    start_up();
    // Opens its own connection, so it sees only what has been committed.
    auto stored = [&](const char* key) {
        Connection db(data.db());
        return db.scalar("SELECT COUNT(*) FROM settings WHERE key = ?", key).as_int();
    };

    // write_unit passes the exception on to its caller.
    EXPECT_THROW(wagbury::core::write_unit([](Connection& db) {
                     db.execute("INSERT INTO settings (key, value) VALUES ('probe_rolled_back', '1')");
                     // The unit's work runs inside an open transaction.
                     ASSERT_TRUE(db.in_transaction());
                     throw std::runtime_error("the unit fails after writing");
                 }),
                 std::runtime_error);
    // The insert made before the throw was rolled back.
    EXPECT_EQ(stored("probe_rolled_back"), 0);

    // write_unit hands back the callback's result, here the new row's rowid.
    const auto id = wagbury::core::write_unit([](Connection& db) {
        db.execute("INSERT INTO settings (key, value) VALUES ('probe_committed', '1')");
        return db.last_insert_id();
    });
    EXPECT_GT(id, 0);
    EXPECT_EQ(stored("probe_committed"), 1);
}

TEST(SchemaUnits, ReadUnitReadsButRefusesToWrite) {
    TempDataDir data;
    ScopedEnv pass("ADMIN_PASSWORD", "unit-pass");
    start_up();

    // read_unit also returns the callback's result.
    EXPECT_EQ(wagbury::core::read_unit(
                  [](Connection& db) { return db.scalar("SELECT COUNT(*) FROM dog_behaviors").as_int(); }),
              3);
    try {
        wagbury::core::read_unit(
            [](Connection& db) { db.execute("INSERT INTO settings (key, value) VALUES ('probe_read', '1')"); });
        ADD_FAILURE() << "a read unit wrote";
    } catch (const DbError& e) {
        // The refused write surfaces from SQLite as SQLITE_READONLY.
        EXPECT_EQ(e.code(), SQLITE_READONLY) << e.what();
        EXPECT_FALSE(e.is_unique_violation());
    }
    Connection db(data.db());
    // Nothing of the refused insert was stored.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings WHERE key = 'probe_read'").as_int(), 0);
}

TEST(SchemaUnits, SharedReadsKeepOneSnapshotUntilTheRequestItselfWrites) {
    TempDataDir data;
    ScopedEnv pass("ADMIN_PASSWORD", "unit-pass");
    start_up();
    // Counts the probe rows through a fresh read_unit on each call.
    auto probes = [] {
        return wagbury::core::read_unit([](Connection& db) {
            return db.scalar("SELECT COUNT(*) FROM settings WHERE key LIKE 'probe%'").as_int();
        });
    };
    Connection other(data.db());  // another process's writes, say the worker's
    {
        // While a SharedReads is alive, read units share one snapshot.
        wagbury::core::SharedReads reads;
        wagbury::core::SharedReads nested;  // an inner scope changes nothing
        EXPECT_EQ(probes(), 0);
        // Committed at once through its own connection.
        other.execute("INSERT INTO settings (key, value) VALUES ('probe_other', '1')");
        EXPECT_EQ(probes(), 0) << "one snapshot for the request's reads";

        // A reading unit that fails leaves the next one working.
        EXPECT_THROW(wagbury::core::read_unit([](Connection& db) { db.execute("SELECT * FROM no_such_table"); }),
                     DbError);
        // The count moving from 0 to 1 shows that the failed unit also ended the shared snapshot,
        // so the next read sees the other connection's row.
        EXPECT_EQ(probes(), 1);

        // The request's own write is seen by its later reads.
        wagbury::core::write_unit(
            [](Connection& db) { db.execute("INSERT INTO settings (key, value) VALUES ('probe_own', '1')"); });
        // 2 counts the other connection's row and the request's own.
        EXPECT_EQ(probes(), 2);

        // A write from inside a reading unit does not end the snapshot that
        // unit is still reading.
        wagbury::core::read_unit([&](Connection& db) {
            wagbury::core::write_unit(
                [](Connection& w) { w.execute("INSERT INTO settings (key, value) VALUES ('probe_inner', '1')"); });
            // Still 2: probe_inner is committed, but this unit's snapshot was taken before it.
            EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings WHERE key LIKE 'probe%'").as_int(), 2);
        });
        // Inside the scope, a read unit still refuses writes.
        EXPECT_THROW(wagbury::core::read_unit([](Connection& db) {
                         db.execute("INSERT INTO settings (key, value) VALUES ('probe_shared_write', '1')");
                     }),
                     DbError);
    }
    // Outside the scope every unit is its own again, and the held
    // connection went back to the pool outside any transaction.
    EXPECT_EQ(probes(), 3);
    // The 3 just counted are the other connection's row, the request's own write and the inner
    // write; the refused write in a read unit added none.
    other.execute("INSERT INTO settings (key, value) VALUES ('probe_after', '1')");
    // Outside the scope each unit takes its own snapshot, so a write from the other connection
    // shows at once and 3 becomes 4.
    EXPECT_EQ(probes(), 4);
}
