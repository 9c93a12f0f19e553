/*
 * Keeps the running drafts by request id and carries a stop to their tasks. The table's lock
 * guards the map and each entry's lock guards its flag and abort call; no method holds both at
 * once. Whichever of attach and stop comes second sees what the first one wrote, so an early stop
 * isn't lost.
 */
#include "intel/ai/draft_table.hpp"

#include <vector>

namespace wh::intel::ai {

bool DraftTable::Entry::stopped() const
{
    std::lock_guard lock(mutex_);
    return stopped_;
}

DraftTable::EntryPtr DraftTable::add(std::string request_id)
{
    auto entry = std::make_shared<Entry>(request_id);
    std::lock_guard lock(mutex_);
    entries_.emplace(std::move(request_id), entry);
    return entry;
}

void DraftTable::attach(const EntryPtr& entry, std::function<void()> abort)
{
    bool stopped = false;
    {
        std::lock_guard lock(entry->mutex_);
        entry->abort_ = abort;
        stopped = entry->stopped_;
    }
    // Called after the lock is released, so an abort that asks `stopped()` can't deadlock.
    if (stopped && abort)
        abort();
}

bool DraftTable::stop(std::string_view request_id)
{
    // Shared pointers keep the entries alive if their tasks remove them meanwhile.
    std::vector<EntryPtr> found;
    {
        std::lock_guard lock(mutex_);
        auto [first, last] = entries_.equal_range(request_id);
        for (auto it = first; it != last; ++it)
            found.push_back(it->second);
    }
    // Aborted outside the table's lock: an abort only asks the task to stop.
    for (const auto& entry : found) {
        std::function<void()> abort;
        {
            std::lock_guard lock(entry->mutex_);
            entry->stopped_ = true;
            abort = entry->abort_;
        }
        if (abort)
            abort();
    }
    return !found.empty();
}

void DraftTable::remove(const EntryPtr& entry)
{
    std::lock_guard lock(mutex_);
    auto [first, last] = entries_.equal_range(entry->requestId);
    for (auto it = first; it != last; ++it)
        if (it->second == entry) {
            entries_.erase(it);
            return;
        }
}

std::size_t DraftTable::running(std::string_view request_id) const
{
    std::lock_guard lock(mutex_);
    return entries_.count(request_id);
}

} // namespace wh::intel::ai
