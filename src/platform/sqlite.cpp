/*
 * Opens SQLite databases, prepares and caches statements, binds values and reads typed columns,
 * turning SQLite's result codes into error values. A connection and its statements share one state
 * object that holds the database handle and the list of idle cached statements, so the handle
 * closes only after the last of them is gone. A cached statement leaves that list when it is
 * handed out and returns to it on release, which is also when the list is trimmed. Values are
 * bound before the first step, and columns can be read only while a step has left a row ready.
 */
#include "platform/sqlite.hpp"

#include "platform/memory.hpp"
#include "platform/sqlite_files.hpp"
#include "platform/utf8.hpp"

#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/mman.h>

namespace wh::platform {

namespace detail {

// Shared by a connection and its live statements through shared_ptr, so the destructor runs only
// when none of them is left. The idle entries are raw handles with no other owner.
struct ConnectionState {
    sqlite3* db = nullptr;
    // Limits idle statements only; those in use are not counted. Zero turns caching off, because
    // release then finalises at once.
    std::size_t capacity = 64;
    // Most recently returned first. A statement in use is not in here, so two live uses of the
    // same text never share one handle.
    std::list<std::pair<std::string, sqlite3_stmt*>> idle;

    ~ConnectionState()
    {
        // Idle statements must go before the close: nobody else holds these handles, and SQLite
        // would keep the connection open for them.
        for (auto& entry : idle)
            sqlite3_finalize(entry.second);
        idle.clear();
        // close_v2 waits for any statement still alive instead of failing.
        if (db)
            sqlite3_close_v2(db);
    }

    // Drops entries from the back, the ones returned longest ago. With a capacity of 64, the
    // return of a 65th statement finalises exactly one.
    void trim()
    {
        while (idle.size() > capacity) {
            sqlite3_finalize(idle.back().second);
            idle.pop_back();
        }
    }
};

// Autocommit is off only inside an explicit transaction, so this does nothing after a successful
// COMMIT or after SQLite has rolled back by itself. That lets RollbackOnExit call it on every way
// out. The result is dropped because the caller already has the failure worth reporting.
void rollback_if_open(Connection& db)
{
    if (!db.is_autocommit())
        (void)db.execute_batch("ROLLBACK");
}

} // namespace detail

namespace {

// Every connection's page cache takes its pages from one stretch of memory shared by the whole
// program, set aside the first time a database is opened. A connection's own pages would come
// from the arena of whichever thread first read through it, fresh memory for each new
// connection and each thread; a page let go by one connection now serves the next, and the
// stretch asks for huge pages. Pages beyond it, and pages of other sizes, come from malloc.
void share_page_cache_memory()
{
    // SQLite accepts these settings only before it starts, and they hold for the whole process, so
    // they are made once even when several threads open their first database together.
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int page_size = 4096;
        constexpr int pages = 4096;
        int header = 0;
        // Nothing reads SQLite's memory statistics, and keeping them takes a global mutex on
        // every allocation of every connection.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        // Both fail once SQLite has been started (by another part of the program): its own
        // allocation then stays.
        if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK || header <= 0)
            return;
        // Each slot holds a page plus SQLite's own header for it, rounded up to a multiple of 8.
        // With a header of 100 bytes, 4096 + 100 + 7 = 4203, and dividing and multiplying by 8
        // gives 4200.
        const int slot = (page_size + header + 7) / 8 * 8;
        const std::size_t bytes = std::size_t(slot) * pages;
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Without the mapping nothing is configured, and SQLite goes on with its ordinary
        // allocation; opening a database does not fail for it.
        if (memory == MAP_FAILED)
            return;
        prefer_huge_pages(memory, bytes);
        // Once SQLite accepts the memory it uses it until the process ends, so the mapping is
        // released only when the setting is refused.
        if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, memory, slot, pages) != SQLITE_OK)
            munmap(memory, bytes);
    });
}

SqliteError own_error(SqliteCondition condition, std::string message)
{
    return SqliteError{condition, 0, std::move(message)};
}

