#pragma once
// What the store holds of each folder, for comparison with what the server reports: uids,
// uid ranges, counts, local flag changes still to send, and the deletion of vanished mail.
// Server uids are positive; local placeholders (uid 0 or below) are left out of every uid query.

#include "store/database.hpp"
#include "store/folders.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wh::store {

// A local flag change still to be sent to the server.
struct PendingFlagChange {
    std::string id;
    std::string folderID;
    std::string folderName; // the name the server knows the folder by
    std::uint32_t uid = 0;
    bool isSeen = false;    // the wanted state
    bool isFlagged = false; // the wanted state
    // A message the server has moved (the move done, or one waiting to go on from there, or
    // back): the folder it holds the message in, and its uid there when known. The flags go
    // there, not to the row's own folder.
    std::optional<std::string> heldIn;
    std::optional<std::uint32_t> heldUID;
    std::optional<std::string> messageID;

    bool operator==(const PendingFlagChange&) const = default;
};

// Both ends included.
struct UidRange {
    std::uint32_t lowest = 0;
    std::uint32_t highest = 0;

    bool operator==(const UidRange&) const = default;
};

using VanishedCandidates = std::variant<UidRange, std::vector<std::uint32_t>>;

// Grouped by folder, uids ascending.
StoreResult<std::vector<PendingFlagChange>>
select_pending_flag_changes(platform::Connection& db, std::string_view account_id);
StoreResult<std::set<std::uint32_t>> select_known_uids(platform::Connection& db,
                                                       std::string_view folder_id,
                                                       std::span<const std::uint32_t> uids);
// Every row of the folder, placeholders and rows waiting for the server included.
StoreResult<std::int64_t> count_folder_messages(const MailStore& store, std::string_view folder_id);
// Rows with a pending action are left out.
StoreResult<std::vector<std::uint32_t>>
select_uids_in_range(platform::Connection& db, std::string_view folder_id, UidRange range);
// Deletes the candidates the server no longer has, 100 per write transaction; rows waiting for
// a local move or deletion stay, and rows whose body or categories a copy in another folder
// may take over are kept out of sight for it (`keep_for_moved_copies`). Returns how many rows
// went.
StoreResult<std::int64_t> delete_vanished_messages(const MailStore& store,
                                                   std::string_view folder_id,
                                                   const VanishedCandidates& candidates,
                                                   const std::set<std::uint32_t>& server_uids,
                                                   std::int64_t now_ms);
StoreResult<std::vector<StoredFolder>> select_account_folders(platform::Connection& db,
                                                              std::string_view account_id);
StoreResult<std::vector<StoredFolder>> account_folders(const MailStore& store,
                                                       std::string_view account_id);
StoreResult<std::optional<UidRange>> select_uid_bounds(platform::Connection& db,
                                                       std::string_view folder_id);
StoreResult<std::optional<UidRange>>
select_newest_uids(platform::Connection& db, std::string_view folder_id, std::int64_t limit);
// The stored range from the back-fill mark up, or the whole stored range when the mark is
// unset or outside it.
StoreResult<std::optional<UidRange>> select_backfill_mark(platform::Connection& db,
                                                          std::string_view folder_id);
StoreResult<std::vector<std::uint32_t>> select_uids_below_backfill(platform::Connection& db,
                                                                   std::string_view folder_id);
StoreResult<std::set<std::uint32_t>> select_uids_with_pending_action(platform::Connection& db,
                                                                     std::string_view folder_id);

// What emptying a folder removes: the UIDs up to `highest` of the mail stored in it that waits
// for nothing, leaving out a message the user has asked back from it (an undone move whose
// message the server already put there). Ascending.
StoreResult<std::vector<std::uint32_t>> select_uids_to_empty(platform::Connection& db,
                                                             std::string_view folder_id,
                                                             std::uint32_t highest);
// Drops the local rows of messages emptied from a folder: the folder's own rows of `uids` that
// still wait for nothing, and the finished moves whose message went there under one of them.
StoreResult<void> delete_emptied(platform::Connection& db, std::string_view folder_id,
                                 std::span<const std::uint32_t> uids);

// Vanished messages are deleted this many per write transaction, so other writes can run
// between the chunks of a large deletion.
inline constexpr std::size_t vanished_chunk = 100;

} // namespace wh::store
