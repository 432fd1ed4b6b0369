/*
 * Wraps SQLite for the rest of the program: typed values and rows, prepared statements,
 * per-connection statement caches, a small pool of idle connections, and the units of work that
 * bracket them. get_db hands out a pooled connection whose file identity still matches the
 * configured path, or opens a new one, and ConnectionReturn puts it back when the handle is
 * dropped. Query helpers borrow a cached statement through StatementLease, bind the parameters,
 * copy each stepped row into Row and Value objects, and reset the statement afterwards.
 * detail::begin, commit and rollback bracket a unit, and ReadSnapshot, SharedReads and RowCursor
 * build read units on them.
 */
#include "core/db.hpp"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace wagbury::core {

namespace {

// Guarded by g_path_mutex. It stays empty until set_db_path is called, and get_db refuses to open
// anything while it is empty.
std::mutex g_path_mutex;
std::filesystem::path g_db_path;

// Idle connections waiting for the next unit of work, newest last: the
// warmest one is reused first.
constexpr std::size_t MAX_IDLE_CONNECTIONS = 8;
// Guards g_idle, which never holds more than MAX_IDLE_CONNECTIONS entries.
std::mutex g_pool_mutex;
std::vector<std::unique_ptr<Connection>> g_idle;

// Identifies a database file by its path plus the device and inode that stat reports. When stat
// fails (the file is missing), `known` stays false, which keeps the connection out of the pool
// both when it is taken and when it is returned.
Connection::Origin origin_of(const std::filesystem::path& path) {
    Connection::Origin o;
    o.path = path.string();
    struct stat st {};
    if (::stat(o.path.c_str(), &st) != 0) return o;
    o.device = static_cast<std::uint64_t>(st.st_dev);
    o.inode = static_cast<std::uint64_t>(st.st_ino);
    o.known = true;
    return o;
}

std::mutex g_observer_mutex;
std::function<void(std::string_view)> g_observer;
// Mirrors whether g_observer is set, so apply_observer can decide without taking g_observer_mutex
// on every handout.
std::atomic<bool> g_observing{false};

// The SQLITE_TRACE_STMT callback, which receives the SQL with bound values filled in. The observer
// runs while g_observer_mutex is held, so an observer that calls set_statement_observer would
// block on the same non-recursive mutex.
int trace_statement(unsigned, void*, void* stmt, void*) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (!sql) return 0;
    {
        std::lock_guard lock(g_observer_mutex);
        if (g_observer) g_observer(sql);
    }
    sqlite3_free(sql);
    return 0;
}

// Runs on every handout from get_db, so a pooled connection follows the observer setting current
// at that moment rather than the one in force when it was opened.
void apply_observer(Connection& c) {
    if (g_observing.load(std::memory_order_relaxed))
        sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, trace_statement, nullptr);
    else
        sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
}

// Builds the message from the connection's last error when there is a handle, otherwise from the
// generic text for rc. The `& 0xff` reduces an extended code (these are turned on in the
// constructor) to its primary code, e.g. SQLITE_CONSTRAINT_UNIQUE becomes SQLITE_CONSTRAINT.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view context) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DbError(rc & 0xff, fmt::format("{}: {}", context, msg ? msg : "unknown error"));
}

}  // namespace

// A UNIQUE failure shares its primary code with NOT NULL and CHECK failures, so only the "UNIQUE"
// in SQLite's message text tells them apart.
bool DbError::is_unique_violation() const noexcept {
    return code_ == SQLITE_CONSTRAINT && std::string_view(what()).find("UNIQUE") != std::string_view::npos;
}

// ---------------------------------------------------------------- Value

std::string Value::text(std::string_view fallback) const {
    // A null value gives the fallback. fmt prints a double in its shortest form, so 3.0 becomes
    // "3" and 12.5 becomes "12.5". Blob bytes are copied into the string unchanged.
    struct V {
        std::string_view fb;
        std::string operator()(std::monostate) const { return std::string(fb); }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return fmt::format("{}", d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Blob& b) const { return std::string(b.begin(), b.end()); }
    };
    return std::visit(V{fallback}, v_);
}

