#pragma once
// A message the server moved comes back as a new row in its new folder, filed from its headers
// alone. What the store learnt from the message's content (its body, attachments, search text,
// and what was detected and decided about it) belongs to the message, not to the folder it lay
// in, so the new row takes it over from the row it came from: the message stays found by its
// words and shows the same, without being downloaded again.

#include "mime/summary.hpp"
#include "platform/sqlite.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

// The stored row, with its body, whose content the message filed as `new_id` (`uid` in
// `folder_id`) takes over, if any:
// - the row of a move this program made into that folder: by the uid the server gave the
//   copy, or, when it gave none, by the Message-ID together with the date and size;
// - otherwise another stored copy of the same message in the account, which a move made by
//   another program leaves until its folder is checked: same Message-ID, date, size.
// Sender and subject must agree as well. A Message-ID alone never suffices: two different
// messages may carry the same one. A row without a body still hands on the user's categories.
StoreResult<std::optional<std::string>>
content_source(platform::Connection& db, std::string_view account_id, std::string_view folder_id,
               std::int64_t uid, std::string_view new_id, const mime::MessageSummary& summary);

// What the full-text index holds of a row's body: its text and its attachments' names and text.
struct IndexedTexts {
    std::optional<std::string> bodyText;
    std::string attachmentNames;
    std::string attachmentText;
};
StoreResult<IndexedTexts> indexed_texts(platform::Connection& db, std::string_view id);

// Gives the row `to` the body, attachments, detections and decisions of `from`, all but the
// `IndexedTexts`: the row is filed with those, so that its full-text entry is written once, with
// the others of its batch, and never rewritten (which splits the index into small pieces).
StoreResult<void> copy_message_content(platform::Connection& db, std::string_view from,
                                       std::string_view to);

// Moves the rows `ids` of `folder_id` to local uids below every other of the folder, the rows
// hanging on them going along, so that the server's numbering may hand their uids to other
// messages. With `record_renames`, an undo that names an old id is led to the new one.
StoreResult<void> move_to_local_uids(platform::Connection& db, std::string_view folder_id,
                                     std::span<const std::string> ids, bool record_renames);

// The rows of `folder_id` about to go because the server no longer holds them there (at the
// uids `uids`, or all of the folder's server rows when `uids` is empty), that hold a body or
// user categories of a message with a Message-ID and a size: another program may have moved
// the message, and its copy in the new folder may be filed only later. Each is kept out of
// sight for as long as a finished move's row (`pendingAction` "moved", stamped `now_ms`,
// without a destination) under a local uid, where `content_source` finds it; no undo and no
// list reaches it. Gives how many were kept.
StoreResult<std::size_t> keep_for_moved_copies(platform::Connection& db,
                                               std::string_view folder_id,
                                               std::span<const std::int64_t> uids,
                                               std::int64_t now_ms);

} // namespace wh::store
