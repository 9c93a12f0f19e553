#include "store/database.hpp"

#include "core/records.hpp"
#include "core/test_only.hpp"
#include "store/schema.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sqlite3.h>
#include <string>
#include <thread>

namespace wh::store {

namespace {

using platform::Connection;
using platform::OpenFlags;

constexpr OpenFlags writer_flags =
    OpenFlags::ReadWrite | OpenFlags::Create | OpenFlags::Uri | OpenFlags::NoMutex;
constexpr OpenFlags reader_flags = OpenFlags::ReadWrite | OpenFlags::Uri | OpenFlags::NoMutex;

StoreError file_error(const core::PrivateFileError& error)
{
    return StoreError::file(error.code, error.message);
}

std::expected<void, StoreError> pragma(Connection& db, const char* statement)
{
    if (auto done = db.execute_batch(statement); !done)
        return std::unexpected(StoreError(done.error()));
    return {};
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string sql_name(std::string_view name)
{
    std::string out = "\"";
    out += name;
    out += '"';
    return out;
}

// One table of a damaged file into the new store, inside one write transaction. The rows go
// over one at a time, so a table of attachment bytes is never held in memory whole; damage
// sits in a few pages, and the rows read before a broken one are kept.
std::expected<void, StoreError> copy_table(const MailStore& store, Connection& old,
                                           std::string_view table)
{
    auto old_columns = table_column_names(old, table);
    if (!old_columns || old_columns->empty())
        return {};
    auto select = old.prepare("SELECT * FROM " + sql_name(table));
    if (!select)
        return std::unexpected(StoreError(select.error()));
    auto more = select->step();
    if (!more || !*more)
        return {};
    return store.write_transaction([&](Connection& db) -> std::expected<void, StoreError> {
        // The old file's templates replace the starter set of the fresh file.
        if (table == "mailTemplate") {
            if (auto cleared = db.execute("DELETE FROM mailTemplate"); !cleared)
                return std::unexpected(StoreError(cleared.error()));
        }
        auto new_columns = table_column_names(db, table);
        if (!new_columns)
            return std::unexpected(new_columns.error());
        // Only names our own schema has survive, so the statement text is ours alone.
        const auto kept = keep_shared_columns(*old_columns, *new_columns);
        if (kept.empty())
            return {};
        std::string names;
        std::string marks;
        std::vector<int> positions;
        for (const auto& column : kept) {
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += sql_name(column);
            marks += '?';
            positions.push_back(static_cast<int>(
                std::find(old_columns->begin(), old_columns->end(), column) -
                old_columns->begin()));
        }
        auto insert = db.prepare("INSERT OR IGNORE INTO " + sql_name(table) + " (" + names +
                                 ") VALUES (" + marks + ")");
        if (!insert)
            return std::unexpected(StoreError(insert.error()));
        std::vector<platform::SqlValue> values;
        for (; more && *more; more = select->step()) {
            values.clear();
            for (const int position : positions) {
                auto value = position < select->column_count()
                                 ? select->get<platform::SqlValue>(position)
                                 : platform::SqlResult<platform::SqlValue>(nullptr);
                if (!value)
                    return {};
                values.push_back(std::move(*value));
            }
            insert->reset();
            // A row that cannot go in (say an identity whose account was lost with the
            // damage) is left behind alone; the rest of the table still comes over.
            if (auto bound = insert->bind_values(values); !bound)
                continue;
            (void)insert->run();
        }
        return {};
    });
}

} // namespace

namespace detail {

std::expected<void, StoreError> run_control(Connection& db, const char* statement)
{
    return pragma(db, statement);
}

} // namespace detail

// Defined with the insights (store/insights.cpp).
bool stored_insights_readable(std::string_view text);

namespace {

// Switching the journal mode needs the file to itself, and SQLite answers "database is locked"
// at once, without waiting, while another process is opening the same new file. A copy
// starting beside another (a second launch during the first start) tries again for a while.
platform::SqlResult<std::string> switch_to_wal(Connection& db)
{
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto mode = db.query_value<std::string>("PRAGMA journal_mode = WAL");
        if (mode || mode.error().primary_code() != SQLITE_BUSY ||
            std::chrono::steady_clock::now() >= give_up)
            return mode;
        std::this_thread::sleep_for(10ms);
    }
}

// unicode_lower(text): SQLite's own lower() folds ASCII letters only, while text the user types
// is lowered as Unicode text; a column compared with such text is lowered the same way.
void unicode_lower(sqlite3_context* context, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!text) {
        sqlite3_result_error_nomem(context);
        return;
    }
    const std::string_view view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    try {
        std::string lowered;
        if (std::all_of(view.begin(), view.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            lowered.assign(view);
            for (char& c : lowered)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
        } else {
            lowered = core::to_lower_unicode(view);
        }
        sqlite3_result_text64(context, lowered.data(), lowered.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8);
    } catch (...) {
        sqlite3_result_error_nomem(context);
    }
}

// insights_readable(payload): 1 when a thread's stored insights read as the summary step reads
// them, so that the background choice of threads to summarise and the summary step agree on
// what is stale.
void insights_readable(sqlite3_context* context, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!text) {
        sqlite3_result_error_nomem(context);
        return;
    }
    const std::string_view view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    try {
        sqlite3_result_int(context, stored_insights_readable(view) ? 1 : 0);
    } catch (...) {
        sqlite3_result_error_nomem(context);
    }
}

} // namespace

