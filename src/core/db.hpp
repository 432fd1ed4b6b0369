// A thin RAII layer over SQLite: connections, prepared statements, rows
// addressed by column name, and units of work that commit on normal end and
// roll back on failure.
//
// Every unit of work has a connection of its own for its whole length
// (nothing is shared between requests or threads while a unit runs).
// Finished connections wait in a small idle pool and are handed to the next
// unit, so a request does not pay for opening the file and reading the
// schema again; a connection to a file that has since been replaced or
// moved is never reused. Writing units begin with
// BEGIN IMMEDIATE: in WAL mode a deferred transaction that reads and then
// writes fails with SQLITE_BUSY_SNAPSHOT when another connection wrote in
// between, and no busy time-out helps against that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace wagbury::core {

// Set on every connection when it opens:
// - statement journals (the totals triggers need one per statement) and
//   sorts stay in memory instead of spilling to temp files;
// - the file is read through a memory map (up to 256 MiB) instead of a read
//   call per page; idle connections are closed when the program is quiet,
//   which gives the mapping back.
inline constexpr std::string_view CONNECTION_TUNING_SQL =
    "PRAGMA temp_store=MEMORY; PRAGMA mmap_size=268435456;";


// Raised for every SQLite failure; carries SQLite's primary result code.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const noexcept { return code_; }
    // True for a UNIQUE / PRIMARY KEY constraint failure (a duplicate).
    bool is_unique_violation() const noexcept;

private:
    int code_;
};

using Blob = std::vector<unsigned char>;

// One column value as SQLite stored it.
class Value {
public:
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
    Value() = default;
    explicit Value(Storage v) : v_(std::move(v)) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_blob() const { return std::holds_alternative<Blob>(v_); }

    // Text form: NULL gives `fallback`; numbers give their decimal text.
    std::string text(std::string_view fallback = "") const;
    // Integer form: NULL or non-numeric text gives `fallback`.
    std::int64_t as_int(std::int64_t fallback = 0) const;
    // Real form: NULL or non-numeric text gives `fallback`.
    double as_double(double fallback = 0.0) const;
    const Blob& blob() const;
    std::optional<std::int64_t> opt_int() const;
    std::optional<std::string> opt_text() const;

    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

// A result row; columns are addressed by name (or position).
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    // Throws std::out_of_range for a name the row does not have.
    const Value& operator[](std::string_view column) const;
    const Value& at(std::size_t index) const { return values_.at(index); }
    bool has(std::string_view column) const;
    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const { return *names_; }

    // The row as a JSON object: NULL → null, numbers → numbers, text → text,
    // blobs are left out.
    nlohmann::json to_json() const;
    // The same with only these columns (each must be in the row).
    nlohmann::json to_json(std::initializer_list<std::string_view> columns) const;

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

using Rows = std::vector<Row>;

// Binding helpers: anything a statement parameter can take.
struct Null {};
using Param = std::variant<Null, std::int64_t, double, std::string, Blob>;

namespace detail {
template <typename T>
Param to_param(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, Param>) return v;
    else if constexpr (std::is_same_v<D, Null> || std::is_same_v<D, std::nullptr_t>) return Null{};
    else if constexpr (std::is_same_v<D, bool>) return std::int64_t(v ? 1 : 0);
    else if constexpr (std::is_integral_v<D>) return std::int64_t(v);
    else if constexpr (std::is_floating_point_v<D>) return double(v);
    else if constexpr (std::is_same_v<D, Blob>) return Param(std::forward<T>(v));
    else if constexpr (std::is_convertible_v<T, std::string_view>) return std::string(std::string_view(v));
    else if constexpr (requires { v.has_value(); *v; }) {
        if (!v.has_value()) return Null{};
        return to_param(*v);
    } else {
        static_assert(sizeof(D) == 0, "unsupported SQL parameter type");
    }
}
}  // namespace detail

// A prepared statement bound to one connection. Reset before each run.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind_all(const std::vector<Param>& params);
    // Steps once; true while a row is ready.
    bool step();
    Row row() const;
    // Column text of the current row without building a Row (hot paths).
    std::string_view column_text(int index) const;
    double column_double(int index) const;
    std::int64_t column_int(int index) const;
    bool column_is_null(int index) const;
    int column_count() const;
    // The position of a result column; throws std::out_of_range when the
    // statement has none of that name.
    int column_index(std::string_view name) const;
    void reset();

    // Set while a query helper of the connection is stepping through it.
    bool in_use = false;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<const std::vector<std::string>> names_;
};

