/*
 * Stands between the code under test and a mail session, keeping an ordered list of the operation
 * names that pass through. A forwarded call first adds its name under the mutex, then either
 * awaits the same operation on the wrapped session or ends with an error. Tests read the list back
 * afterwards as a copy or as a count per name. The lock is held only while the list is touched, so
 * it is not held while a coroutine waits for the session.
 */
#pragma once
// A mail server for tests of exact failure paths. Every operation is recorded in `calls` and
// then passed to `inner` (a real session) when there is one, else fails as unscripted. A test
// derives from it and overrides only the operations it scripts.
//
// Each operation is one WH_FAKE_FORWARD line, so a new operation of the interface is one more
// line here.

#include "imap/session.hpp"

#include <asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wh::test {

// An override in a derived class replaces the whole forwarding body, recording included. It has to
// call record itself or count will miss the operation, and has to check inner itself if it may run
// without one.
class FakeMailServer : public imap::MailServer {
public:
    using Summaries = std::vector<imap::MessageSummary>;
    using UidMap = std::map<std::uint32_t, std::uint32_t>;
    using Uids = std::vector<std::uint32_t>;
    using OptionalUid = std::optional<std::uint32_t>;

    // With no inner session, the operations made by the macro fail until a derived class overrides
    // them, while logout still succeeds.
    explicit FakeMailServer(std::shared_ptr<imap::MailServer> inner_server = nullptr)
        : inner(std::move(inner_server))
    {
    }

    // Public so that a test can hand the same session to another fake, as in
    // make_shared<BreaksOff>(session->inner). Shared ownership keeps the session alive when the
    // first fake goes, and the new fake starts with an empty list.
    std::shared_ptr<imap::MailServer> inner;

    std::vector<std::string> call_names() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Counts whole-name matches since construction, with no reset between runs: three body fetches
    // and then ten more read as 13. A misspelt name gives 0, not an error.
    std::size_t count(std::string_view name) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
    }

    // This and has_open are plain queries that leave no entry in the list.
    std::string activity_log_text() const override
    {
        return inner ? inner->activity_log_text() : std::string();
    }
    bool has_open(std::string_view name) const override { return inner && inner->has_open(name); }
    asio::awaitable<void> logout() override
    {
        record("logout");
        if (inner)
            co_await inner->logout();
    }

// The parameter and argument lists come in their own parentheses so that their commas don't split
// the macro's arguments. A result type with a bare comma would be split, which is why the map goes
// in as UidMap.
#define WH_FAKE_FORWARD(Result, name, params, args)                                                \
    asio::awaitable<std::expected<Result, imap::ImapError>> name params override                   \
    {                                                                                              \
        record(#name);                                                                             \
        if (!inner)                                                                                \
            co_return std::unexpected(unscripted(#name));                                          \
        co_return co_await inner->name args;                                                       \
    }

    WH_FAKE_FORWARD(void, ensure_connected, (), ())
    WH_FAKE_FORWARD(imap::FolderList, list_server_folders, (), ())
    WH_FAKE_FORWARD(imap::FolderStatus, open_folder, (std::string name), (std::move(name)))
    WH_FAKE_FORWARD(Summaries, fetch_summaries_in_range,
                    (std::uint32_t count, std::uint32_t exists), (count, exists))
    WH_FAKE_FORWARD(Summaries, fetch_summaries_from, (std::uint32_t first_uid), (first_uid))
    WH_FAKE_FORWARD(Summaries, fetch_newest_summaries,
                    (std::uint32_t below_uid, std::uint32_t count), (below_uid, count))
    WH_FAKE_FORWARD(Summaries, fetch_summaries_for_uids, (Uids uids), (std::move(uids)))
    WH_FAKE_FORWARD(imap::FlagMap, fetch_flags_in_range, (std::uint32_t first, std::uint32_t last),
                    (first, last))
    WH_FAKE_FORWARD(imap::FlagMap, fetch_flags_for_uids, (Uids uids), (std::move(uids)))
    WH_FAKE_FORWARD(imap::FetchedBody, fetch_body, (std::uint32_t uid, std::string folder),
                    (uid, std::move(folder)))
    WH_FAKE_FORWARD(std::string, fetch_body_part,
                    (std::uint32_t uid, std::string folder, std::string section),
                    (uid, std::move(folder), std::move(section)))
    WH_FAKE_FORWARD(void, store_flag,
                    (std::optional<bool> seen, std::optional<bool> flagged, Uids uids,
                     std::string folder),
                    (seen, flagged, std::move(uids), std::move(folder)))
    WH_FAKE_FORWARD(UidMap, move_messages, (Uids uids, std::string source, std::string destination),
                    (std::move(uids), std::move(source), std::move(destination)))
    WH_FAKE_FORWARD(Uids, find_uids_by_message_id,
                    (std::vector<std::string> message_ids, std::string folder),
                    (std::move(message_ids), std::move(folder)))
    WH_FAKE_FORWARD(void, remove_messages, (Uids uids, std::string folder),
                    (std::move(uids), std::move(folder)))
    WH_FAKE_FORWARD(void, create_folder, (std::string name), (std::move(name)))
    WH_FAKE_FORWARD(void, rename_folder, (std::string name, std::string new_name),
                    (std::move(name), std::move(new_name)))
    WH_FAKE_FORWARD(void, delete_server_folder, (std::string name), (std::move(name)))
    WH_FAKE_FORWARD(OptionalUid, append_message,
                    (std::string message, std::string folder, bool seen, bool draft),
                    (std::move(message), std::move(folder), seen, draft))
    WH_FAKE_FORWARD(Uids, search_folder,
                    (core::SearchQuery query, std::string folder, std::uint32_t limit),
                    (std::move(query), std::move(folder), limit))
    WH_FAKE_FORWARD(imap::WatchReceiver, watch_folder, (std::string folder), (std::move(folder)))

#undef WH_FAKE_FORWARD

protected:
    // Overrides pass the operation's exact name, since count compares against it.
    void record(std::string name)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(name));
    }
    static imap::ImapError unscripted(std::string_view name)
    {
        return imap::ImapError::sentence("The fake server has no answer for " + std::string(name) +
                                         ".");
    }

private:
    // Mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

} // namespace wh::test
