#include "store/log_checkpoints.hpp"

#include "platform/sqlite.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <sqlite3.h>

namespace wh::store {

namespace {

// Called by SQLite after each commit of the writer, with the log's size in pages.
int after_commit(void* data, sqlite3* writer, const char* schema, int pages)
{
    auto* checkpointer = static_cast<LogCheckpointer*>(data);
    if (pages < checkpoint_writer_pages) {
        checkpointer->log_grew(pages);
    } else if (sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                         nullptr) == SQLITE_BUSY) {
        // A pass of the thread is under way. Once it ends, which copies most of the rest, the
        // next commit copies what is left; cutting the pass short would throw its copying away.
        checkpointer->hold_off();
    }
    return SQLITE_OK;
}

} // namespace

LogCheckpointer::LogCheckpointer(std::filesystem::path database) : database_(std::move(database)) {}

LogCheckpointer::~LogCheckpointer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // What a pass leaves is the writer's to copy, or SQLite's when the file is closed.
        if (copying_)
            sqlite3_interrupt(copying_);
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void LogCheckpointer::attach(sqlite3* writer)
{
    sqlite3_wal_hook(writer, after_commit, this);
}

void LogCheckpointer::detach(sqlite3* writer)
{
    sqlite3_wal_hook(writer, nullptr, nullptr);
}

void LogCheckpointer::log_grew(int log_pages)
{
    // A log shorter than at the last commit has started over from its beginning.
    if (log_pages < last_log_pages_)
        next_request_pages_ = checkpoint_request_pages;
    last_log_pages_ = log_pages;
    if (log_pages >= next_request_pages_) {
        next_request_pages_ = log_pages + checkpoint_request_pages;
        request();
    }
}

void LogCheckpointer::hold_off()
{
    std::lock_guard lock(mutex_);
    requested_ = false;
}

void LogCheckpointer::request()
{
    try {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            requested_ = true;
            // Started on the first request: most stores are opened, read and closed again
            // without ever filling the log.
            if (!thread_.joinable())
                thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    } catch (const std::exception&) {
        // No thread to be had: the writer's own threshold still copies the log back.
    }
}

std::size_t LogCheckpointer::completed() const
{
    std::lock_guard lock(mutex_);
    return completed_;
}

bool LogCheckpointer::pending() const
{
    std::lock_guard lock(mutex_);
    return requested_ || running_;
}

void LogCheckpointer::run()
{
    try {
        std::optional<platform::Connection> connection;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return requested_ || stopping_; });
                if (stopping_)
                    return;
                requested_ = false;
                running_ = true;
            }
            copy_back(connection);
            std::lock_guard lock(mutex_);
            running_ = false;
        }
    } catch (const std::exception&) {
        std::lock_guard lock(mutex_);
        running_ = false;
        // The writer's own threshold takes over.
    }
}

void LogCheckpointer::copy_back(std::optional<platform::Connection>& connection)
{
    if (!connection) {
        auto opened = platform::Connection::open(
            database_.string(), platform::OpenFlags::ReadWrite | platform::OpenFlags::NoMutex);
        if (!opened)
            return; // the next request tries again
        // A connection learns that the file keeps a log only when it first reads it; until
        // then a checkpoint through it finds no log and copies nothing.
        if (!opened->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_schema"))
            return;
        connection.emplace(std::move(*opened));
    }
    {
        std::lock_guard lock(mutex_);
        copying_ = connection->handle();
    }
    // Passive: it copies what no reader still needs and never holds up the writer. Once it
    // has copied the whole log, the writer's next transaction starts the log over from its
    // beginning.
    int copied = -1;
    const int result = sqlite3_wal_checkpoint_v2(connection->handle(), nullptr,
                                                 SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
    std::lock_guard lock(mutex_);
    copying_ = nullptr;
    if (result == SQLITE_OK && copied > 0)
        ++completed_;
}

} // namespace wh::store
