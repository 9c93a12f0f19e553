#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wh::imap {

struct ActivityEntry {
    std::optional<std::string> detail;
    std::string name;
    std::chrono::steady_clock::time_point at;
};

// The last commands and events of a session with their times, shared with its watch task. Its
// lock is held only to append or copy, so reading it never waits for a running operation.
class ActivityLog {
public:
    static constexpr std::size_t capacity = 40;

    void add(std::string_view name, std::optional<std::string> detail = std::nullopt,
             std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    // "SELECT +0.0s, UID FETCH +0.2s, no answer in 30 s +30.2s": each entry's age relative to the
    // oldest one kept.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::deque<ActivityEntry> entries_;
};

// "30 s" for whole seconds, else one decimal ("2.5 s").
std::string format_timeout(std::chrono::milliseconds timeout);

} // namespace wh::imap
