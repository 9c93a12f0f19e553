#pragma once
// A small RAII layer over SQLite.
//
//   auto db = Connection::open(path, OpenFlags::ReadWrite | OpenFlags::Create);
//   if (!db) return std::unexpected(db.error());
//   auto st = db->prepare_cached("SELECT name FROM account WHERE id = ?");
//   st->bind_all(id);
//   while (auto row = st->step()) { if (!*row) break; auto name = st->get<std::string>(0); }
//
// Errors are values (`SqliteError`): SQLite's own result code and message, or one of this
// layer's conditions (no row, wrong column type, bad parameter count ...). Column reads never
// convert between storage classes: asking for an integer from a TEXT column is an error, and
// NULL is readable only through `std::optional<T>` (or `SqlValue`).
//
// A connection and its statements are used by one thread at a time. A statement keeps its
// connection's handle open until it is gone.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace wh::platform {

// What went wrong below SQL: SQLite itself, or a condition this layer checks.
enum class SqliteCondition {
    Sqlite,         // SQLite returned an error code; see `code`
    NoRow,          // a query that had to return a row returned none
    UnexpectedRows, // a statement run for its effect returned rows
    ParameterCount, // the number of values bound differs from the placeholders
    NoSuchColumn,   // a column index or name that the statement does not have
    WrongType,      // the column holds another storage class than the one asked for
    OutOfRange,     // an integer that does not fit the type asked for
    InvalidUtf8,    // a TEXT value that is not valid UTF-8
    NulInText,      // a text to bind contains a NUL character
};

struct SqliteError {
    SqliteCondition condition = SqliteCondition::Sqlite;
    int code = 0; // SQLite's extended result code when condition == Sqlite, else 0
    std::string message;

    // SQLite's primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...), 0 for own conditions.
    int primary_code() const { return code & 0xff; }
    bool is_no_row() const { return condition == SqliteCondition::NoRow; }
    // The message alone ("database is locked"); callers put their own sentence before it.
    const std::string& what() const { return message; }
};

template <class T> using SqlResult = std::expected<T, SqliteError>;

using Blob = std::vector<std::uint8_t>;
// Any value a column can hold; used where the type is not known in advance (copying rows).
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// Bytes that SQLite reads in place instead of copying: they must stay alive and unchanged
// until the statement has run and been reset, as they do for `Connection::execute`. For large
// blobs, where a copy would double what the program holds.
struct BorrowedBlob {
    std::span<const std::uint8_t> bytes;
};

