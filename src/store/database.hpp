#pragma once
// The shared handle on the mail database: one writer connection behind a mutex and a pool of
// query-only readers, so reads never wait for a write. Every store operation runs inside one
// `read_transaction` or `write_transaction`.

#include "platform/sqlite.hpp"
#include "store/errors.hpp"
#include "store/log_checkpoints.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace wh::store {

inline constexpr std::size_t max_idle_readers = 4;
inline constexpr const char* database_file_name = "mail.sqlite";
// Below this many messages every query is quick without planner statistics, and statistics
// taken from so little mail would say little about the mailbox it grows into.
inline constexpr std::int64_t statistics_minimum_messages = 5000;
// While the store is open, statistics are gathered again once the writer has changed this many
// times as many rows as they describe. Filing one message changes about a dozen rows (the
// message, its full-text entry, its references, thread bookkeeping), so a growing mailbox is
// described again when it is about a third larger; a stable one after much of its mail has
// been moved, flagged or rewritten.
inline constexpr std::int64_t statistics_change_factor = 4;

class MailStore {
public:
    // The database "mail.sqlite" in `data_folder`: the folder is made private (0700), the
    // files owner-only (0600), the file journaled in WAL mode and its schema settled.
    static std::expected<std::shared_ptr<MailStore>, StoreError>
    open(const std::filesystem::path& data_folder);
    // A private in-memory database with the full schema; reads share the writer.
    static std::expected<std::shared_ptr<MailStore>, StoreError> open_in_memory();

    MailStore(const MailStore&) = delete;
    MailStore& operator=(const MailStore&) = delete;
    ~MailStore();

    // Runs `body(connection)` inside "BEGIN DEFERRED" and always ends with a rollback.
    // `body` returns std::expected<T, StoreError>.
    template <class Body>
    auto read_transaction(Body&& body) const -> std::invoke_result_t<Body&, platform::Connection&>;
    // Runs `body(writer)` inside "BEGIN IMMEDIATE" ... "COMMIT"; a failure of the body or of
    // the commit rolls everything back.
    template <class Body>
    auto write_transaction(Body&& body) const -> std::invoke_result_t<Body&, platform::Connection&>;

    std::expected<platform::Connection, StoreError> open_reader_connection() const;

    const std::optional<std::filesystem::path>& path() const { return path_; }
    bool uses_separate_readers() const { return path_.has_value(); }
    // The "Attachments" folder beside the database file; none for an in-memory store.
    std::optional<std::filesystem::path> attachments_directory() const;

    std::int64_t waiting_on_days() const;
    void set_waiting_on_days(std::int64_t days);

    std::size_t idle_reader_count() const;
    // Passes of the log thread that copied pages back, and whether one is asked for or under
    // way; none for an in-memory store.
    std::size_t background_checkpoints() const;
    bool background_checkpoint_pending() const;

private:
    // A reader remembers which planner statistics it loaded: SQLite reads them once per
    // connection, so a reader older than the last ANALYZE is closed instead of reused.
    struct Reader {
        platform::Connection connection;
        std::uint64_t statistics_generation = 0;
    };

    MailStore(platform::Connection writer, std::optional<std::filesystem::path> path);

    std::expected<Reader, StoreError> take_reader() const;
    void give_back_reader(Reader reader) const;

    // Planner statistics (sqlite_stat1) of a file-backed store. Without them SQLite guesses
    // that every index is selective and, for example, reads all of an account's mail to find
    // its few pinned threads. The writer gathers them with ANALYZE when the message table
    // holds at least `statistics_minimum_messages` rows and has none yet or, at open, holds
    // twice or half the rows they describe; and, while the store is open, after the writer has
    // changed `statistics_change_factor` times as many rows as they describe (at least the
    // minimum), when the mail has changed too much for them.
    // Called with the writer locked, outside a transaction; a failure only leaves the
    // statistics as they were.
    void load_statistics_state() const;
    void keep_statistics_current() const;
    void gather_statistics(bool only_when_far_off) const;

    mutable std::mutex writer_mutex_;
    mutable platform::Connection writer_;
    mutable std::int64_t statistics_rows_ = 0;       // messages the statistics describe; 0: none
    mutable std::int64_t changes_at_statistics_ = 0; // writer's row changes at the last look
    mutable std::atomic<std::uint64_t> statistics_generation_{0};
    mutable std::mutex idle_mutex_;
    mutable std::vector<Reader> idle_readers_;
    std::optional<std::filesystem::path> path_;
    mutable std::mutex waiting_mutex_;
    std::int64_t waiting_on_days_ = 3;
    // Last, so that it stops before anything the writer's commits use goes.
    std::unique_ptr<LogCheckpointer> checkpointer_;
};

using MailStorePtr = std::shared_ptr<MailStore>;

std::expected<MailStorePtr, StoreError> open_mail_store(const std::filesystem::path& data_folder);
// Busy timeout, foreign keys, in-memory temporaries and the statement cache, in that order.
std::expected<void, StoreError> configure_connection(platform::Connection& db);

// Copies the rows worth keeping (accounts, identities, drafts with the bytes of their
// attachments, templates, rules, categories, sender lists, corrections, reminders) from a
// database file that failed to open into `store`, table by table. A table that cannot be read or written is skipped, and one that
// reads up to a damaged page gives the rows before it; only a file that cannot be opened at
// all is an error.
std::expected<void, StoreError> salvage_rows(const MailStore& store,
                                             const std::filesystem::path& damaged_file);

namespace detail {
// Runs a transaction-control statement ("BEGIN ...", "COMMIT").
std::expected<void, StoreError> run_control(platform::Connection& db, const char* statement);
} // namespace detail

template <class Body>
auto MailStore::read_transaction(Body&& body) const
    -> std::invoke_result_t<Body&, platform::Connection&>
{
    using Result = std::invoke_result_t<Body&, platform::Connection&>;
    if (!uses_separate_readers()) {
        std::lock_guard lock(writer_mutex_);
        if (auto begun = detail::run_control(writer_, "BEGIN DEFERRED"); !begun)
            return Result(std::unexpect, std::move(begun.error()));
        platform::detail::RollbackOnExit rollback(writer_);
        return body(writer_);
    }
    auto reader = take_reader();
    if (!reader)
        return Result(std::unexpect, std::move(reader.error()));
    // A reader whose transaction cannot even start is dropped rather than pooled.
    if (auto begun = detail::run_control(reader->connection, "BEGIN DEFERRED"); !begun)
        return Result(std::unexpect, std::move(begun.error()));
    std::optional<Result> result;
    {
        // A body that throws drops the reader (its transaction rolled back) instead of
        // pooling it.
        platform::detail::RollbackOnExit rollback(reader->connection);
        result.emplace(body(reader->connection));
    }
    give_back_reader(std::move(*reader));
    return std::move(*result);
}

template <class Body>
auto MailStore::write_transaction(Body&& body) const
    -> std::invoke_result_t<Body&, platform::Connection&>
{
    using Result = std::invoke_result_t<Body&, platform::Connection&>;
    std::lock_guard lock(writer_mutex_);
    if (auto begun = detail::run_control(writer_, "BEGIN IMMEDIATE"); !begun)
        return Result(std::unexpect, std::move(begun.error()));
    platform::detail::RollbackOnExit rollback(writer_);
    Result result = body(writer_);
    if (result) {
        if (auto committed = detail::run_control(writer_, "COMMIT"); !committed)
            return Result(std::unexpect, std::move(committed.error()));
        keep_statistics_current();
    }
    return result;
}

} // namespace wh::store
