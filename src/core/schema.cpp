/*
 * Creates and migrates the SQLite schema and seeds its first data. init_db makes the base tables.
 * _migrate_db then runs fifteen numbered steps in one write unit: it adds later tables and
 * columns, moves dogs kept in customer columns into dogs rows, refreshes the kennel_cards view,
 * adds recycle-bin columns to the ordinary tables, seeds the admin account, and builds indexes and
 * running totals. Each step checks first or uses IF NOT EXISTS, so running it at every start adds
 * only what is missing. Later steps read columns that earlier ones add, so their order matters.
 */
#include "core/schema.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/constants.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace wagbury::core {

namespace {

// Tables as init_db creates them: the columns that need no migration step.
constexpr std::string_view INIT_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS dog_behaviors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT
);
INSERT INTO dog_behaviors (name, description)
    SELECT 'Good', 'Well-behaved, friendly, no concerns'
    WHERE NOT EXISTS (SELECT 1 FROM dog_behaviors WHERE name = 'Good');
INSERT INTO dog_behaviors (name, description)
    SELECT 'Bad', 'Aggressive or difficult to handle'
    WHERE NOT EXISTS (SELECT 1 FROM dog_behaviors WHERE name = 'Bad');
INSERT INTO dog_behaviors (name, description)
    SELECT 'Problematic', 'Requires special attention or precautions'
    WHERE NOT EXISTS (SELECT 1 FROM dog_behaviors WHERE name = 'Problematic');