enum class OpenFlags : unsigned {
    ReadOnly = 1u << 0,
    ReadWrite = 1u << 1,
    Create = 1u << 2,
    Uri = 1u << 3,
    NoMutex = 1u << 4,
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b)
{
    return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(OpenFlags set, OpenFlags f)
{
    return (static_cast<unsigned>(set) & static_cast<unsigned>(f)) != 0;
}

namespace detail {
struct ConnectionState;
template <class T> struct is_optional : std::false_type {
};
template <class T> struct is_optional<std::optional<T>> : std::true_type {
};
} // namespace detail

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // A cached statement is reset and handed back to its connection's cache; any other is
    // finalised.
    ~Statement();

    // --- binding (indexes start at 1, as in SQL) ---
    SqlResult<void> bind(int index, std::nullptr_t);
    SqlResult<void> bind(int index, std::int64_t value);
    SqlResult<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
    SqlResult<void> bind(int index, unsigned value) { return bind(index, std::int64_t{value}); }
    SqlResult<void> bind(int index, long long value)
    {
        return bind(index, static_cast<std::int64_t>(value));
    }
    SqlResult<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    SqlResult<void> bind(int index, double value);
    SqlResult<void> bind(int index, std::string_view text);
    SqlResult<void> bind(int index, const std::string& text)
    {
        return bind(index, std::string_view(text));
    }
    SqlResult<void> bind(int index, const char* text)
    {
        return bind(index, std::string_view(text));
    }
    SqlResult<void> bind(int index, std::span<const std::uint8_t> blob);
    SqlResult<void> bind(int index, BorrowedBlob blob);
    SqlResult<void> bind(int index, const Blob& blob)
    {
        return bind(index, std::span<const std::uint8_t>(blob));
    }
    SqlResult<void> bind(int index, const SqlValue& value);
    template <class T> SqlResult<void> bind(int index, const std::optional<T>& value)
    {
        if (!value)
            return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds the values to ?1..?N; fails with ParameterCount unless N equals the number of
    // placeholders. Clears earlier bindings first.
    template <class... Args> SqlResult<void> bind_all(const Args&... args)
    {
        if (auto r = expect_parameters(static_cast<int>(sizeof...(Args))); !r)
            return r;
        SqlResult<void> result;
        int index = 0;
        ((result ? (void)(result = bind(++index, args)) : (void)0), ...);
        return result;
    }
    // Same, for a list of values chosen at run time.
    SqlResult<void> bind_values(std::span<const SqlValue> values);

    int parameter_count() const;

    // --- running ---
    // Advances to the next row: true when a row is ready to read, false when done.
    SqlResult<bool> step();
    // Runs a statement made for its effect: fails with UnexpectedRows if it yields a row.
    SqlResult<void> run();
    // Back to the start, keeping bindings.
    void reset();
    void clear_bindings();

    // --- reading the current row (indexes start at 0) ---
    int column_count() const;
    // Valid while the statement is neither finalized nor prepared again.
    std::string_view column_name(int column) const;
    SqlResult<int> column_index(std::string_view name) const;
    bool is_null(int column) const;

    // T: std::int64_t, int, std::uint32_t, bool, double, std::string, Blob, SqlValue, or
    // std::optional of the first seven (NULL reads as nullopt).
    template <class T> SqlResult<T> get(int column) const
    {
        if constexpr (detail::is_optional<T>::value) {
            if (auto r = check_column(column); !r)
                return std::unexpected(r.error());
            if (is_null(column))
                return T{};
            auto inner = get<typename T::value_type>(column);
            if (!inner)
                return std::unexpected(inner.error());
            return T{std::move(*inner)};
        } else {
            return read_column(column, static_cast<T*>(nullptr));
        }
    }
    template <class T> SqlResult<T> get(std::string_view name) const
    {
        auto index = column_index(name);
        if (!index)
            return std::unexpected(index.error());
        return get<T>(*index);
    }

    // Reads every remaining row with `map` (a function of `const Statement&` returning
    // SqlResult<T>); the first failure ends the walk.
    template <class Map>
    auto collect(Map&& map)
        -> SqlResult<std::vector<typename std::invoke_result_t<Map&, const Statement&>::value_type>>
    {
        using T = typename std::invoke_result_t<Map&, const Statement&>::value_type;
        std::vector<T> rows;
        for (;;) {
            auto more = step();
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                return rows;
            auto value = map(static_cast<const Statement&>(*this));
            if (!value)
                return std::unexpected(value.error());
            rows.push_back(std::move(*value));
        }
    }

    std::string_view sql() const;
    sqlite3_stmt* handle() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::ConnectionState> owner, bool cached);

    void release();
    SqlResult<void> expect_parameters(int count) const;
    SqlResult<void> check_column(int column) const;
    SqlResult<void> check_bind(int rc) const;
    SqlResult<std::int64_t> read_column(int column, std::int64_t*) const;
    SqlResult<int> read_column(int column, int*) const;
    SqlResult<std::uint32_t> read_column(int column, std::uint32_t*) const;
    SqlResult<bool> read_column(int column, bool*) const;
    SqlResult<double> read_column(int column, double*) const;
    SqlResult<std::string> read_column(int column, std::string*) const;
    SqlResult<Blob> read_column(int column, Blob*) const;
    SqlResult<SqlValue> read_column(int column, SqlValue*) const;

    sqlite3_stmt* stmt_ = nullptr;
    // Keeps the connection's handle alive for as long as the statement lives.
    std::shared_ptr<detail::ConnectionState> owner_;
    bool cached_ = false;
};

class Connection {
public:
    // Opens (or creates, with OpenFlags::Create) a database file; ":memory:" for a private
    // in-memory database. Extended result codes are switched on.
    static SqlResult<Connection> open(const std::string& path, OpenFlags flags);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();

    // Runs a script of any number of statements separated by ";" (a schema, pragmas).
    SqlResult<void> execute_batch(std::string_view script);

    // Prepares one statement. Text after the first statement is an error.
    SqlResult<Statement> prepare(std::string_view sql);
    // Same through the connection's cache of prepared statements: the statement is handed back
    // (reset, bindings cleared) when the returned object goes away, and reused by the next call
    // with the same text. The least recently used beyond the capacity are finalised.
    SqlResult<Statement> prepare_cached(std::string_view sql);
    void set_cache_capacity(std::size_t capacity);
    std::size_t cached_statement_count() const;
    void clear_cache();