// A double is truncated toward zero (12.9 → 12). Text counts only when the whole string is an
// integer, because from_chars skips no white space: "12" is read, " 12" and "12a" are not. Blobs
// and null give the fallback.
std::int64_t Value::as_int(std::int64_t fallback) const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
    if (auto* s = std::get_if<std::string>(&v_)) {
        std::int64_t out = 0;
        auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
        if (ec == std::errc() && p == s->data() + s->size()) return out;
    }
    return fallback;
}

// Text must parse completely as a double ("2.5" and "1e3" are read, "2.5 kg" is not); otherwise
// the fallback is returned.
double Value::as_double(double fallback) const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (auto* s = std::get_if<std::string>(&v_)) {
        double out = 0;
        auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
        if (ec == std::errc() && p == s->data() + s->size()) return out;
    }
    return fallback;
}

// Returns a function-local static empty blob for non-blob values, so the returned reference always
// stays valid.
const Blob& Value::blob() const {
    static const Blob empty;
    if (auto* b = std::get_if<Blob>(&v_)) return *b;
    return empty;
}

// Null gives none. Any other value goes through as_int with its default fallback, so unreadable
// text still yields a value.
std::optional<std::int64_t> Value::opt_int() const {
    if (is_null()) return std::nullopt;
    return as_int();
}

std::optional<std::string> Value::opt_text() const {
    if (is_null()) return std::nullopt;
    return text();
}

// ---------------------------------------------------------------- Row

const Value& Row::operator[](std::string_view column) const {
    // A linear search by name in which the first match wins. With duplicate names, as in a join
    // that selects two `id` columns, the first one is returned.
    const auto& n = *names_;
    for (std::size_t i = 0; i < n.size(); ++i)
        if (n[i] == column) return values_[i];
    throw std::out_of_range(fmt::format("row has no column '{}'", column));
}

bool Row::has(std::string_view column) const {
    for (const auto& n : *names_)
        if (n == column) return true;
    return false;
}

namespace {

// Blob values are left out of the JSON object entirely rather than written as null.
void put_json(nlohmann::json& out, const std::string& name, const Value& value) {
    const auto& s = value.storage();
    if (std::holds_alternative<std::monostate>(s)) out[name] = nullptr;
    else if (auto* iv = std::get_if<std::int64_t>(&s)) out[name] = *iv;
    else if (auto* dv = std::get_if<double>(&s)) out[name] = *dv;
    else if (auto* sv = std::get_if<std::string>(&s)) out[name] = *sv;
}

}  // namespace

nlohmann::json Row::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    const auto& n = *names_;
    for (std::size_t i = 0; i < n.size(); ++i) put_json(out, n[i], values_[i]);
    return out;
}

nlohmann::json Row::to_json(std::initializer_list<std::string_view> columns) const {
    nlohmann::json out = nlohmann::json::object();
    // Throws std::out_of_range, through operator[], for a column the row does not have.
    for (auto column : columns) put_json(out, std::string(column), (*this)[column]);
    return out;
}

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // Only the first statement in `sql` is prepared and any text after it is ignored. The column
    // names are read once here and shared by every Row this statement produces.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
    auto names = std::make_shared<std::vector<std::string>>();
    int n = sqlite3_column_count(stmt_);
    names->reserve(n);
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt_, i));
    names_ = std::move(names);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind_all(const std::vector<Param>& params) {
    // The reset and clear come first so a rerun starts from the beginning, and a shorter parameter
    // list leaves the later positions null instead of keeping earlier values. SQLITE_TRANSIENT
    // makes SQLite copy each value, so `params` need not outlive the call.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    for (std::size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Null>) return sqlite3_bind_null(stmt_, idx);
                else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(stmt_, idx, v);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt_, idx, v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else
                    return sqlite3_bind_blob64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT);
            },
            params[i]);
        if (rc != SQLITE_OK) fail(db_, rc, "bind");
    }
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The SQL text is captured before the reset, and the reset leaves the statement reusable. The
    // error message carries at most the first 120 characters of the SQL.
    std::string sql = sqlite3_sql(stmt_) ? sqlite3_sql(stmt_) : "";
    sqlite3_reset(stmt_);
    throw DbError(rc & 0xff, fmt::format("{} (in: {})", sqlite3_errmsg(db_), sql.substr(0, 120)));
}