CREATE TABLE IF NOT EXISTS customers (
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
CREATE TABLE IF NOT EXISTS appointments (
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
CREATE TABLE IF NOT EXISTS emails (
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
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_hash TEXT NOT NULL,
    display_name TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'user',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT '',
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS time_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    clock_in TEXT NOT NULL,
    clock_out TEXT,
    notes TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// Deleting a customer removes its dogs rows; dog_behavior_id refers to dog_behaviors with no ON
// DELETE action.
constexpr std::string_view DOGS_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS dogs (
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
)SQL";

// One column for add_missing to add. table and name are quoted as identifiers, while definition is
// spliced in as written and must be valid type and constraint text.
struct ColumnDef {
    std::string_view table;
    std::string_view name;
    std::string_view definition;
};

// Step 1: columns added to the tables of the first versions, in order.
constexpr ColumnDef STEP1_COLUMNS[] = {
    {"appointments", "price", "REAL DEFAULT 0"},
    {"appointments", "dog_id", "INTEGER"},
    {"appointments", "remind_email", "TEXT NOT NULL DEFAULT 'N'"},
    {"appointments", "remind_sms", "TEXT NOT NULL DEFAULT 'N'"},
    {"time_entries", "duration_minutes", "INTEGER"},
    {"customers", "address_street", "TEXT"},
    {"customers", "address_city", "TEXT"},
    {"customers", "address_state", "TEXT"},
    {"customers", "address_zip", "TEXT"},
    {"customers", "dog_name", "TEXT"},
    {"customers", "dog_type", "TEXT"},
    {"customers", "dog_behavior_id", "INTEGER"},
    {"customers", "behavior_explanation", "TEXT"},
    {"customers", "dog_photo", "TEXT"},
    {"emails", "created_at", "TEXT"},
};

// A customer row that still carries a dog in its own columns.
#define WAGBURY_LEGACY_DOG(C)                                                                 \
    "(COALESCE(" C "dog_name, '') <> '' OR COALESCE(" C "dog_type, '') <> '' OR COALESCE(" C \
    "dog_photo, '') <> '' OR " C "dog_behavior_id IS NOT NULL)"
// The test looks at every dogs row of the customer, whatever its is_deleted or archived value.
#define WAGBURY_NO_DOGS(ID) "NOT EXISTS (SELECT 1 FROM dogs WHERE dogs.customer_id = " ID ")"

// Customers with a dog in their own columns and no dogs rows get one made
// from those columns. Every customer row mirrors its first dog (so that an
// older version still shows it), so looking at all of them would read the
// whole customers table at every start.
constexpr std::string_view BACKFILL_DOGS_SQL =
    "INSERT INTO dogs (customer_id, dog_name, dog_type, dog_behavior_id, behavior_explanation, dog_photo, sort_order)\n"
    "SELECT id, dog_name, dog_type, dog_behavior_id, behavior_explanation, dog_photo, 0\n"
    "FROM customers\n"
    "WHERE " WAGBURY_LEGACY_DOG("") " AND " WAGBURY_NO_DOGS("customers.id") "\n";
// Appended after the WHERE clause on the fast path, so only customers the triggers queued are
// looked at. The full condition still applies, so a queued customer who has since gained a dogs
// row, or lost its dog columns, gets nothing.
constexpr std::string_view BACKFILL_QUEUED_ONLY = "  AND id IN (SELECT customer_id FROM dog_backfill_queue)\n";
// Rows are inserted in customer id order, so the new dogs ids follow the order of their customers.
constexpr std::string_view BACKFILL_ORDER = "ORDER BY id";

// So triggers note the customers that may come to owe a dog row between two
// starts, whoever writes: one is added (or its dog columns are set) with no
// dogs rows, or its last dogs row is removed or moved to another customer.
// The next start looks at just those. A start that finds a piece missing
// (a new or older database, or one an older version rebuilt a table of)
// looks at every customer once and makes the pieces anew.
constexpr std::string_view BACKFILL_QUEUE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS dog_backfill_queue (customer_id INTEGER PRIMARY KEY);\n";
// INSERT OR IGNORE against the primary key means a customer queued twice is held once.
#define WAGBURY_QUEUE(ID) " BEGIN INSERT OR IGNORE INTO dog_backfill_queue (customer_id) VALUES (" ID "); END;\n"
// The customer triggers fire on an insert, or on an update naming id or a dog column, when the row
// has dog columns but no dogs rows. The dogs triggers fire when a delete or move leaves the old
// customer with no dogs rows, even if that customer has no dog columns; the backfill's WHERE
// filters those out. None of them says IF NOT EXISTS, so existing ones must be dropped before
// these run.
constexpr std::string_view BACKFILL_TRIGGERS_SQL =
    "CREATE TRIGGER trg_dog_backfill_customer_insert AFTER INSERT ON customers\n"
    "WHEN " WAGBURY_LEGACY_DOG("NEW.") " AND " WAGBURY_NO_DOGS("NEW.id") WAGBURY_QUEUE("NEW.id")
    "CREATE TRIGGER trg_dog_backfill_customer_update\n"
    "AFTER UPDATE OF id, dog_name, dog_type, dog_photo, dog_behavior_id ON customers\n"
    "WHEN " WAGBURY_LEGACY_DOG("NEW.") " AND " WAGBURY_NO_DOGS("NEW.id") WAGBURY_QUEUE("NEW.id")
    "CREATE TRIGGER trg_dog_backfill_dog_delete AFTER DELETE ON dogs\n"
    "WHEN " WAGBURY_NO_DOGS("OLD.customer_id") WAGBURY_QUEUE("OLD.customer_id")
    "CREATE TRIGGER trg_dog_backfill_dog_move AFTER UPDATE OF customer_id ON dogs\n"
    "WHEN " WAGBURY_NO_DOGS("OLD.customer_id") WAGBURY_QUEUE("OLD.customer_id");

#undef WAGBURY_LEGACY_DOG
#undef WAGBURY_NO_DOGS
#undef WAGBURY_QUEUE

// backfill_dogs takes the fast path only when all of these exist, so this list must name every
// trigger BACKFILL_TRIGGERS_SQL creates.
constexpr std::string_view BACKFILL_TRIGGER_NAMES[] = {
    "trg_dog_backfill_customer_insert",
    "trg_dog_backfill_customer_update",
    "trg_dog_backfill_dog_delete",
    "trg_dog_backfill_dog_move",
};

// Kept as written: the database stores the statement's text, which tells at
// the next start whether the view is already this one.
constexpr std::string_view VIEW_SQL = R"SQL(CREATE VIEW kennel_cards AS
SELECT c.id AS customer_id,
       c.name AS owner_name,
       c.phone AS phone,
       c.email AS email,
       d.dog_name AS dog_name,
       d.dog_type AS dog_type,
       d.dog_photo AS dog_photo,
       d.behavior_explanation AS behavior_explanation,
       b.name AS behavior_name,
       a.id AS visit_id,
       a.title AS visit_title,
       a.appt_date AS visit_date,
       a.appt_time AS visit_time,
       a.type AS visit_type,
       a.status AS visit_status,
       a.price AS visit_price,
       a.notes AS visit_notes
FROM customers c
LEFT JOIN dogs d ON d.id = (
    SELECT d2.id FROM dogs d2 WHERE d2.customer_id = c.id ORDER BY d2.sort_order, d2.id LIMIT 1)
LEFT JOIN dog_behaviors b ON b.id = d.dog_behavior_id
LEFT JOIN appointments a ON a.customer_id = c.id)SQL";

// CHECK (id = 1) lets the table hold at most one row.
constexpr std::string_view BUSINESS_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS business (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    name TEXT,
    address TEXT,
    phone TEXT,
    owner TEXT,
    logo BLOB,
    logo_mime TEXT,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// Each message row starts as pending with no attempts and a default limit of five; idx_outbox_due
// finds pending, undeleted rows by scheduled_for and id.
constexpr std::string_view OUTBOX_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS message_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel TEXT NOT NULL,
    to_address TEXT,
    to_name TEXT,
    to_phone TEXT,
    subject TEXT,
    body TEXT,
    ics_text TEXT,
    provider TEXT,
    related_type TEXT, -- appointment_confirmation, appointment_reminder, appointment_pickup, appointment_alert, manual, blast
    related_id INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 5,
    error_msg TEXT,
    scheduled_for TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    sent_at TEXT
);
)SQL";

// submission_id is UNIQUE, so a submission id is stored at most once; SQLite does not hold several
// NULLs to that rule.
constexpr std::string_view INTAKE_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS intake_inbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    submission_id TEXT UNIQUE,
    source TEXT DEFAULT 'email',
    received_at TEXT,
    owner_name TEXT,
    owner_email TEXT,
    owner_phone TEXT,
    address_street TEXT,
    address_city TEXT,
    address_state TEXT,
    address_zip TEXT,
    dog_name TEXT,
    dog_type TEXT,
    dog_notes TEXT,
    preferred_days TEXT,
    preferred_times TEXT,
    raw_json TEXT,
    message_uid TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    customer_id INTEGER,
    error_msg TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// Step 8: INTAKE_SQL already has these columns, so they are added only where an existing
// intake_inbox lacks them.
constexpr ColumnDef STEP8_COLUMNS[] = {
    {"intake_inbox", "preferred_days", "TEXT"},
    {"intake_inbox", "preferred_times", "TEXT"},
};

// Step 9: with ADD COLUMN, rows already in business take these defaults.
constexpr ColumnDef STEP9_COLUMNS[] = {
    {"business", "gradient_start", "TEXT DEFAULT '#2c3e50'"},
    {"business", "gradient_end", "TEXT DEFAULT '#e67e22'"},
    {"business", "timezone", "TEXT DEFAULT 'UTC'"},
    {"business", "daily_alert_time", "TEXT DEFAULT ''"},
};

// idx_appt_active_day holds everything a calendar month shows of a visit,
// so a month is read from the index alone; it replaces the narrower
// idx_appt_active_date of earlier versions.
constexpr std::string_view INDEX_SQL = R"SQL(
DROP INDEX IF EXISTS idx_appt_active_date;
CREATE INDEX IF NOT EXISTS idx_appt_active_day ON appointments(appt_date, appt_time, status, customer_id, title, is_deleted) WHERE is_deleted = 'N';
CREATE INDEX IF NOT EXISTS idx_appt_customer ON appointments(customer_id);
CREATE INDEX IF NOT EXISTS idx_appt_customer_history ON appointments(customer_id, appt_date, appt_time);
CREATE INDEX IF NOT EXISTS idx_appt_dog ON appointments(dog_id);
CREATE INDEX IF NOT EXISTS idx_intake_pending ON intake_inbox(status) WHERE is_deleted = 'N';
CREATE INDEX IF NOT EXISTS idx_outbox_due ON message_outbox(scheduled_for, id) WHERE status = 'pending' AND is_deleted = 'N';
CREATE INDEX IF NOT EXISTS idx_dogs_customer ON dogs(customer_id, sort_order, id);
CREATE INDEX IF NOT EXISTS idx_emails_customer ON emails(customer_id);
CREATE INDEX IF NOT EXISTS idx_time_user ON time_entries(user_id, clock_in);
CREATE INDEX IF NOT EXISTS idx_customers_active_name ON customers(name) WHERE is_deleted = 'N';
CREATE INDEX IF NOT EXISTS idx_customers_active_created ON customers(created_at, id) WHERE is_deleted = 'N';
CREATE INDEX IF NOT EXISTS idx_appt_scheduled_date ON appointments(appt_date, is_deleted, price) WHERE status = 'Scheduled';
)SQL";

