#pragma once
// Drafts in the mail database: the draft row with its JSON payload, attachment bytes in their
// own table, the compare-and-save the composer and the Outbox use, and the Outbox listing.

#include "core/drafts.hpp"
#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::store {

// Where a draft's copy on the server lies, as its row says.
struct ServerDraftLocation {
    std::string accountId;
    std::optional<std::int64_t> serverDraftUid;
    std::optional<std::string> serverDraftAccountId;

    bool operator==(const ServerDraftLocation&) const = default;
};

// Writes the draft and its new attachment bytes. A stored server copy is never forgotten.
StoreResult<void> upsert_draft(const MailStore& store, const core::Draft& draft);
// Writes only while the stored row's state is `expected`; false when it is not (or there is
// no row). The check and the write are one immediate transaction.
StoreResult<bool> save_draft_if_state(const MailStore& store, const core::Draft& draft,
                                      core::DraftState expected);
// With attachment bytes. A payload that cannot be read counts as no draft.
StoreResult<std::optional<core::Draft>> load_draft(const MailStore& store, std::string_view id);
// The same without attachment bytes (their recorded sizes stand); saving it keeps the stored bytes.
StoreResult<std::optional<core::Draft>> load_draft_without_bytes(const MailStore& store,
                                                                 std::string_view id);
// Queued, sending and failed drafts by send time (none first), without bytes.
StoreResult<std::vector<core::Draft>> outbox_drafts(const MailStore& store);

// Inside the caller's transaction.
StoreResult<std::optional<core::Draft>> select_draft(platform::Connection& db, std::string_view id);
StoreResult<core::Draft> select_draft_attachment_data(platform::Connection& db, core::Draft draft);
StoreResult<std::optional<ServerDraftLocation>> server_draft_location(platform::Connection& db,
                                                                      std::string_view id);
// (account id, uid) of every message in a drafts folder whose Message-ID begins with
// `prefix`; `prefix_length` is its length in characters.
StoreResult<std::vector<std::pair<std::string, std::int64_t>>>
server_copies_of_draft(platform::Connection& db, std::int64_t prefix_length,
                       std::string_view prefix);
StoreResult<void> mark_reply_reminder_fired(platform::Connection& db, std::string_view message_id);

std::string draft_payload_json(const core::Draft& draft);
// A copy with `updatedAt` now and each attachment's size taken from its bytes when it has any.
core::Draft stamp_draft_for_storage(core::Draft draft);
StoreResult<void> write_draft_row(platform::Connection& db, const core::Draft& draft,
                                  std::string_view payload);

} // namespace wh::store