// Builds the error for a result code SQLite returned. Only the low byte is compared, since one
// side may be an extended code: 517 (SQLITE_BUSY_SNAPSHOT) and 5 (SQLITE_BUSY) both give 5, so the
// connection's more precise message is kept. It is copied into a string because the next call on
// the connection may replace it.
SqliteError error_from(sqlite3* db, int rc)
{
    // The connection's message describes its last failure; when that was not this one (a call
    // that does not record its error), the generic text of the code is used instead.
    std::string message = (db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) ? sqlite3_errmsg(db)
                                                                              : sqlite3_errstr(rc);
    return SqliteError{SqliteCondition::Sqlite, rc, std::move(message)};
}

const char* storage_class_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    default:
        return "NULL";
    }
}

} // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::ConnectionState> owner,
                     bool cached)
    : stmt_(stmt), owner_(std::move(owner)), cached_(cached)
{
}

// The null handle left in the source marks it as empty, so its destructor neither finalises the
// statement nor returns it to the cache a second time.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owner_(std::move(other.owner_)),
      cached_(other.cached_)
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    // Assigning to itself must be skipped: release would give up the very handle about to be
    // taken. Otherwise the old statement is released first, possibly into its own connection's
    // cache.
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        owner_ = std::move(other.owner_);
        cached_ = other.cached_;
    }
    return *this;
}

Statement::~Statement()
{
    release();
}