// Running totals that the database keeps itself, so the home page's figures
// never have to read the whole history. `appointment_totals` holds, per
// status, recycle-bin flag and month of `appt_date`, the number of rows and
// the sum of their prices in millionths (whole numbers, so adding and taking
// away again is exact in any order); `customer_totals` the number of
// customers per recycle-bin flag. Triggers on the two tables keep them up to
// date whoever writes: this program, the background worker, or an older
// version that knows nothing of them.
constexpr std::string_view TOTALS_TABLES_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS appointment_totals (
    status TEXT NOT NULL,
    is_deleted TEXT NOT NULL,
    month TEXT NOT NULL,
    row_count INTEGER NOT NULL DEFAULT 0,
    price_micros INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (status, is_deleted, month)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS customer_totals (
    is_deleted TEXT NOT NULL PRIMARY KEY,
    row_count INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
)SQL";

// Recounts both totals tables from scratch. A NULL key becomes '' to fit the NOT NULL primary key,
// a date YYYY-MM-DD falls in month YYYY-MM, and each price is rounded to whole millionths before
// summing, so 12.5 counts as 12500000 and a NULL price as 0.
constexpr std::string_view TOTALS_FILL_SQL = R"SQL(
DELETE FROM appointment_totals;
INSERT INTO appointment_totals (status, is_deleted, month, row_count, price_micros)
    SELECT COALESCE(status, ''), COALESCE(is_deleted, ''), COALESCE(substr(appt_date, 1, 7), ''),
           COUNT(*), COALESCE(SUM(CAST(round(price * 1000000) AS INTEGER)), 0)
    FROM appointments GROUP BY 1, 2, 3;
DELETE FROM customer_totals;
INSERT INTO customer_totals (is_deleted, row_count)
    SELECT COALESCE(is_deleted, ''), COUNT(*) FROM customers GROUP BY 1;
)SQL";

