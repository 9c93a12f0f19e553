#pragma once
// Copies the write-ahead log back into the database file on a thread of its own, so that the
// writer's commits only append to the log. SQLite's own checkpoint runs inside the commit that
// crosses its threshold: a quarter of the time of filing new mail went to copying and syncing
// pages while every other write waited.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

struct sqlite3;

namespace wh::platform {
class Connection;
}

namespace wh::store {

// Growth of the log, in pages, at which a commit asks the thread for a pass (SQLite's own
// default threshold).
inline constexpr int checkpoint_request_pages = 1000;
// The log starts over only once a checkpoint has copied all of it between two of the writer's
// transactions, which a writer that keeps committing seldom leaves time for. So once the log
// has grown this large (128 MB of 4 KB pages) the writer copies what is left itself, most of it
// copied by the thread by then; while a pass of the thread is under way it lets the log grow
// and copies the rest at its first commit after the pass. Its copying costs two syncs however
// little is left, so the threshold is high: while new mail is filed in bulk the log grows by
// some thousands of pages a batch.
inline constexpr int checkpoint_writer_pages = 32000;

class LogCheckpointer {
public:
    explicit LogCheckpointer(std::filesystem::path database);
    // Stops a pass under way and waits for the thread to end.
    ~LogCheckpointer();
    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // Makes `writer`'s commits ask this checkpointer for passes; until `detach` the
    // checkpointer must outlive the connection's commits.
    void attach(sqlite3* writer);
    static void detach(sqlite3* writer);

    // Called after each commit with the log's length in pages. Asks for a pass each time the
    // log has grown by `checkpoint_request_pages`. Never waits: a request while one is pending
    // or running is folded into it.
    void log_grew(int log_pages);
    // The writer's own checkpoint found a pass under way: no new one starts until the log is
    // short again.
    void hold_off();
    // Passes that ended with pages of the log copied back, and whether one is asked for or
    // under way; for tests.
    std::size_t completed() const;
    bool pending() const;

private:
    void request();
    void run();
    // One passive checkpoint through the thread's own connection, opened on first use.
    void copy_back(std::optional<platform::Connection>& connection);

    const std::filesystem::path database_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stopping_ = false;
    bool running_ = false;
    sqlite3* copying_ = nullptr; // the thread's connection while a pass is under way
    std::size_t completed_ = 0;
    // Touched by the writer's commits only.
    int last_log_pages_ = 0;
    int next_request_pages_ = checkpoint_request_pages;
    std::thread thread_;
};

} // namespace wh::store