// Copies every column into an owned Value, so the Row stays valid after the next step. SQL NULL
// becomes the default (monostate) Value.
Row Statement::row() const {
    int n = sqlite3_column_count(stmt_);
    std::vector<Value> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER: values.emplace_back(Value::Storage(std::int64_t(sqlite3_column_int64(stmt_, i)))); break;
            case SQLITE_FLOAT: values.emplace_back(Value::Storage(sqlite3_column_double(stmt_, i))); break;
            case SQLITE_TEXT: {
                auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                values.emplace_back(Value::Storage(std::string(p, sqlite3_column_bytes(stmt_, i))));
                break;
            }
            case SQLITE_BLOB: {
                auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
                values.emplace_back(Value::Storage(Blob(p, p + sqlite3_column_bytes(stmt_, i))));
                break;
            }
            default: values.emplace_back(); break;
        }
    }
    return Row(names_, std::move(values));
}

std::string_view Statement::column_text(int index) const {
    // The view points into SQLite's memory and is valid only until the next step or reset. A NULL
    // column gives an empty view.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!p) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
    const auto& n = *names_;
    for (std::size_t i = 0; i < n.size(); ++i)
        if (n[i] == name) return static_cast<int>(i);
    throw std::out_of_range(fmt::format("no column {}", name));
}

void Statement::reset() { sqlite3_reset(stmt_); }

// ---------------------------------------------------------------- Connection

namespace {

// Once per process, before SQLite starts: no memory statistics, which
// otherwise take a process-wide lock on every allocation SQLite makes (we
// never read them). Refused when SQLite was already started, which is fine.
void configure_sqlite() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Connection::Connection(const std::filesystem::path& path) {
    configure_sqlite();
    // SQLITE_OPEN_NOMUTEX means SQLite does no locking of its own, so one connection must be used
    // by only one thread at a time. On failure the handle is closed even though opening failed,
    // since SQLite may still have allocated it.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError(rc & 0xff, fmt::format("cannot open database {}: {}", path.string(), msg));
    }
    sqlite3_extended_result_codes(db_, 1);
    // The lock wait while the connection is being set up is 10 s; after
    // that every statement waits at most 5000 ms. Either setting may be
    // refused (a read-only file, say); the connection is used anyway.
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, std::string(CONNECTION_TUNING_SQL).c_str(), nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection() {
    // The cached statements are finalized before the connection handle is closed.
    cache_.clear();
    helper_cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

// Runs every statement in `sql`, unlike Statement, which prepares only the first. It binds no
// parameters.
void Connection::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DbError(rc & 0xff, msg);
    }
}

// A statement for one call of a query helper: the connection's cached one
// for this text when it is free, else (a nested use of the same text, or a
// full cache) a fresh one. The cached one is reset when the call ends.
class StatementLease {
public:
    static constexpr std::size_t MAX_CACHED = 64;

    // Suppose each_params on text A calls back into a helper with the same text A. The inner call
    // finds the cached statement marked in_use and prepares a fresh one, which is finalized when
    // that inner lease ends. Once the cache holds MAX_CACHED texts, any new text is prepared fresh
    // on every call.
    StatementLease(Connection& c, std::string_view sql, const std::vector<Param>& params) {
        auto it = c.helper_cache_.find(sql);
        if (it == c.helper_cache_.end() && c.helper_cache_.size() < MAX_CACHED)
            it = c.helper_cache_.emplace(std::string(sql), std::make_unique<Statement>(c.db_, sql)).first;
        if (it != c.helper_cache_.end() && !it->second->in_use) {
            st_ = it->second.get();
            st_->in_use = true;
            cached_ = true;
        } else {
            fresh_ = std::make_unique<Statement>(c.db_, sql);
            st_ = fresh_.get();
        }
        st_->bind_all(params);
    }
    ~StatementLease() {
        if (!cached_) return;
        // Only the cached statement is reset here, which leaves it free for the next caller. A
        // fresh statement is finalized when fresh_ is destroyed.
        st_->reset();
        st_->in_use = false;
    }
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
    Statement& operator*() { return *st_; }
    Statement* operator->() { return st_; }

private:
    Statement* st_ = nullptr;
    std::unique_ptr<Statement> fresh_;
    bool cached_ = false;
};

Rows Connection::query_params(std::string_view sql, const std::vector<Param>& params) {
    StatementLease st(*this, sql, params);
    Rows out;
    while (st->step()) out.push_back(st->row());
    return out;
}