// Adds one row to its group: a new group starts at count 1 and that price, an existing one gains 1
// and the price. The key expressions match TOTALS_FILL_SQL, so a trigger lands in the same group a
// recount would.
#define WAGBURY_APPT_ADD(R)                                                                                     \
    "INSERT INTO appointment_totals (status, is_deleted, month, row_count, price_micros) "                      \
    "VALUES (COALESCE(" R ".status, ''), COALESCE(" R ".is_deleted, ''), COALESCE(substr(" R ".appt_date, 1, 7), ''), " \
    "1, COALESCE(CAST(round(" R ".price * 1000000) AS INTEGER), 0)) "                                          \
    "ON CONFLICT (status, is_deleted, month) DO UPDATE SET row_count = row_count + 1, "                         \
    "price_micros = price_micros + excluded.price_micros;\n"
// Takes one row out of its group; a group whose count falls to 0 keeps its row with zeros.
#define WAGBURY_APPT_TAKE(R)                                                                                    \
    "UPDATE appointment_totals SET row_count = row_count - 1, "                                               \
    "price_micros = price_micros - COALESCE(CAST(round(" R ".price * 1000000) AS INTEGER), 0) "                \
    "WHERE status = COALESCE(" R ".status, '') AND is_deleted = COALESCE(" R ".is_deleted, '') "               \
    "AND month = COALESCE(substr(" R ".appt_date, 1, 7), '');\n"