std::expected<void, StoreError> configure_connection(Connection& db)
{
    if (auto set = db.set_busy_timeout(5000); !set)
        return std::unexpected(StoreError(set.error()));
    if (const int rc = sqlite3_create_function_v2(
            db.handle(), "unicode_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
            nullptr, unicode_lower, nullptr, nullptr, nullptr);
        rc != SQLITE_OK)
        return std::unexpected(StoreError::invalid(sqlite3_errstr(rc)));
    if (const int rc = sqlite3_create_function_v2(
            db.handle(), "insights_readable", 1,
            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, insights_readable,
            nullptr, nullptr, nullptr);
        rc != SQLITE_OK)
        return std::unexpected(StoreError::invalid(sqlite3_errstr(rc)));
    if (auto set = pragma(db, "PRAGMA foreign_keys = 1"); !set)
        return set;
    if (auto set = pragma(db, "PRAGMA temp_store = MEMORY"); !set)
        return set;
    db.set_cache_capacity(64);
    return {};
}

MailStore::MailStore(Connection writer, std::optional<std::filesystem::path> path)
    : writer_(std::move(writer)), path_(std::move(path))
{
    if (path_) {
        checkpointer_ = std::make_unique<LogCheckpointer>(*path_);
        checkpointer_->attach(writer_.handle());
    }
}

MailStore::~MailStore()
{
    if (checkpointer_)
        LogCheckpointer::detach(writer_.handle());
}

std::size_t MailStore::background_checkpoints() const
{
    return checkpointer_ ? checkpointer_->completed() : 0;
}

bool MailStore::background_checkpoint_pending() const
{
    return checkpointer_ && checkpointer_->pending();
}

std::expected<std::shared_ptr<MailStore>, StoreError>
MailStore::open(const std::filesystem::path& data_folder)
{
    if (auto made = core::ensure_private_dir(data_folder); !made)
        return std::unexpected(file_error(made.error()));
    const std::filesystem::path file = data_folder / database_file_name;
    auto writer = Connection::open(file.string(), writer_flags);
    if (!writer)
        return std::unexpected(StoreError(writer.error()));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (auto owner_only = core::ensure_owner_only_file(file.string() + suffix); !owner_only)
            return std::unexpected(file_error(owner_only.error()));
    }
    if (auto configured = configure_connection(*writer); !configured)
        return std::unexpected(configured.error());
    // Switching to WAL rewrites the file header, so a file from a newer version is refused
    // before that, and stays exactly as it was.
    auto version = writer->user_version();
    if (!version)
        return std::unexpected(StoreError(version.error()));
    if (*version > schema_version)
        return std::unexpected(StoreError::newer_version());
    auto mode = switch_to_wal(*writer);
    if (!mode)
        return std::unexpected(StoreError(mode.error()));
    if (!equals_ignoring_ascii_case(*mode, "wal"))
        return std::unexpected(StoreError::invalid("the database stayed in " + *mode + " mode"));
    if (auto set = pragma(*writer, "PRAGMA synchronous = NORMAL"); !set)
        return std::unexpected(set.error());
    // The writer keeps up to 16 MB of pages (SQLite's default is 2 MB): a back-fill writes
    // into the message table, its indexes and the full-text index at once, and with the default
    // many of those pages are read back from the file again and again.
    if (auto set = pragma(*writer, "PRAGMA cache_size = -16384"); !set)
        return std::unexpected(set.error());
    if (auto migrated = migrate_schema(*writer); !migrated)
        return std::unexpected(migrated.error());
    std::shared_ptr<MailStore> store(new MailStore(std::move(*writer), file));
    {
        std::lock_guard lock(store->writer_mutex_);
        store->load_statistics_state();
        store->gather_statistics(true);
    }
    return store;
}

std::expected<std::shared_ptr<MailStore>, StoreError> MailStore::open_in_memory()
{
    auto writer = Connection::open(":memory:", writer_flags);
    if (!writer)
        return std::unexpected(StoreError(writer.error()));
    if (auto configured = configure_connection(*writer); !configured)
        return std::unexpected(configured.error());
    if (auto migrated = migrate_schema(*writer); !migrated)
        return std::unexpected(migrated.error());
    return std::shared_ptr<MailStore>(new MailStore(std::move(*writer), std::nullopt));
}