std::optional<Row> Connection::query_one_params(std::string_view sql, const std::vector<Param>& params) {
    StatementLease st(*this, sql, params);
    if (st->step()) return st->row();
    return std::nullopt;
}

// The first column of the first row, or a null Value when the query returns no row.
Value Connection::scalar_params(std::string_view sql, const std::vector<Param>& params) {
    auto r = query_one_params(sql, params);
    if (!r || r->size() == 0) return Value();
    return r->at(0);
}

// Steps the statement until it finishes. sqlite3_changes reports the rows changed by the
// connection's latest INSERT, UPDATE or DELETE, so after statements of other kinds it repeats an
// earlier count.
int Connection::execute_params(std::string_view sql, const std::vector<Param>& params) {
    StatementLease st(*this, sql, params);
    while (st->step()) {
    }
    return sqlite3_changes(db_);
}

// `fn` sees each row before the next step. If `fn` reuses the same SQL text, it gets a fresh
// statement through the lease.
void Connection::each_params(std::string_view sql, const std::vector<Param>& params,
                             const std::function<void(const Row&)>& fn) {
    StatementLease st(*this, sql, params);
    while (st->step()) fn(st->row());
}

Statement& Connection::prepare(std::string_view sql) {
    // This is a separate cache from the helpers' cache: it has no size limit and no in_use mark.
    // The reset keeps the old bindings, and the returned reference stays valid for as long as the
    // connection lives.
    auto it = cache_.find(sql);
    if (it == cache_.end()) it = cache_.emplace(std::string(sql), std::make_unique<Statement>(db_, sql)).first;
    it->second->reset();
    return *it->second;
}

std::int64_t Connection::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

std::vector<std::string> Connection::table_columns(std::string_view table) {
    std::vector<std::string> cols;
    // Table names come only from the program's own constants; quote anyway.
    std::string sql = "PRAGMA table_info(\"";
    for (char ch : table) {
        // Doubles any embedded quote, so `a"b` becomes the identifier "a""b".
        if (ch == '"') sql += '"';
        sql += ch;
    }
    sql += "\")";
    for (const auto& r : query(sql)) cols.push_back(r["name"].text());
    return cols;
}

// SQLite leaves autocommit mode only while a BEGIN is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::set_query_only(bool on) {
    if (on == query_only_) return;
    execute_params(on ? "PRAGMA query_only=1" : "PRAGMA query_only=0", {});
    query_only_ = on;
}

// ---------------------------------------------------------------- units

std::filesystem::path db_path() {
    std::lock_guard lock(g_path_mutex);
    return g_db_path;
}

void set_db_path(const std::filesystem::path& path) {
    std::lock_guard lock(g_path_mutex);
    g_db_path = path;
}

ConnectionHandle get_db() {
    auto path = db_path();
    if (path.empty()) throw DbError(SQLITE_MISUSE, "no database path set");
    // A database file that was replaced (a restored backup, a fresh folder
    // at the same place) must never be read through a connection to the old
    // one: an idle connection is reused only when path and inode still match.
    Connection::Origin origin = origin_of(path);
    // Idle connections are popped newest first. Any whose origin differs is moved into `stale`, so
    // it is not handed out again and it is closed once the pool lock has been released.
    std::unique_ptr<Connection> conn;
    std::vector<std::unique_ptr<Connection>> stale;
    if (origin.known) {
        std::lock_guard lock(g_pool_mutex);
        while (!g_idle.empty()) {
            std::unique_ptr<Connection> idle = std::move(g_idle.back());
            g_idle.pop_back();
            if (idle->origin == origin) {
                conn = std::move(idle);
                break;
            }
            stale.push_back(std::move(idle));
        }
    }
    stale.clear();  // closed outside the lock
    if (!conn) {
        conn = std::make_unique<Connection>(path);
        // When the file did not exist before opening, SQLITE_OPEN_CREATE has just created it, so a
        // second stat can now find the identity and make the connection poolable.
        conn->origin = origin.known ? origin : origin_of(path);
    }
    apply_observer(*conn);
    // The handle's deleter, ConnectionReturn, decides on release whether the connection goes back
    // to the pool.
    return ConnectionHandle(conn.release());
}