// The customer counterparts of the two appointment macros, keyed by is_deleted alone.
#define WAGBURY_CUST_ADD(R)                                                                                     \
    "INSERT INTO customer_totals (is_deleted, row_count) VALUES (COALESCE(" R ".is_deleted, ''), 1) "          \
    "ON CONFLICT (is_deleted) DO UPDATE SET row_count = row_count + 1;\n"
#define WAGBURY_CUST_TAKE(R)                                                                                    \
    "UPDATE customer_totals SET row_count = row_count - 1 WHERE is_deleted = COALESCE(" R ".is_deleted, '');\n"

// An update first takes the OLD values out and then adds the NEW ones. A price change from 10 to
// 12.5 within one group nets +2500000 micros and no change in count; a status change moves one
// count between two groups. The update triggers fire only when the UPDATE names one of their
// listed columns.
constexpr std::string_view TOTALS_TRIGGERS_SQL =
    "CREATE TRIGGER trg_appt_totals_insert AFTER INSERT ON appointments BEGIN\n" WAGBURY_APPT_ADD("NEW") "END;\n"
    "CREATE TRIGGER trg_appt_totals_delete AFTER DELETE ON appointments BEGIN\n" WAGBURY_APPT_TAKE("OLD") "END;\n"
    "CREATE TRIGGER trg_appt_totals_update AFTER UPDATE OF status, is_deleted, appt_date, price ON appointments "
    "BEGIN\n" WAGBURY_APPT_TAKE("OLD") WAGBURY_APPT_ADD("NEW") "END;\n"
    "CREATE TRIGGER trg_customer_totals_insert AFTER INSERT ON customers BEGIN\n" WAGBURY_CUST_ADD("NEW") "END;\n"
    "CREATE TRIGGER trg_customer_totals_delete AFTER DELETE ON customers BEGIN\n" WAGBURY_CUST_TAKE("OLD") "END;\n"
    "CREATE TRIGGER trg_customer_totals_update AFTER UPDATE OF is_deleted ON customers "
    "BEGIN\n" WAGBURY_CUST_TAKE("OLD") WAGBURY_CUST_ADD("NEW") "END;\n";

#undef WAGBURY_APPT_ADD
#undef WAGBURY_APPT_TAKE
#undef WAGBURY_CUST_ADD
#undef WAGBURY_CUST_TAKE

// ensure_totals trusts the totals only when all of these exist, so this list must name every
// trigger TOTALS_TRIGGERS_SQL creates.
constexpr std::string_view TOTALS_TRIGGER_NAMES[] = {
    "trg_appt_totals_insert",     "trg_appt_totals_delete",     "trg_appt_totals_update",
    "trg_customer_totals_insert", "trg_customer_totals_delete", "trg_customer_totals_update",
};

// Wraps a name in double quotes, doubling any quote inside it: a"b becomes "a""b".
std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// True when a column name listed by db.table_columns for the table equals column.
bool has_column(Connection& db, std::string_view table, std::string_view column) {
    for (const auto& c : db.table_columns(table))
        if (c == column) return true;
    return false;
}

// Checking first makes the step safe to rerun, since ALTER TABLE ADD COLUMN fails on a column that
// already exists.
void add_missing(Connection& db, const ColumnDef& col) {
    if (has_column(db, col.table, col.name)) return;
    db.exec("ALTER TABLE " + quote_ident(col.table) + " ADD COLUMN " + quote_ident(col.name) + " " +
            std::string(col.definition));
}

