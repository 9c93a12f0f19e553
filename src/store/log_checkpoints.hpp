#pragma once
// Copies the write-ahead log back into the database file on a thread of its own, so that the
// writer's commits only append to the log. SQLite's own checkpoint runs inside the commit that
// crosses its threshold: a quarter of the time of filing new mail went to copying and syncing
// pages while every other write waited.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

struct sqlite3;

namespace wh::store {

// Log size, in pages, at which a commit asks for a checkpoint (SQLite's own default).
inline constexpr int checkpoint_request_pages = 1000;
// The writer copies the log back itself once it has grown this large, in case the
// checkpoint thread falls behind (a reader holding an old snapshot, a slow disk).
inline constexpr int checkpoint_writer_pages = 8000;

class LogCheckpointer {
public:
    explicit LogCheckpointer(std::filesystem::path database);
    // Waits for a checkpoint under way to end.
    ~LogCheckpointer();
    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // Makes `writer`'s commits ask this checkpointer once the log holds
    // `checkpoint_request_pages`; until `detach` the checkpointer must outlive the connection's
    // commits.
    void attach(sqlite3* writer);
    static void detach(sqlite3* writer);

    // Never waits: a request while one is pending or running is folded into it.
    void request();
    // Checkpoints completed so far, for tests.
    std::size_t completed() const;

private:
    void run();

    const std::filesystem::path database_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stopping_ = false;
    std::size_t completed_ = 0;
    std::thread thread_;
};

} // namespace wh::store