// Ends the use of the handle and leaves the object empty, so a second call does nothing. Both the
// destructor and move assignment rely on this.
void Statement::release()
{
    if (!stmt_)
        return;
    if (cached_ && owner_ && owner_->capacity > 0) {
        // A statement left in the middle of its rows would keep its read transaction open while
        // idle, so it is reset before it is stored. Clearing the bindings lets go of copied values
        // and of pointers to borrowed bytes that may soon be gone.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        // The key is SQLite's own copy of the statement text. prepare_cached compares it byte for
        // byte, so the same query with different spacing is a separate entry.
        owner_->idle.emplace_front(sqlite3_sql(stmt_), stmt_);
        owner_->trim();
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    // Comes after the statement is finalised or stored, because dropping the last reference closes
    // the database.
    owner_.reset();
}

// An index outside the statement's placeholders is reported as this layer's ParameterCount, with
// code 0; other failures keep SQLite's code and message.
SqlResult<void> Statement::check_bind(int rc) const
{
    if (rc == SQLITE_OK)
        return {};
    if (rc == SQLITE_RANGE)
        return std::unexpected(own_error(SqliteCondition::ParameterCount,
                                         "a value was bound to a placeholder the statement "
                                         "does not have"));
    return std::unexpected(error_from(sqlite3_db_handle(stmt_), rc));
}

SqlResult<void> Statement::bind(int index, std::nullptr_t)
{
    return check_bind(sqlite3_bind_null(stmt_, index));
}

SqlResult<void> Statement::bind(int index, std::int64_t value)
{
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqlResult<void> Statement::bind(int index, double value)
{
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

SqlResult<void> Statement::bind(int index, std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(
            own_error(SqliteCondition::NulInText, "a text to store contains a NUL character"));
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive
    // it.
    return check_bind(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<void> Statement::bind(int index, std::span<const std::uint8_t> blob)
{
    // A zero-length blob must still be a BLOB, not NULL, so never pass a null pointer.
    static const std::uint8_t empty = 0;
    const void* data = blob.empty() ? &empty : blob.data();
    return check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind(int index, BorrowedBlob blob)
{
    // Must have static storage: SQLITE_STATIC makes SQLite keep the pointer, and a local variable
    // would be gone by the time the statement runs.
    static const std::uint8_t empty = 0;
    const void* data = blob.bytes.empty() ? &empty : blob.bytes.data();
    return check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_STATIC));
}

SqlResult<void> Statement::bind(int index, const SqlValue& value)
{
    // The visitor picks the overload for the type held, so a type added to SqlValue needs a bind
    // overload of its own.
    return std::visit([&](const auto& v) { return bind(index, v); }, value);
}

SqlResult<void> Statement::bind_values(std::span<const SqlValue> values)
{
    if (auto r = expect_parameters(static_cast<int>(values.size())); !r)
        return r;
    // SQL placeholders count from 1, so values[0] goes to ?1. The first failure stops the loop and
    // leaves the earlier values bound.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (auto r = bind(static_cast<int>(i + 1), values[i]); !r)
            return r;
    return {};
}

int Statement::parameter_count() const
{
    return sqlite3_bind_parameter_count(stmt_);
}

// Shared first step of bind_all and bind_values. SQLite reports the highest placeholder number, so
// a statement whose only placeholder is ?5 wants five values.
SqlResult<void> Statement::expect_parameters(int count) const
{
    int wanted = parameter_count();
    if (wanted != count)
        return std::unexpected(own_error(SqliteCondition::ParameterCount,
                                         "the statement has " + std::to_string(wanted) +
                                             " placeholders but got " + std::to_string(count) +
                                             " values"));
    // Runs only once the count matches, so a wrong count leaves the earlier bindings untouched.
    sqlite3_clear_bindings(stmt_);
    return {};
}

SqlResult<bool> Statement::step()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // The error is taken before the reset, while the connection still describes this failure. The
    // reset then makes the statement ready to be bound and run again.
    auto error = error_from(sqlite3_db_handle(stmt_), rc);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(error));
}

SqlResult<void> Statement::run()
{
    auto row = step();
    if (!row)
        return std::unexpected(row.error());
    // The row itself shows that the statement was a query or has a RETURNING clause. The reset
    // keeps it from staying active with rows unread.
    if (*row) {
        sqlite3_reset(stmt_);
        return std::unexpected(own_error(SqliteCondition::UnexpectedRows,
                                         "a statement run for its effect returned rows"));
    }
    sqlite3_reset(stmt_);
    return {};
}

void Statement::reset()
{
    sqlite3_reset(stmt_);
}

void Statement::clear_bindings()
{
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const
{
    return sqlite3_column_count(stmt_);
}

std::string_view Statement::column_name(int column) const
{
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? std::string_view(name) : std::string_view();
}

// Compares names exactly, including case, and the leftmost match wins: for "SELECT x AS a, y AS a"
// the name "a" gives 0.
SqlResult<int> Statement::column_index(std::string_view name) const
{
    int n = column_count();
    for (int i = 0; i < n; ++i)
        if (column_name(i) == name)
            return i;
    return std::unexpected(
        own_error(SqliteCondition::NoSuchColumn, "no column named " + std::string(name)));
}

// Does not check the index or that a row is ready; get calls check_column before it for that
// reason.
bool Statement::is_null(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string_view Statement::sql() const
{
    const char* text = sqlite3_sql(stmt_);
    return text ? text : "";
}

SqlResult<void> Statement::check_column(int column) const
{
    // sqlite3_data_count is 0 when no row is ready, while column_count stays the same. Reading
    // before the first step, or after step returned false, therefore fails here. With two columns
    // the valid indexes are 0 and 1.
    if (column < 0 || column >= sqlite3_data_count(stmt_))
        return std::unexpected(own_error(SqliteCondition::NoSuchColumn,
                                         "no column " + std::to_string(column) + " in this row"));
    return {};
}

namespace {

// Has to run before the value is fetched, because SQLite's column functions convert silently:
// asking for an integer from the text "12abc" would give 12. A NULL fails here too, as no caller
// asks for that class.
SqlResult<void> expect_type(sqlite3_stmt* stmt, int column, int wanted)
{
    int actual = sqlite3_column_type(stmt, column);
    if (actual == wanted)
        return {};
    std::string name = sqlite3_column_name(stmt, column) ? sqlite3_column_name(stmt, column) : "";
    return std::unexpected(own_error(SqliteCondition::WrongType,
                                     "column " + name + " holds " + storage_class_name(actual) +
                                         ", not " + storage_class_name(wanted)));
}

SqliteError out_of_range(sqlite3_stmt* stmt, int column, std::int64_t value)
{
    std::string name = sqlite3_column_name(stmt, column) ? sqlite3_column_name(stmt, column) : "";
    return own_error(SqliteCondition::OutOfRange, "column " + name + " holds " +
                                                      std::to_string(value) +
                                                      ", which is out of range");
}

} // namespace

// The unnamed pointer only selects the overload for the wanted type and is never read; get passes
// a null one. The narrower integer and bool reads build on this one and inherit its checks.
SqlResult<std::int64_t> Statement::read_column(int column, std::int64_t*) const
{
    if (auto r = check_column(column); !r)
        return std::unexpected(r.error());
    if (auto r = expect_type(stmt_, column, SQLITE_INTEGER); !r)
        return std::unexpected(r.error());
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

SqlResult<int> Statement::read_column(int column, int*) const
{
    auto v = read_column(column, static_cast<std::int64_t*>(nullptr));
    if (!v)
        return std::unexpected(v.error());
    // Checked at full width before narrowing, so a stored 3000000000 gives OutOfRange instead of
    // wrapping to a negative int.
    if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return std::unexpected(out_of_range(stmt_, column, *v));
    return static_cast<int>(*v);
}

SqlResult<std::uint32_t> Statement::read_column(int column, std::uint32_t*) const
{
    auto v = read_column(column, static_cast<std::int64_t*>(nullptr));
    if (!v)
        return std::unexpected(v.error());
    // Accepts 0 to 4294967295. The limit is widened to 64 bits for the comparison, so a negative
    // value needs its own test.
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(out_of_range(stmt_, column, *v));
    return static_cast<std::uint32_t>(*v);
}

SqlResult<bool> Statement::read_column(int column, bool*) const
{
    auto v = read_column(column, static_cast<std::int64_t*>(nullptr));
    if (!v)
        return std::unexpected(v.error());
    // Any nonzero integer is true, so a stored 2 reads as true and not as OutOfRange.
    return *v != 0;
}

SqlResult<double> Statement::read_column(int column, double*) const
{
    if (auto r = check_column(column); !r)
        return std::unexpected(r.error());
    // An INTEGER value is refused even though it would convert: a 3 stored in a column without a
    // declared type has to be read as an integer.
    if (auto r = expect_type(stmt_, column, SQLITE_FLOAT); !r)
        return std::unexpected(r.error());
    return sqlite3_column_double(stmt_, column);
}

SqlResult<std::string> Statement::read_column(int column, std::string*) const
{
    if (auto r = check_column(column); !r)
        return std::unexpected(r.error());
    if (auto r = expect_type(stmt_, column, SQLITE_TEXT); !r)
        return std::unexpected(r.error());
    // The text is fetched before its size, since fetching may convert it to UTF-8 and the size
    // must describe the converted bytes. Taking the size from SQLite also keeps text after an
    // embedded NUL.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    std::string value(text ? text : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    if (!is_well_formed_utf8(value))
        return std::unexpected(
            own_error(SqliteCondition::InvalidUtf8, "column " + std::string(column_name(column)) +
                                                        " holds text that is not valid UTF-8"));
    return value;
}

SqlResult<Blob> Statement::read_column(int column, Blob*) const
{
    if (auto r = check_column(column); !r)
        return std::unexpected(r.error());
    if (auto r = expect_type(stmt_, column, SQLITE_BLOB); !r)
        return std::unexpected(r.error());
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    // SQLite gives a null pointer for a zero-length blob, which becomes an empty Blob and not an
    // error.
    return data ? Blob(data, data + size) : Blob{};
}

// Lets the stored class decide the type, so NULL is an ordinary value here. Only a bad column
// index or a missing row is refused.
SqlResult<SqlValue> Statement::read_column(int column, SqlValue*) const
{
    if (auto r = check_column(column); !r)
        return std::unexpected(r.error());
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
        return SqlValue{static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column))};
    case SQLITE_FLOAT:
        return SqlValue{sqlite3_column_double(stmt_, column)};
    case SQLITE_TEXT: {
        // Copied as stored: a row copied elsewhere must not be refused for its bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return SqlValue{std::string(text ? text : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))};
    }
    case SQLITE_BLOB: {
        auto blob = read_column(column, static_cast<Blob*>(nullptr));
        if (!blob)
            return std::unexpected(blob.error());
        return SqlValue{std::move(*blob)};
    }
    default:
        return SqlValue{nullptr};
    }
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

// Drops this object's share of the state. The database stays open while a Statement still holds
// the other share.
Connection::~Connection() = default;

SqlResult<Connection> Connection::open(const std::string& path, OpenFlags flags)
{
    int native = 0;
    if (has_flag(flags, OpenFlags::ReadOnly))
        native |= SQLITE_OPEN_READONLY;
    if (has_flag(flags, OpenFlags::ReadWrite))
        native |= SQLITE_OPEN_READWRITE;
    if (has_flag(flags, OpenFlags::Create))
        native |= SQLITE_OPEN_CREATE;
    if (has_flag(flags, OpenFlags::Uri))
        native |= SQLITE_OPEN_URI;
    if (has_flag(flags, OpenFlags::NoMutex))
        native |= SQLITE_OPEN_NOMUTEX;
    // SQLite needs one of the two access modes. Create alone, for example, becomes read-write plus
    // create.
    if (!(native & (SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE)))
        native |= SQLITE_OPEN_READWRITE;

    // Must come before the open, which starts SQLite and so closes the time in which its memory
    // settings can be changed.
    share_page_cache_memory();
    auto state = std::make_shared<detail::ConnectionState>();
    // SQLite usually hands back a handle even when opening fails. Storing it straight in the state
    // means the destructor closes it on the error path too.
    int rc = sqlite3_open_v2(path.c_str(), &state->db, native, framed_log_vfs_name());
    if (rc != SQLITE_OK) {
        SqliteError error = error_from(state->db, rc);
        // Extended codes are not switched on yet, so rc holds only the primary code; the finer one
        // is asked for while the handle still exists.
        if (state->db)
            error.code = sqlite3_extended_errcode(state->db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(state->db, 1);
    return Connection(std::move(state));
}

SqliteError Connection::last_error(int rc) const
{
    return error_from(state_->db, rc);
}

SqliteError Connection::no_row_error()
{
    return own_error(SqliteCondition::NoRow, "the query returned no rows");
}

// Opens no transaction of its own: when a statement fails, the ones before it keep their effect
// unless the script or the caller began a transaction.
SqlResult<void> Connection::execute_batch(std::string_view script)
{
    // Walk the script one statement at a time so that any rows a statement yields (a pragma)
    // are simply stepped past, and the error names the statement's own failure.
    const char* tail = script.data();
    const char* end = script.data() + script.size();
    while (tail < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(state_->db, tail, static_cast<int>(end - tail), &stmt, &next);
        if (rc != SQLITE_OK)
            return std::unexpected(last_error(rc));
        // Moves past the statement just prepared before the empty case is tested; otherwise a
        // trailing comment would be parsed again without end.
        tail = next;
        if (!stmt)
            continue; // white space or a comment
        do {
            rc = sqlite3_step(stmt);
        } while (rc == SQLITE_ROW);
        if (rc != SQLITE_DONE) {
            // Taken before the statement is finalised, which may change the connection's last
            // error.
            auto error = last_error(rc);
            sqlite3_finalize(stmt);
            return std::unexpected(std::move(error));
        }
        sqlite3_finalize(stmt);
    }
    return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    if (!stmt)
        return std::unexpected(
            SqliteError{SqliteCondition::Sqlite, SQLITE_MISUSE, "the statement text is empty"});
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    // Only white space and semicolons may follow. "SELECT 1; " is accepted, while "SELECT 1; --
    // note" is refused because the dashes count as further text.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        // No Statement owns the handle yet, so it has to be finalised by hand.
        sqlite3_finalize(stmt);
        return std::unexpected(SqliteError{SqliteCondition::Sqlite, SQLITE_MISUSE,
                                           "the statement text holds more than one statement"});
    }
    return Statement(stmt, state_, false);
}

SqlResult<std::string> Connection::read_text_value(const char* table, const char* column,
                                                   std::int64_t rowid)
{
    sqlite3_blob* blob = nullptr;
    // The 0 asks for read access only, and "main" limits the lookup to the main database, not
    // attached or temporary ones.
    const int opened = sqlite3_blob_open(state_->db, "main", table, column, rowid, 0, &blob);
    if (opened != SQLITE_OK) {
        SqliteError error = last_error(opened);
        // A failed open leaves the handle null, and closing null does nothing.
        sqlite3_blob_close(blob);
        return std::unexpected(std::move(error));
    }
    const int size = sqlite3_blob_bytes(blob);
    const auto wanted = static_cast<std::size_t>(size);
    // The callback can return only a length, so the result of the read is carried out of it here
    // and tested before the text is used.
    int read = SQLITE_OK;
    std::string text;
    // g++ 12's library hands the callback the grown capacity rather than the asked size when a
    // short string grows (a 20-byte body came as 30 and the read past its end failed): only the
    // asked bytes are read and kept.
    text.resize_and_overwrite(wanted, [&](char* data, std::size_t) {
        prefault(data, wanted);
        // An empty value needs no read. Otherwise the whole value is read in one call from offset
        // 0.
        read = size == 0 ? SQLITE_OK : sqlite3_blob_read(blob, data, size, 0);
        return wanted;
    });
    if (read != SQLITE_OK) {
        SqliteError error = last_error(read);
        sqlite3_blob_close(blob);
        return std::unexpected(std::move(error));
    }
    sqlite3_blob_close(blob);
    if (!is_well_formed_utf8(text))
        return std::unexpected(
            own_error(SqliteCondition::InvalidUtf8,
                      "column " + std::string(column) + " holds text that is not valid UTF-8"));
    return text;
}

SqlResult<Statement> Connection::prepare_cached(std::string_view sql)
{
    // Searches from the most recently returned statement. Taking the entry out of the list gives
    // the caller sole use of it; a second call with the same text meanwhile prepares another
    // handle, and later both go back, so one text may appear twice.
    for (auto it = state_->idle.begin(); it != state_->idle.end(); ++it) {
        if (it->first == sql) {
            sqlite3_stmt* stmt = it->second;
            state_->idle.erase(it);
            return Statement(stmt, state_, true);
        }
    }
    auto fresh = prepare(sql);
    if (!fresh)
        return fresh;
    // Set only after a successful prepare; it makes release put the handle in the idle list
    // instead of finalising it.
    fresh->cached_ = true;
    return fresh;
}

// Takes effect at once: with 10 idle statements and a new capacity of 4, the 6 returned longest
// ago are finalised. Statements in use are dealt with when they are released.
void Connection::set_cache_capacity(std::size_t capacity)
{
    state_->capacity = capacity;
    state_->trim();
}

std::size_t Connection::cached_statement_count() const
{
    return state_->idle.size();
}

// Leaves statements in use alone; they enter the emptied cache when they are released.
void Connection::clear_cache()
{
    for (auto& entry : state_->idle)
        sqlite3_finalize(entry.second);
    state_->idle.clear();
}

// While another connection holds a lock, SQLite retries for about this long before it reports
// SQLITE_BUSY. Zero or less turns the waiting off.
SqlResult<void> Connection::set_busy_timeout(int milliseconds)
{
    int rc = sqlite3_busy_timeout(state_->db, milliseconds);
    if (rc != SQLITE_OK)
        return std::unexpected(last_error(rc));
    return {};
}

SqlResult<std::int64_t> Connection::user_version()
{
    return query_value<std::int64_t>("PRAGMA user_version");
}

SqlResult<void> Connection::set_user_version(std::int64_t version)
{
    // A pragma takes no bound values; the number is formatted by us, never taken from text.
    return execute_batch("PRAGMA user_version = " + std::to_string(version));
}

bool Connection::is_autocommit() const
{
    return sqlite3_get_autocommit(state_->db) != 0;
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE; other statements leave the
// number as it was. execute reads it directly after its run.
std::int64_t Connection::changes() const
{
    return sqlite3_changes64(state_->db);
}

std::int64_t Connection::last_insert_rowid() const
{
    return sqlite3_last_insert_rowid(state_->db);
}

// The handle stays owned by the shared state, so callers must not close it.
sqlite3* Connection::handle() const
{
    return state_->db;
}

} // namespace wh::platform