// Gives every table in the database the two recycle-bin columns, leaving out SQLite's own sqlite%
// tables. All names are read before the first ALTER TABLE runs.
void add_soft_delete_columns(Connection& db) {
    std::vector<std::string> tables;
    for (const auto& r :
         db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY rowid"))
        tables.push_back(r["name"].text());
    for (const auto& t : tables) {
        // The running totals and the backfill queue are bookkeeping of the
        // database itself, not records anyone deletes.
        if (t == "appointment_totals" || t == "customer_totals" || t == "dog_backfill_queue") continue;
        // Existing rows take 'N', so nothing already stored shows as deleted.
        add_missing(db, {t, "is_deleted", "TEXT NOT NULL DEFAULT 'N'"});
        add_missing(db, {t, "deleted_at", "TEXT"});
    }
}

// Runs once per database, and the app_defaults_v206 row marks it as done. A database that already
// holds customers or settings gets disable_login '0' and timeclock_enabled '1' unless those keys
// are already set; an empty one gets only the marker.
void settle_206_defaults(Connection& db) {
    if (db.scalar("SELECT 1 FROM settings WHERE key = 'app_defaults_v206'").as_int() == 1) return;
    // The marker is written only after this check, so it never counts toward in_use.
    bool in_use = db.scalar("SELECT EXISTS(SELECT 1 FROM customers) OR EXISTS(SELECT 1 FROM settings)").as_int() != 0;
    if (in_use) {
        db.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('disable_login', '0')");
        db.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('timeclock_enabled', '1')");
    }
    db.execute("INSERT INTO settings (key, value) VALUES ('app_defaults_v206', '1')");
}

// One read of sqlite_master gives the names that both backfill_dogs and ensure_totals check
// against.
std::set<std::string> tables_and_triggers(Connection& db) {
    std::set<std::string> present;
    for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type IN ('table', 'trigger')"))
        present.insert(r["name"].text());
    return present;
}

// True only when every listed name is present; N is taken from the array passed in.
template <std::size_t N>
bool all_present(const std::set<std::string>& present, const std::string_view (&names)[N]) {
    for (auto name : names)
        if (!present.count(std::string(name))) return false;
    return true;
}

// Takes the fast path when the queue table and all four triggers exist. There an empty queue means
// nothing is written; otherwise only queued customers are backfilled and the queue is emptied. Any
// missing piece sends the call to the slow path.
void backfill_dogs(Connection& db) {
    const auto present = tables_and_triggers(db);
    if (present.count("dog_backfill_queue") && all_present(present, BACKFILL_TRIGGER_NAMES)) {
        if (db.scalar("SELECT EXISTS (SELECT 1 FROM dog_backfill_queue)").as_int() == 0) return;
        db.execute(std::string(BACKFILL_DOGS_SQL) + std::string(BACKFILL_QUEUED_ONLY) + std::string(BACKFILL_ORDER));
        db.exec("DELETE FROM dog_backfill_queue");
        return;
    }
    // Slow path: scan every customer first, then drop any surviving triggers so the plain CREATE
    // TRIGGER statements cannot fail, and empty a queue whose stale ids the scan has already
    // covered.
    db.execute(std::string(BACKFILL_DOGS_SQL) + std::string(BACKFILL_ORDER));
    for (auto name : BACKFILL_TRIGGER_NAMES) db.exec("DROP TRIGGER IF EXISTS " + std::string(name));
    db.exec(BACKFILL_QUEUE_TABLE_SQL);
    db.exec("DELETE FROM dog_backfill_queue");
    // The triggers are created last, after the scan, so the queue starts empty and catches only
    // later changes.
    db.exec(BACKFILL_TRIGGERS_SQL);
}

// Recreates the view when it is missing or an earlier version's; a start
// that finds it as it is writes nothing.
void ensure_view(Connection& db) {
    // SQLite keeps the CREATE VIEW text as it was given, so any change to VIEW_SQL, even in
    // spacing, stops matching and the view is rebuilt.
    if (db.scalar("SELECT sql FROM sqlite_master WHERE type = 'view' AND name = 'kennel_cards'").text() == VIEW_SQL)
        return;
    db.exec("DROP VIEW IF EXISTS kennel_cards");
    db.exec(VIEW_SQL);
}

// Creates the running totals and their triggers when any piece is missing
// (a new or older database, or one an older version rebuilt a table of) and
// then counts them afresh from the rows; otherwise leaves them alone, which
// costs one look at the schema.
void ensure_totals(Connection& db) {
    // Returns at once when both tables and all six triggers exist.
    const auto present = tables_and_triggers(db);
    if (present.count("appointment_totals") && present.count("customer_totals") &&
        all_present(present, TOTALS_TRIGGER_NAMES))
        return;
    // Dropping first lets the plain CREATE TRIGGER statements run when some triggers survived. The
    // counts are rebuilt before the triggers exist, and from then on the triggers keep them.
    for (auto name : TOTALS_TRIGGER_NAMES) db.exec("DROP TRIGGER IF EXISTS " + std::string(name));
    db.exec(TOTALS_TABLES_SQL);
    db.exec(TOTALS_FILL_SQL);
    db.exec(TOTALS_TRIGGERS_SQL);
}

// Creates the admin user only when no user of that name exists in any letter case. Its password
// comes from DEFAULT_ADMIN_PASS. The report names the password file only when a new password was
// generated and written there; a password from ADMIN_PASSWORD or from an existing file is not
// pointed to.
MigrationReport seed_admin(Connection& db) {
    MigrationReport report;
    const std::string username = DEFAULT_ADMIN_USER();
    // Letter case is ignored (also where an old table lacks the column's
    // NOCASE collation); deleted and inactive rows count.
    if (db.scalar("SELECT 1 FROM users WHERE username = ? COLLATE NOCASE", username).as_int() == 1) return report;
    bool generated = false;
    std::string password = DEFAULT_ADMIN_PASS(&generated);
    db.execute("INSERT INTO users (username, password_hash, display_name, role) VALUES (?, ?, 'Administrator', 'admin')",
               username, hash_password(password));
    report.seeded_admin = true;
    // _data_dir is derived again here, matching the folder DEFAULT_ADMIN_PASS just wrote to.
    if (generated) report.generated_password_file = _data_dir() / INITIAL_PASSWORD_FILE;
    return report;
}

}  // namespace

