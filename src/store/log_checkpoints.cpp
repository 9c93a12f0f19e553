#include "store/log_checkpoints.hpp"

#include "platform/sqlite.hpp"

#include <exception>
#include <optional>
#include <sqlite3.h>

namespace wh::store {

namespace {

// Called by SQLite after each commit of the writer, with the log's size in pages.
int after_commit(void* data, sqlite3* writer, const char* schema, int pages)
{
    if (pages >= checkpoint_writer_pages) {
        // The same passive checkpoint SQLite's own threshold would run here; it gives way at
        // once to the checkpoint thread if that one is busy.
        (void)sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                        nullptr);
    } else if (pages >= checkpoint_request_pages) {
        static_cast<LogCheckpointer*>(data)->request();
    }
    return SQLITE_OK;
}

} // namespace

LogCheckpointer::LogCheckpointer(std::filesystem::path database) : database_(std::move(database))
{
}

LogCheckpointer::~LogCheckpointer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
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
            }
            if (!connection) {
                auto opened = platform::Connection::open(
                    database_.string(), platform::OpenFlags::ReadWrite |
                                            platform::OpenFlags::NoMutex);
                if (!opened)
                    continue; // the next request tries again
                connection.emplace(std::move(*opened));
            }
            // Passive: it copies what no reader still needs and never holds up the writer.
            const int result = sqlite3_wal_checkpoint_v2(
                connection->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (result == SQLITE_OK) {
                std::lock_guard lock(mutex_);
                ++completed_;
            }
        }
    } catch (const std::exception&) {
        // The writer's own threshold takes over.
    }
}

} // namespace wh::store
