/*
 * Turns failures of the mail store and of the server session into sentences and account statuses,
 * and converts between stored rows, server uids and message ids. A failure is wrapped by
 * from_store or from_server, then worded by fmt_sync_error; sync_error_sentence adds one special
 * case to that, and job_failure_status builds on it. The notice texts are plain formatting of what
 * the caller passes. The list helpers keep the order of their input, and ids agree between them
 * because they are built by message_id_for. Only folder_names_by_id and job_success_status reach
 * into the shared worker state.
 */
#include "sync/sync_error.hpp"

#include "sync/worker_state.hpp"

#include <fmt/format.h>
#include <limits>

namespace wh::sync {

namespace {

constexpr std::string_view read_opening = "The mail database couldn't be read: ";
constexpr std::string_view write_opening = "The mail database couldn't be updated: ";
// How the store opens its own sentence for a failure of the SQL layer.
constexpr std::string_view store_opening = "The mail database failed: ";

// Words a store failure by what was being done. With read access, "The mail database failed: disk
// full" becomes "The mail database couldn't be read: disk full"; a text without that generic
// opening is kept whole behind the new one.
std::string store_failure_sentence(const StoreFailure& failure)
{
    // One opening only: a text that already went through here keeps its own, and the
    // store's generic opening gives way to the one that says what was being done.
    if (failure.text.starts_with(read_opening) || failure.text.starts_with(write_opening))
        return failure.text;
    // A view into failure.text, so cutting the prefix copies nothing; the text is copied only when
    // the result is put together.
    std::string_view detail = failure.text;
    if (detail.starts_with(store_opening))
        detail.remove_prefix(store_opening.size());
    const auto opening = failure.access == StoreAccess::read ? read_opening : write_opening;
    return std::string(opening) + std::string(detail);
}

} // namespace

// Sets kind together with the matching member. Readers choose by kind alone, so the server member
// stays at its default here and means nothing.
SyncError SyncError::from_store(StoreFailure failure)
{
    SyncError error;
    error.kind = Kind::Store;
    error.store = std::move(failure);
    return error;
}

SyncError SyncError::from_server(imap::ImapError failure)
{
    SyncError error;
    error.kind = Kind::Server;
    error.server = std::move(failure);
    return error;
}

std::string fmt_sync_error(const SyncError& error)
{
    if (error.kind == SyncError::Kind::Store)
        return store_failure_sentence(error.store);
    return imap::fmt_imap_error(error.server);
}

// A server failure of kind Sentence with no text has nothing to show, so the reconnect sentence
// stands in for it. Other errors go through fmt_sync_error unchanged.
std::string sync_error_sentence(const SyncError& error)
{
    if (error.kind == SyncError::Kind::Server &&
        error.server.kind == imap::ImapError::Kind::Sentence && error.server.text.empty())
        return std::string(reconnect_sentence);
    return fmt_sync_error(error);
}

// A refused sign-in is tested first because it needs its own status, carrying the server's text as
// it came; after the general wording it would look like any other failed job.
AccountStatus job_failure_status(const SyncError& error)
{
    if (error.is_sign_in_refused())
        return AccountStatus::needs_sign_in(error.server.text);
    return AccountStatus::failed(sync_error_sentence(error));
}

// A job that went well doesn't clear an earlier sign-in failure: while one is recorded in the
// control state, the account goes on asking for sign-in instead of turning idle. The lock is held
// until the message has been handed to the status.
AccountStatus job_success_status(WorkerShared& shared)
{
    auto control = shared.control.lock();
    if (control->sign_in_failure)
        return AccountStatus::needs_sign_in(control->sign_in_failure->message);
    return AccountStatus::idle();
}

// folder_name is the folder the messages are in, except for a restore, where it is the folder they
// should have gone back to. A count of 0 takes the plural wording.
std::string server_action_failure_text(const PendingAction& action, std::size_t count,
                                       std::string_view folder_name, bool deleting,
                                       std::string_view server_words)
{
    using Kind = PendingAction::Kind;
    const bool one = count == 1;
    std::string sentence;
    // A move to trash is worded as a deletion only when the caller says so through `deleting`; a
    // purge always is. For the other kinds the flag has no effect.
    const bool deletes = action.kind == Kind::purge || (action.kind == Kind::trash && deleting);
    if (deletes) {
        sentence = one ? fmt::format("The server wouldn't delete 1 message in {}, so it's still "
                                     "there.",
                                     folder_name)
                       : fmt::format("The server wouldn't delete {} messages in {}, so they're "
                                     "still there.",
                                     count, folder_name);
    } else if (action.kind == Kind::restore) {
        sentence = one ? fmt::format("The server wouldn't move 1 message back to {}, so it's "
                                     "still where it was moved to.",
                                     folder_name)
                       : fmt::format("The server wouldn't move {} messages back to {}, so "
                                     "they're still where they were moved to.",
                                     count, folder_name);
    } else {
        sentence = one ? fmt::format("The server wouldn't move 1 message out of {}, so it's "
                                     "back where it was.",
                                     folder_name)
                       : fmt::format("The server wouldn't move {} messages out of {}, so "
                                     "they're back where they were.",
                                     count, folder_name);
    }
    return fmt::format("{} It said: {}", sentence, server_words);
}

std::string read_only_flags_text(std::size_t count, std::string_view folder_name,
                                 std::string_view server_words)
{
    const auto sentence =
        count == 1 ? fmt::format("The server keeps {} read-only, so it didn't take the read and "
                                 "flag changes on 1 message there.",
                                 folder_name)
                   : fmt::format("The server keeps {} read-only, so it didn't take the read and "
                                 "flag changes on {} messages there.",
                                 folder_name, count);
    return fmt::format("{} It said: {}", sentence, server_words);
}

// source_name is the folder the messages should return to, and place_name the one they were looked
// for in. Both are strings, so swapping them compiles and gives a wrong sentence.
std::string restore_not_found_text(std::size_t count, std::string_view source_name,
                                   std::string_view place_name)
{
    return count == 1 ? fmt::format("Couldn't move 1 message back to {}: it's no longer in {} on "
                                    "the server.",
                                    source_name, place_name)
                      : fmt::format("Couldn't move {} messages back to {}: they're no longer in "
                                    "{} on the server.",
                                    count, source_name, place_name);
}

std::string refile_not_done_text(std::size_t count, std::string_view place_name)
{
    return count == 1 ? fmt::format("1 message stays in {}: the server had moved it there before "
                                    "you filed it elsewhere, and it couldn't be moved on.",
                                    place_name)
                      : fmt::format("{} messages stay in {}: the server had moved them there "
                                    "before you filed them elsewhere, and they couldn't be moved "
                                    "on.",
                                    count, place_name);
}

std::string refile_folder_gone_text(std::size_t count, std::string_view place_name)
{
    return count == 1 ? fmt::format("1 message couldn't be filed where you put it: the server had "
                                    "moved it to {}, which is no longer on the server.",
                                    place_name)
                      : fmt::format("{} messages couldn't be filed where you put them: the server "
                                    "had moved them to {}, which is no longer on the server.",
                                    count, place_name);
}

// When the store can't be read the result is an empty map, the same as for an account without
// folders, so a caller must cope with an id that has no name.
FolderNames folder_names_by_id(WorkerShared& shared)
{
    auto rows = shared.store->list_folders(shared.account.id);
    if (!rows)
        return {};
    return folder_names_from_rows({}, *rows);
}

// Adds to the names passed in, and a row replaces the name already held for its id. Entries
// without a row stay, so names known earlier survive a newer listing.
FolderNames folder_names_from_rows(FolderNames names, std::span<const StoredFolder> rows)
{
    for (const auto& row : rows)
        names[row.id] = row.name;
    return names;
}

// Folder "f1" and uid 42 give "f1#42". Ids are compared as whole strings, so a change of this form
// has to reach whatever already holds ids in the old one.
std::string message_id_for(std::string_view folder_id, std::int64_t uid)
{
    return fmt::format("{}#{}", folder_id, uid);
}

std::set<std::string> unseen_summary_ids(std::string_view folder_id,
                                         std::span<const mime::MessageSummary> summaries)
{
    std::set<std::string> ids;
    for (const auto& summary : summaries)
        if (!summary.isSeen)
            ids.insert(message_id_for(folder_id, summary.uid));
    return ids;
}

// Order and duplicates follow `ids`; the set only decides membership.
std::vector<std::string> keep_ids_in_set(std::span<const std::string> ids,
                                         const std::set<std::string>& keep)
{
    std::vector<std::string> kept;
    for (const auto& id : ids)
        if (keep.contains(id))
            kept.push_back(id);
    return kept;
}

std::vector<std::string> message_ids_for_uids(std::string_view folder_id,
                                              std::span<const std::uint32_t> uids)
{
    std::vector<std::string> ids;
    ids.reserve(uids.size());
    for (auto uid : uids)
        ids.push_back(message_id_for(folder_id, uid));
    return ids;
}

std::vector<std::string> ids_of_rows(std::span<const SyncMessage> rows)
{
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows)
        ids.push_back(row.id);
    return ids;
}