// One open connection, set up for the program: WAL journal, 5000 ms busy
// time-out, rows by name, no foreign-key enforcement.
class Connection {
public:
    explicit Connection(const std::filesystem::path& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements without parameters or results.
    void exec(std::string_view sql);

    // Runs a statement and returns all its rows.
    template <typename... A>
    Rows query(std::string_view sql, A&&... args) {
        return query_params(sql, {detail::to_param(std::forward<A>(args))...});
    }
    // The first row, or none.
    template <typename... A>
    std::optional<Row> query_one(std::string_view sql, A&&... args) {
        return query_one_params(sql, {detail::to_param(std::forward<A>(args))...});
    }
    // The first column of the first row (a NULL Value when there is no row).
    template <typename... A>
    Value scalar(std::string_view sql, A&&... args) {
        return scalar_params(sql, {detail::to_param(std::forward<A>(args))...});
    }
    // Runs a statement for its effect; returns the number of rows changed.
    template <typename... A>
    int execute(std::string_view sql, A&&... args) {
        return execute_params(sql, {detail::to_param(std::forward<A>(args))...});
    }
    // Calls `fn` for each row without collecting them.
    template <typename... A>
    void each(std::string_view sql, const std::function<void(const Row&)>& fn, A&&... args) {
        each_params(sql, {detail::to_param(std::forward<A>(args))...}, fn);
    }

    Rows query_params(std::string_view sql, const std::vector<Param>& params);
    std::optional<Row> query_one_params(std::string_view sql, const std::vector<Param>& params);
    Value scalar_params(std::string_view sql, const std::vector<Param>& params);
    int execute_params(std::string_view sql, const std::vector<Param>& params);
    void each_params(std::string_view sql, const std::vector<Param>& params,
                     const std::function<void(const Row&)>& fn);

    // A statement prepared once per connection and reused.
    Statement& prepare(std::string_view sql);

    std::int64_t last_insert_id() const;
    // Column names of a table, in order (PRAGMA table_info).
    std::vector<std::string> table_columns(std::string_view table);
    bool in_transaction() const;

    sqlite3* handle() const { return db_; }

    // Whether the connection refuses writes (set by reading units).
    void set_query_only(bool on);

    // The file this connection was opened on, as get_db found it; the pool
    // reuses the connection only while the same file is at that path.
    struct Origin {
        std::string path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool known = false;
        bool operator==(const Origin&) const = default;
    };
    Origin origin;

private:
    friend class StatementLease;
    sqlite3* db_ = nullptr;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
    // The query helpers' own prepared statements, reused while free (a
    // statement is prepared once per connection, not once per call).
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> helper_cache_;
    bool query_only_ = false;
};

// Hands a connection back to the idle pool when its holder is done.
struct ConnectionReturn {
    void operator()(Connection* c) const noexcept;
};
using ConnectionHandle = std::unique_ptr<Connection, ConnectionReturn>;

// The database file that get_db opens. Looked up at each call; tests and the
// application assembly point it somewhere else with set_db_path.
std::filesystem::path db_path();
void set_db_path(const std::filesystem::path& path);

// A connection to the current database file: an idle one from the pool
// when one fits, else a new one. It goes back to the pool when the handle
// is dropped (outside any transaction).
ConnectionHandle get_db();

// Closes every idle connection, giving their page caches back. The server
// calls it once it has been quiet for a while.
void close_idle_connections();
std::size_t idle_connection_count();

// Sees the text of every statement as it starts running, with its
// parameters filled in. For measuring tools only; off by default, and an
// empty function switches it off again.
void set_statement_observer(std::function<void(std::string_view sql)> observer);

// Runs `fn` as a reading unit of work: one connection, one consistent
// snapshot, and any attempt to write fails loudly (the unit is query-only).
template <typename F>
auto read_unit(F&& fn) -> decltype(fn(std::declval<Connection&>()));
// Runs `fn` as a writing unit of work: BEGIN IMMEDIATE, commit when `fn`
// returns, roll back when it throws (the exception goes on to the caller).
template <typename F>
auto write_unit(F&& fn) -> decltype(fn(std::declval<Connection&>()));

namespace detail {
void begin(Connection& c, bool write);
void commit(Connection& c);
void rollback(Connection& c) noexcept;

// The held connection of the thread's SharedReads scope.
struct SharedReadState {
    ConnectionHandle conn;
    int depth = 0;  // reading units running on it now
};
}  // namespace detail

// Lets the reading units of one short piece of work (a page request) share
// one connection and one snapshot: each unit would otherwise take a
// connection, check the file and open and end its own read transaction.
// While an object of this class lives, the reading units of its thread run
// on one held connection inside one read transaction. A writing unit that
// starts while no reading unit runs ends that transaction first, so later
// reads see what was written. Scopes on one thread nest: the outermost one
// decides. The transaction ends with the scope.
class SharedReads {
public:
    SharedReads();
    ~SharedReads();
    SharedReads(const SharedReads&) = delete;
    SharedReads& operator=(const SharedReads&) = delete;

private:
    detail::SharedReadState state_;
    bool outermost_ = false;
};

namespace detail {
// The thread's scope, or null outside one.
SharedReadState* shared_reads();
// Before a writing unit: ends the held snapshot unless a reading unit is
// still using it.
void end_idle_shared_read() noexcept;

template <typename F>
auto run_shared_read(SharedReadState& s, F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    if (!s.conn) s.conn = get_db();
    if (!s.conn->in_transaction()) begin(*s.conn, false);
    ++s.depth;
    try {
        if constexpr (std::is_void_v<decltype(fn(*s.conn))>) {
            fn(*s.conn);
            --s.depth;
        } else {
            auto result = fn(*s.conn);
            --s.depth;
            return result;
        }
    } catch (...) {
        if (--s.depth == 0) rollback(*s.conn);
        throw;
    }
}
}  // namespace detail

// A reading unit that outlives one call: a page written out row by row
// keeps its snapshot until the last row is out (or the reader went away).
// It ends when the object goes; statements made on it must go first.
class ReadSnapshot {
public:
    ReadSnapshot();
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    Connection& db() { return *conn_; }

private:
    ConnectionHandle conn_;
};

// A list query as text and parameters, with the query that counts its rows.
struct SqlQuery {
    std::string sql;
    std::string count_sql;
    std::vector<Param> params;
};

// One query read row by row inside its own snapshot, for pages that write
// rows out as they are read. Work that must see the same snapshot (a count
// for the page's heading) runs on db() before the first step.
// The statement is the connection's prepared one for this text while it is
// free, as for the query helpers.
class StatementLease;
class RowCursor {
public:
    RowCursor(std::string_view sql, const std::vector<Param>& params);
    ~RowCursor();
    RowCursor(const RowCursor&) = delete;
    RowCursor& operator=(const RowCursor&) = delete;
    Connection& db() { return snapshot_.db(); }
    Statement& statement() { return *statement_; }
    bool step() { return statement_->step(); }

private:
    ReadSnapshot snapshot_;                  // declared first: outlives the statement
    std::unique_ptr<StatementLease> lease_;  // hands the statement back, reset
    Statement* statement_ = nullptr;
};

template <typename F>
auto run_unit(bool write, F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    if (!write) {
        if (auto* shared = detail::shared_reads()) return detail::run_shared_read(*shared, std::forward<F>(fn));
    } else {
        detail::end_idle_shared_read();
    }
    auto conn = get_db();
    detail::begin(*conn, write);
    try {
        if constexpr (std::is_void_v<decltype(fn(*conn))>) {
            fn(*conn);
            detail::commit(*conn);
        } else {
            auto result = fn(*conn);
            detail::commit(*conn);
            return result;
        }
    } catch (...) {
        detail::rollback(*conn);
        throw;
    }
}

template <typename F>
auto read_unit(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    return run_unit(false, std::forward<F>(fn));
}
template <typename F>
auto write_unit(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    return run_unit(true, std::forward<F>(fn));
}

}  // namespace wagbury::core