// Uses a non-empty ADMIN_PASSWORD first, then the trimmed first line of the initial password file.
// Only when both give nothing does it make random_password(16), write it owner-only with a
// trailing newline and set *generated. generated may be null. A file whose first line is blank is
// overwritten with the new password.
std::string DEFAULT_ADMIN_PASS(bool* generated) {
    if (generated) *generated = false;
    if (const char* v = std::getenv("ADMIN_PASSWORD"); v && *v) return v;
    // _data_dir may create folders and throws when it cannot.
    fs::path file = _data_dir() / INITIAL_PASSWORD_FILE;
    if (std::ifstream in(file); in) {
        std::string line;
        std::getline(in, line);
        line = trim(line);
        if (!line.empty()) return line;
    }
    std::string password = random_password(16);
    write_private_file(file, password + "\n");
    if (generated) *generated = true;
    return password;
}

// Creates the base tables and the three default behaviours. Each behaviour insert is skipped when
// that name exists, so a rerun adds nothing and the UNIQUE name is never hit.
void init_db() {
    write_unit([](Connection& db) { db.exec(INIT_SQL); });
}

// All fifteen steps run inside one write_unit, and the report from step 13 is what it returns.
MigrationReport _migrate_db() {
    return write_unit([](Connection& db) {
        // Step 1 must come before everything that reads price, dog_id or the customers' dog
        // columns: the backfill, the view, the indexes and the totals.
        for (const auto& col : STEP1_COLUMNS) add_missing(db, col);  // 1
        db.exec(DOGS_SQL);                                            // 2
        // Needs both the customer dog columns from step 1 and the dogs table from step 2.
        backfill_dogs(db);                                            // 3
        // The view reads appointments.price from step 1 and dogs from step 2.
        ensure_view(db);                                              // 4
        db.exec(BUSINESS_SQL);                                        // 5
        db.exec(OUTBOX_SQL);                                          // 6
        db.exec(INTAKE_SQL);                                          // 7
        for (const auto& col : STEP8_COLUMNS) add_missing(db, col);  // 8
        for (const auto& col : STEP9_COLUMNS) add_missing(db, col);  // 9
        // Must come before step 14 and step 15, whose partial indexes and totals filter or group
        // on is_deleted.
        add_soft_delete_columns(db);                                  // 10
        // Rows already in dogs take 'N'.
        add_missing(db, {"dogs", "archived", "TEXT NOT NULL DEFAULT 'N'"});  // 11
        settle_206_defaults(db);                                      // 12
        // May call _data_dir and write the initial password file.
        MigrationReport report = seed_admin(db);                      // 13
        db.exec(INDEX_SQL);                                           // 14
        // Last, so a recount, when one is needed, sees every column the earlier steps added.
        ensure_totals(db);                                            // 15
        return report;
    });
}

}  // namespace wagbury::core