// The pointers lead into `rows`, so the caller's storage must outlive the result and not be
// reallocated meanwhile. Rows with uid 0 or below are left out.
std::vector<const SyncMessage*> rows_on_server(std::span<const SyncMessage> rows)
{
    std::vector<const SyncMessage*> kept;
    for (const auto& row : rows)
        if (row.uid > 0)
            kept.push_back(&row);
    return kept;
}

// Stored uids are 64-bit and signed, the server's 32-bit and unsigned. 4294967295 still passes;
// 4294967296 would be cut to 0 by the cast, so it gives none instead.
std::optional<std::uint32_t> server_uid(std::int64_t uid)
{
    if (uid < 1 || uid > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(uid);
}

// Rows without a usable server uid are dropped, so the result can be shorter than `rows` and its
// positions don't match theirs.
std::vector<std::uint32_t> server_uids_of(std::span<const SyncMessage> rows)
{
    std::vector<std::uint32_t> uids;
    for (const auto& row : rows)
        if (auto uid = server_uid(row.uid))
            uids.push_back(*uid);
    return uids;
}

std::vector<std::uint32_t> uids_where(std::span<const SyncMessage* const> rows,
                                      const std::function<bool(const SyncMessage&)>& keep)
{
    std::vector<std::uint32_t> uids;
    // The range is tested before the cast and before `keep`, which is therefore not called for
    // rows outside it.
    for (const auto* row : rows)
        if (row->uid >= 0 && row->uid <= std::numeric_limits<std::uint32_t>::max() && keep(*row))
            uids.push_back(static_cast<std::uint32_t>(row->uid));
    return uids;
}

// This and the three tests below have the signature uids_where expects for `keep`, so they can be
// passed to it directly.
bool is_seen_row(const SyncMessage& row)
{
    return row.isSeen;
}
bool is_unseen_row(const SyncMessage& row)
{
    return !row.isSeen;
}
bool is_flagged_row(const SyncMessage& row)
{
    return row.isFlagged;
}
bool is_unflagged_row(const SyncMessage& row)
{
    return !row.isFlagged;
}

// Records the new uid of each moved row under the id the row has now. With new_uids {7: 31}, a row
// "f1#7" of uid 7 adds "f1#7" -> 31. Rows the server gave no new uid for add nothing, and by_id is
// added to, not cleared, so several calls can fill one map.
void moved_uid_map(std::span<const SyncMessage> rows,
                   const std::map<std::uint32_t, std::uint32_t>& new_uids,
                   std::map<std::string, std::uint32_t>& by_id)
{
    if (new_uids.empty())
        return;
    for (const auto& row : rows) {
        // Without this test a uid of 4294967303 would be cut to 7 and take the new uid of another
        // message.
        if (row.uid < 0 || row.uid > std::numeric_limits<std::uint32_t>::max())
            continue;
        auto found = new_uids.find(static_cast<std::uint32_t>(row.uid));
        if (found != new_uids.end())
            by_id[row.id] = found->second;
    }
}

std::vector<ServerFolder> server_folders_of(std::span<const StoredFolder> rows)
{
    std::vector<ServerFolder> folders;
    folders.reserve(rows.size());
    for (const auto& row : rows)
        folders.push_back(ServerFolder{row.name, row.role});
    return folders;
}

// Names must match exactly, letter case included. An empty set keeps no folder at all, so the
// caller has to be sure its listing succeeded.
std::vector<StoredFolder> keep_listed_folders(std::span<const StoredFolder> rows,
                                              const std::set<std::string>& names)
{
    std::vector<StoredFolder> kept;
    for (const auto& row : rows)
        if (names.contains(row.name))
            kept.push_back(row);
    return kept;
}

// Copies the text, so the pair stays valid after the buffer behind the view is gone.
std::pair<std::string, std::uint32_t> named_uid(std::string_view text, std::uint32_t uid)
{
    return {std::string(text), uid};
}

} // namespace wh::sync