std::expected<MailStorePtr, StoreError> open_mail_store(const std::filesystem::path& data_folder)
{
    return MailStore::open(data_folder);
}

std::expected<Connection, StoreError> MailStore::open_reader_connection() const
{
    if (!path_)
        return std::unexpected(StoreError::invalid("no database file"));
    auto reader = Connection::open(path_->string(), reader_flags);
    if (!reader)
        return std::unexpected(StoreError(reader.error()));
    if (auto configured = configure_connection(*reader); !configured)
        return std::unexpected(configured.error());
    if (auto set = pragma(*reader, "PRAGMA query_only = 1"); !set)
        return std::unexpected(set.error());
    return std::move(*reader);
}

auto MailStore::take_reader() const -> std::expected<Reader, StoreError>
{
    const std::uint64_t generation = statistics_generation_.load();
    std::vector<Reader> outdated; // closed outside the lock
    {
        std::lock_guard lock(idle_mutex_);
        while (!idle_readers_.empty()) {
            Reader reader = std::move(idle_readers_.back());
            idle_readers_.pop_back();
            if (reader.statistics_generation == generation)
                return reader;
            outdated.push_back(std::move(reader));
        }
    }
    auto opened = open_reader_connection();
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    return Reader{std::move(*opened), generation};
}

void MailStore::give_back_reader(Reader reader) const
{
    if (reader.statistics_generation != statistics_generation_.load())
        return; // it would plan with statistics that are gone
    std::unique_lock lock(idle_mutex_);
    if (idle_readers_.size() >= max_idle_readers) {
        lock.unlock();
        return; // `reader` closes as it goes out of scope, outside the lock
    }
    idle_readers_.push_back(std::move(reader));
}

void MailStore::load_statistics_state() const
{
    changes_at_statistics_ = sqlite3_total_changes64(writer_.handle());
    // Each row of a full ANALYZE starts with the rows it counted; partial indexes count fewer,
    // so the largest is the table's.
    auto described = has_statistics(writer_);
    if (!described || !*described)
        return;
    auto rows = writer_.query_optional<std::int64_t>(
        "SELECT MAX(CAST(stat AS INTEGER)) FROM sqlite_stat1 WHERE tbl = 'message'");
    statistics_rows_ = rows && *rows ? **rows : 0;
}

void MailStore::keep_statistics_current() const
{
    if (!uses_separate_readers())
        return;
    const std::int64_t changed = sqlite3_total_changes64(writer_.handle()) - changes_at_statistics_;
    if (changed >=
        statistics_change_factor * std::max(statistics_rows_, statistics_minimum_messages))
        gather_statistics(false);
}

void MailStore::gather_statistics(bool only_when_far_off) const
{
    changes_at_statistics_ = sqlite3_total_changes64(writer_.handle());
    auto messages = writer_.query_value<std::int64_t>("SELECT COUNT(*) FROM message");
    if (!messages || *messages < statistics_minimum_messages)
        return;
    if (only_when_far_off && statistics_rows_ > 0 && *messages < 2 * statistics_rows_ &&
        2 * *messages > statistics_rows_)
        return;
    // Full, without analysis_limit: a sample caps the rows counted per key, and the columns
    // that matter most here (account, folder) have few values with very many rows each.
    if (!writer_.execute_batch("ANALYZE"))
        return;
    statistics_rows_ = *messages;
    changes_at_statistics_ = sqlite3_total_changes64(writer_.handle());
    // The writer's own statements were planned without them.
    writer_.clear_cache();
    ++statistics_generation_;
}

std::size_t MailStore::idle_reader_count() const
{
    std::lock_guard lock(idle_mutex_);
    return idle_readers_.size();
}

std::optional<std::filesystem::path> MailStore::attachments_directory() const
{
    if (!path_ || !path_->has_parent_path())
        return std::nullopt;
    return path_->parent_path() / "Attachments";
}

std::int64_t MailStore::waiting_on_days() const
{
    std::lock_guard lock(waiting_mutex_);
    return waiting_on_days_;
}

void MailStore::set_waiting_on_days(std::int64_t days)
{
    std::lock_guard lock(waiting_mutex_);
    waiting_on_days_ = days;
}

std::expected<void, StoreError> salvage_rows(const MailStore& store,
                                             const std::filesystem::path& damaged_file)
{
    auto old = Connection::open(damaged_file.string(), OpenFlags::ReadOnly);
    if (!old)
        return std::unexpected(StoreError(old.error()));
    for (const std::string_view table : salvage_tables)
        (void)copy_table(store, *old, table); // a table that fails is left behind
    return {};
}

} // namespace wh::store