    // One cached statement, bound and run for its effect (no rows allowed). Returns the number
    // of rows changed.
    template <class... Args>
    SqlResult<std::int64_t> execute(std::string_view sql, const Args&... args)
    {
        auto st = prepare_cached(sql);
        if (!st)
            return std::unexpected(st.error());
        if (auto b = st->bind_all(args...); !b)
            return std::unexpected(b.error());
        if (auto r = st->run(); !r)
            return std::unexpected(r.error());
        return changes();
    }

    // The first column of the one row a query returns; NoRow when it returns none.
    template <class T, class... Args>
    SqlResult<T> query_value(std::string_view sql, const Args&... args)
    {
        auto st = prepare_cached(sql);
        if (!st)
            return std::unexpected(st.error());
        if (auto b = st->bind_all(args...); !b)
            return std::unexpected(b.error());
        auto row = st->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return std::unexpected(no_row_error());
        return st->get<T>(0);
    }

    // The first column of the first row, or nullopt when there is none.
    template <class T, class... Args>
    SqlResult<std::optional<T>> query_optional(std::string_view sql, const Args&... args)
    {
        auto value = query_value<T>(sql, args...);
        if (!value) {
            if (value.error().is_no_row())
                return std::optional<T>{};
            return std::unexpected(value.error());
        }
        return std::optional<T>{std::move(*value)};
    }

    // The text in `column` of the row `rowid` of `table`, read straight into a string of its
    // size: a query copies a long value whole before it can be read. For a value known to be
    // text (a blob's bytes would be read the same way). Fails like a column read of text that
    // is not valid UTF-8, and with SQLite's error where there is no value to read (NULL, a
    // number). The names are the program's own, never outside input.
    SqlResult<std::string> read_text_value(const char* table, const char* column,
                                           std::int64_t rowid);

    SqlResult<void> set_busy_timeout(int milliseconds);
    // "PRAGMA user_version" read and written.
    SqlResult<std::int64_t> user_version();
    SqlResult<void> set_user_version(std::int64_t version);

    bool is_autocommit() const;
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const;

    static SqliteError no_row_error();

private:
    explicit Connection(std::shared_ptr<detail::ConnectionState> state);
    SqliteError last_error(int rc) const;
    std::shared_ptr<detail::ConnectionState> state_;
};

// Runs `body(connection)` inside "BEGIN IMMEDIATE" ... "COMMIT". When the body fails or COMMIT
// fails, the transaction is rolled back and the first failure returned. `body` returns
// std::expected<T, E> where E can be built from a SqliteError.
template <class Body>
auto with_write_transaction(Connection& db, Body&& body)
    -> std::invoke_result_t<Body&, Connection&>;
// Runs `body(connection)` inside "BEGIN DEFERRED" and always ends with a rollback: a read
// transaction sees one consistent state and never commits.
template <class Body>
auto with_read_transaction(Connection& db, Body&& body) -> std::invoke_result_t<Body&, Connection&>;

namespace detail {
void rollback_if_open(Connection& db);

// Rolls back a transaction still open on `db` when the scope ends, however it ends: a body
// that throws must not leave the connection inside its transaction, or every later BEGIN on
// it fails.
class RollbackOnExit {
public:
    explicit RollbackOnExit(Connection& db) : db_(db) {}
    RollbackOnExit(const RollbackOnExit&) = delete;
    RollbackOnExit& operator=(const RollbackOnExit&) = delete;
    ~RollbackOnExit()
    {
        try {
            rollback_if_open(db_);
        } catch (...) {
        }
    }

private:
    Connection& db_;
};
template <class R> R fail_with(SqliteError e)
{
    using E = typename R::error_type;
    if constexpr (std::is_same_v<E, SqliteError>)
        return std::unexpected(std::move(e));
    else
        return std::unexpected(E(std::move(e)));
}
} // namespace detail

template <class Body>
auto with_write_transaction(Connection& db, Body&& body) -> std::invoke_result_t<Body&, Connection&>
{
    using R = std::invoke_result_t<Body&, Connection&>;
    if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun)
        return detail::fail_with<R>(std::move(begun.error()));
    detail::RollbackOnExit rollback(db);
    R result = body(db);
    if (result) {
        if (auto committed = db.execute_batch("COMMIT"); !committed)
            return detail::fail_with<R>(std::move(committed.error()));
    }
    return result;
}

template <class Body>
auto with_read_transaction(Connection& db, Body&& body) -> std::invoke_result_t<Body&, Connection&>
{
    using R = std::invoke_result_t<Body&, Connection&>;
    if (auto begun = db.execute_batch("BEGIN DEFERRED"); !begun)
        return detail::fail_with<R>(std::move(begun.error()));
    detail::RollbackOnExit rollback(db);
    return body(db);
}

} // namespace wh::platform
