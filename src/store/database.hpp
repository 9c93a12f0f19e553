#pragma once
// The shared handle on the mail database: one writer connection behind a mutex and a pool of
// query-only readers, so reads never wait for a write. Every store operation runs inside one
// `read_transaction` or `write_transaction`.

#include "platform/sqlite.hpp"
#include "store/errors.hpp"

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

private:
    MailStore(platform::Connection writer, std::optional<std::filesystem::path> path);

    std::expected<platform::Connection, StoreError> take_reader() const;
    void give_back_reader(platform::Connection reader) const;

    mutable std::mutex writer_mutex_;
    mutable platform::Connection writer_;
    mutable std::mutex idle_mutex_;
    mutable std::vector<platform::Connection> idle_readers_;
    std::optional<std::filesystem::path> path_;
    mutable std::mutex waiting_mutex_;
    std::int64_t waiting_on_days_ = 3;
};

using MailStorePtr = std::shared_ptr<MailStore>;

std::expected<MailStorePtr, StoreError> open_mail_store(const std::filesystem::path& data_folder);
// Busy timeout, foreign keys, in-memory temporaries and the statement cache, in that order.
std::expected<void, StoreError> configure_connection(platform::Connection& db);

// Copies the rows worth keeping (accounts, identities, drafts, templates, rules, categories,
// sender lists, corrections, reminders) from a database file that failed to open into
// `store`, table by table. A table that cannot be read or written is skipped; only a file
// that cannot be opened at all is an error.
std::expected<void, StoreError> salvage_rows(const MailStore& store,
                                             const std::filesystem::path& damaged_file);

namespace detail {
// Runs a transaction-control statement ("BEGIN ...", "COMMIT").
std::expected<void, StoreError> run_control(platform::Connection& db, const char* statement);
void rollback_if_open(platform::Connection& db);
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
        Result result = body(writer_);
        detail::rollback_if_open(writer_);
        return result;
    }
    auto reader = take_reader();
    if (!reader)
        return Result(std::unexpect, std::move(reader.error()));
    // A reader whose transaction cannot even start is dropped rather than pooled.
    if (auto begun = detail::run_control(*reader, "BEGIN DEFERRED"); !begun)
        return Result(std::unexpect, std::move(begun.error()));
    Result result = body(*reader);
    detail::rollback_if_open(*reader);
    give_back_reader(std::move(*reader));
    return result;
}

template <class Body>
auto MailStore::write_transaction(Body&& body) const
    -> std::invoke_result_t<Body&, platform::Connection&>
{
    using Result = std::invoke_result_t<Body&, platform::Connection&>;
    std::lock_guard lock(writer_mutex_);
    if (auto begun = detail::run_control(writer_, "BEGIN IMMEDIATE"); !begun)
        return Result(std::unexpect, std::move(begun.error()));
    Result result = body(writer_);
    if (result) {
        if (auto committed = detail::run_control(writer_, "COMMIT"); !committed) {
            detail::rollback_if_open(writer_);
            return Result(std::unexpect, std::move(committed.error()));
        }
    }
    detail::rollback_if_open(writer_);
    return result;
}

} // namespace wh::store