void ConnectionReturn::operator()(Connection* c) const noexcept {
    // Any path that returns without pushing the connection lets `conn` close it.
    std::unique_ptr<Connection> conn(c);
    // A connection left inside a transaction, or one whose file was not
    // found, is simply closed.
    if (!conn || !conn->origin.known || conn->in_transaction()) return;
    std::lock_guard lock(g_pool_mutex);
    // When the pool is already full, the returned connection is closed instead of kept.
    if (g_idle.size() >= MAX_IDLE_CONNECTIONS) return;
    g_idle.push_back(std::move(conn));
}

// The destructors of the swapped-out connections run when `closing` goes out of scope, after the
// lock has been released.
void close_idle_connections() {
    std::vector<std::unique_ptr<Connection>> closing;
    {
        std::lock_guard lock(g_pool_mutex);
        closing.swap(g_idle);
    }
}

std::size_t idle_connection_count() {
    std::lock_guard lock(g_pool_mutex);
    return g_idle.size();
}

void set_statement_observer(std::function<void(std::string_view sql)> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
    g_observing.store(static_cast<bool>(g_observer));
}

namespace detail {

// BEGIN IMMEDIATE takes the write lock at the start, so a writer waits under the busy timeout up
// front instead of failing at its first write after it has already read.
void begin(Connection& c, bool write) {
    // A read unit sees one snapshot and may not write: a handler that
    // writes inside a read unit is a bug, and it should fail loudly.
    c.set_query_only(!write);
    // Prepared once per connection, like the helpers' statements: a page
    // opens a few units, each with a BEGIN and a COMMIT.
    c.execute_params(write ? "BEGIN IMMEDIATE" : "BEGIN", {});
}

// Does nothing when SQLite has already ended the transaction, for instance after an error that
// rolled it back. A failing COMMIT throws.
void commit(Connection& c) {
    if (c.in_transaction()) c.execute_params("COMMIT", {});
}

// Uses sqlite3_exec with its result ignored, so it cannot throw and can be called from destructors
// and catch blocks.
void rollback(Connection& c) noexcept {
    if (c.in_transaction()) sqlite3_exec(c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

namespace {
// Set per thread by the outermost SharedReads, and points at that object's state_.
thread_local SharedReadState* t_shared_reads = nullptr;

// Ends a read transaction with the connection's prepared COMMIT (the same
// as a rollback for a reader, and cheaper than parsing one each time).
void end_read(Connection& c) noexcept {
    try {
        commit(c);
    } catch (const std::exception&) {
        // If COMMIT fails, the rollback still takes the connection out of its transaction, and
        // ConnectionReturn only pools connections that are outside one.
        rollback(c);
    }
}
}  // namespace

SharedReadState* shared_reads() { return t_shared_reads; }

// Ends the shared read transaction only while no unit is using it (depth 0). The connection itself
// stays held in the state.
void end_idle_shared_read() noexcept {
    auto* s = t_shared_reads;
    if (s && s->conn && s->depth == 0) end_read(*s->conn);
}

}  // namespace detail

SharedReads::SharedReads() {
    // A nested SharedReads on the same thread does nothing. Only the outermost one installs the
    // state, and only it clears the state again.
    if (detail::t_shared_reads) return;
    detail::t_shared_reads = &state_;
    outermost_ = true;
}

SharedReads::~SharedReads() {
    if (!outermost_) return;
    detail::t_shared_reads = nullptr;
    // Reading only: ending it either way is the same. The connection goes
    // back to the pool (outside the transaction) when state_ goes.
    if (state_.conn) detail::end_read(*state_.conn);
}

// Opens a read unit, so query_only is on and any write through this connection fails.
ReadSnapshot::ReadSnapshot() : conn_(get_db()) { detail::begin(*conn_, false); }

RowCursor::RowCursor(std::string_view sql, const std::vector<Param>& params)
    : lease_(std::make_unique<StatementLease>(snapshot_.db(), sql, params)), statement_(&**lease_) {}

// Defined here, where StatementLease is a complete type, because destroying the unique_ptr that
// holds it requires that.
RowCursor::~RowCursor() = default;

// After the rollback, conn_ is released outside a transaction, so it can go back to the pool.
ReadSnapshot::~ReadSnapshot() {
    // Reading only: ending it either way is the same.
    detail::rollback(*conn_);
}

}  // namespace wagbury::core
