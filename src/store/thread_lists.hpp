#pragma once
// Pages of the thread list: which conversations a mailbox view, a category, one account's inbox,
// one folder or a search shows, newest mail first, with pinned conversations on top and
// resurfaced ones placed by the time they came back. The unread counts build their SQL from the
// same conditions, so a count always agrees with the list beside it.

#include "core/stored_json.hpp"
#include "platform/sqlite.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::store {

enum class ThreadFilterKind : std::uint8_t {
    // The fixed views.
    inbox,      // every account's inbox, without snoozed threads
    needsReply, // inbox mail that needs a reply nobody has given
    waitingOn,  // sent mail still waiting for its reply, inside the waiting window
    snoozed,
    flagged, // outside Trash and Junk
    drafts,
    sent,
    archive,
    junk,
    trash,
    // The views that carry one text.
    category,     // a category id: inbox mail of that default or user category
    accountInbox, // an account id: that account's inbox, without snoozed threads
    folder,       // a folder id
    search,       // a search text in the search box's language
};

struct ThreadFilter {
    ThreadFilterKind kind = ThreadFilterKind::inbox;
    std::string value; // the category, account or folder id or the search text; else empty

    static ThreadFilter fixed(ThreadFilterKind kind) { return {kind, {}}; }
    static ThreadFilter category(std::string id)
    {
        return {ThreadFilterKind::category, std::move(id)};
    }
    static ThreadFilter account_inbox(std::string account_id)
    {
        return {ThreadFilterKind::accountInbox, std::move(account_id)};
    }
    static ThreadFilter folder(std::string id) { return {ThreadFilterKind::folder, std::move(id)}; }
    static ThreadFilter search(std::string text)
    {
        return {ThreadFilterKind::search, std::move(text)};
    }

    bool operator==(const ThreadFilter&) const = default;
    std::strong_ordering operator<=>(const ThreadFilter&) const = default;
};

struct ThreadFilterHash {
    std::size_t operator()(const ThreadFilter& filter) const noexcept
    {
        return std::hash<std::string>{}(filter.value) * 31 + static_cast<std::size_t>(filter.kind);
    }
};

// One SQL condition over a row of `message` with its `folder` and `threadState`, and the values
// of its "?" marks in order (each an integer or a text).
struct FilterCondition {
    std::string sql;
    std::vector<platform::SqlValue> values;
    // The index a page's walk reads `message` through, when SQLite would not pick it itself;
    // empty leaves the choice to SQLite.
    std::string walkIndex;
    // The folder role the condition keeps mail of, when `walkIndex` reads one folder's mail in
    // date order: a walk then reads each such folder along it and merges them, rather than
    // sorting all their mail. Empty: the walk reads the view in one.
    std::string walkFolderRole;

    // A search with words, once more with the full-text conditions taken out, for walks that
    // check each row's `seq` against the words' hits themselves: `sql` and `values` then stand
    // for the whole view without those conditions, `localSql` for the local search without
    // them and `serverSql` for the server's hits.
    struct Words {
        std::string match;    // the words that must all be found; empty: none asked
        std::string excluded; // the words none of which may be found; empty: none asked
        std::string sql;
        std::vector<platform::SqlValue> values;
        std::string localSql;
        std::vector<platform::SqlValue> localValues;
        std::string serverSql;
        std::vector<platform::SqlValue> serverValues;
        platform::SqlValue hitQuery; // the text the server's hits are kept under

        bool operator==(const Words&) const = default;
    };
    std::optional<Words> words;

    bool operator==(const FilterCondition&) const = default;
};

// The accounts a list is limited to; none means every account.
using AccountScope = std::optional<std::span<const std::string>>;

// The condition of `filter`, or none when no thread can match (an empty search, or an account
// list given but empty). Reads nothing from the database.
std::optional<FilterCondition> thread_filter_condition(const ThreadFilter& filter,
                                                       AccountScope accounts,
                                                       std::int64_t waiting_days,
                                                       core::Timestamp now);

// The statement of a page walk's first batch: the condition's values, then the batch size.
std::string first_walk_statement(const FilterCondition& condition);
// For a search with words: the statement it walks mail by date with when the words are found in
// much of the mail, and its values before the batch size (the walk reads in one batch).
std::optional<std::pair<std::string, std::vector<platform::SqlValue>>>
search_walk_statement(const FilterCondition& condition);

// One page inside the caller's read transaction: pinned threads first (all of them, even when
// they are more than `limit`), then the others by their newest matching mail, a resurfaced
// thread counting from its resurfacing time when that is later. Mail is read newest first in
// growing batches until the page is full; `walk_by_date` keeps the reading order on equal
// dates (newest filed first), otherwise threads with equal dates come in thread id order.
StoreResult<std::vector<Conversation>>
walk_thread_page(platform::Connection& db, const FilterCondition& condition, std::size_t limit,
                 bool walk_by_date, std::int64_t waiting_days, core::Timestamp now);

// One page of `filter` in a read transaction of its own, the conversations without their
// messages. An empty search or an empty account list gives an empty page.
StoreResult<std::vector<Conversation>> list_threads(const MailStore& store,
                                                    const ThreadFilter& filter,
                                                    AccountScope accounts, std::size_t limit);

// `list_threads` of a search for `text`.
StoreResult<std::vector<Conversation>> search_threads(const MailStore& store, std::string_view text,
                                                      AccountScope accounts, std::size_t limit);

// The current time as list and count queries use it.
core::Timestamp current_time();

} // namespace wh::store

template <> struct std::hash<wh::store::ThreadFilter> : wh::store::ThreadFilterHash {
};
