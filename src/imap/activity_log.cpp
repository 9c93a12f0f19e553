/*
 * Keeps a bounded list of recent session events and renders it as one line of text, with a helper
 * that formats time limits. Appending and rendering take the same mutex, so a reader sees whole
 * entries.
 */
#include "imap/activity_log.hpp"

#include <fmt/format.h>

namespace wh::imap {

void ActivityLog::add(std::string_view name, std::optional<std::string> detail,
                      std::chrono::steady_clock::time_point at)
{
    std::lock_guard lock(mutex_);
    entries_.push_back(ActivityEntry{std::move(detail), std::string(name), at});
    // Dropping the front also moves the time origin: text() measures ages from the oldest entry
    // still kept.
    while (entries_.size() > capacity) {
        entries_.pop_front();
    }
}

std::string ActivityLog::text() const
{
    std::lock_guard lock(mutex_);
    std::string out;
    if (entries_.empty()) {
        return out;
    }
    const auto oldest = entries_.front().at;
    for (const auto& entry : entries_) {
        if (!out.empty()) {
            out += ", ";
        }
        out += entry.name;
        if (entry.detail) {
            out += ' ';
            out += *entry.detail;
        }
        std::int64_t ms = 0;
        // Callers may pass their own time, so an entry can predate the front one; it then shows
        // +0.0s.
        if (entry.at > oldest) {
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.at - oldest).count();
        }
        // Adding 50 rounds to the nearest tenth: 960 ms becomes 1010 and prints 1.0, 249 ms
        // becomes 299 and prints 0.2.
        const std::int64_t total = ms + 50;
        out += fmt::format(" +{}.{}s", total / 1000, (total / 100) % 10);
    }
    return out;
}

std::string format_timeout(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    if (ms % 1000 == 0) {
        return fmt::format("{} s", ms / 1000);
    }
    return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
}

} // namespace wh::imap
