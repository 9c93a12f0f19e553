#pragma once
// The streamed drafts the user has started, by the interface's request id. Each draft task
// registers itself before it starts and removes only its own entry when it ends, so a second
// draft under the same id never loses track of the first; stopping a draft only aborts it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace wh::intel::ai {

class DraftTable {
public:
    class Entry {
    public:
        explicit Entry(std::string request_id) : requestId(std::move(request_id)) {}
        const std::string requestId;
        // True once the draft was stopped; a stopped draft sends nothing more.
        bool stopped() const;

    private:
        friend class DraftTable;
        mutable std::mutex mutex_;
        std::function<void()> abort_;
        bool stopped_ = false;
    };
    using EntryPtr = std::shared_ptr<Entry>;

    // A new entry under the id, beside any other running draft of that id.
    EntryPtr add(std::string request_id);
    // Gives the entry the call that aborts its task; calls it at once when the draft was
    // stopped before its task existed.
    void attach(const EntryPtr& entry, std::function<void()> abort);
    // Stops every running draft of the id; false when none runs. The entries stay until their
    // own tasks remove them.
    bool stop(std::string_view request_id);
    // Removes exactly this entry (the task's own), never another draft's.
    void remove(const EntryPtr& entry);
    std::size_t running(std::string_view request_id) const;

private:
    mutable std::mutex mutex_;
    std::multimap<std::string, EntryPtr, std::less<>> entries_;
};

} // namespace wh::intel::ai
