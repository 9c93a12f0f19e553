#pragma once
// The outbox's view of the mail database: claiming due drafts, recording how their sends ended,
// the local sent copy and reply reminders, and where a draft's copies on the server lie; and the
// builder that turns a draft into message bytes.

#include "core/drafts.hpp"
#include "core/records.hpp"
#include "mime/parts.hpp"
#include "mime/summary.hpp"
#include "store/database.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::sync {

// A message of an account lying in that account's drafts folder on the server.
struct ServerCopy {
    std::string account_id;
    std::int64_t uid = 0;

    auto operator<=>(const ServerCopy&) const = default;
};

struct ServerDraftRecord {
    // Whether the new location was recorded (only while the draft is being edited).
    bool recorded = false;
    // The location the draft named before, if any.
    std::optional<ServerCopy> previous;
};

// What a draft that is deleted named as its server copy: (account, uid) when it had one.
struct DeletedDraft {
    bool deleted = false;
    std::optional<ServerCopy> location;
};

// How long another run's claim on a draft in sending keeps it from counting as interrupted.
inline constexpr std::chrono::seconds claim_window{1200};

// Whether a draft is claimed by a run other than the one holding `token`, within the window.
// A claim made at a time still ahead of `now` comes from before the clock was set back and
// counts within the window either way: it would otherwise hold until the clock caught up.
bool claimed_by_another_run(const core::Draft& draft, core::Timestamp now, std::uint32_t token);

// Failures are the store's sentence. Every operation is one transaction.
class OutboxStore {
public:
    virtual ~OutboxStore() = default;

    // Moves every queued draft due by `now` to sending under `token`, in send-time then id
    // order. Their attachment bytes are left out: `load_draft` reads them for one draft at a
    // time.
    virtual std::expected<std::vector<core::Draft>, std::string>
    claim_due_drafts(core::Timestamp now, std::uint32_t token) = 0;
    // Fails the drafts in sending that no run holds any more (this run's own claims and
    // other runs' claims younger than the claim window stay); also those whose payload cannot
    // be read.
    virtual std::expected<std::vector<core::Draft>, std::string>
    fail_interrupted_sends(core::Timestamp now, std::uint32_t token, std::string_view sentence) = 0;
    // Drafts recorded as sent but still stored: the program stopped after the server took
    // them, before their copies in drafts folders were removed and they left the outbox.
    virtual std::expected<std::vector<core::Draft>, std::string> drafts_left_sent() = 0;
    // Drafts being edited that name no copy on the server, as (draft id, account id).
    virtual std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
    drafts_without_server_copy() = 0;
    // The earliest send time of a queued draft.
    virtual std::expected<std::optional<core::Timestamp>, std::string> next_send_time() = 0;
    // Queued drafts waiting for a retry later than `when` are moved to `when` (only the
    // account's, when one is named); the count moved.
    virtual std::expected<std::size_t, std::string>
    reschedule_queued_drafts(core::Timestamp when, std::optional<std::string_view> account_id) = 0;
    // Queued drafts that were to wait no more than `longest` after they were stored (the undo
    // delay, a retry asked for) but are timed later than `now` plus `longest`, as a clock set
    // back since leaves them, wait that same while from `now` instead; the count moved.
    virtual std::expected<std::size_t, std::string>
    reschedule_short_waits(core::Timestamp now, std::chrono::milliseconds longest) = 0;
    virtual std::expected<void, std::string> upsert_draft(const core::Draft& draft) = 0;
    // Writes only while the stored state is `expected`.
    virtual std::expected<bool, std::string> save_draft_if_state(const core::Draft& draft,
                                                                 core::DraftState expected) = 0;
    // The draft's server copy before deletion.
    virtual std::expected<std::optional<ServerCopy>, std::string>
    delete_draft(std::string_view draft_id) = 0;
    // Nothing is deleted while the draft is being sent.
    virtual std::expected<DeletedDraft, std::string>
    delete_draft_unless_sending(std::string_view draft_id) = 0;
    // Files a local placeholder of a sent message in the account's Sent folder (none: nothing).
    virtual std::expected<void, std::string>
    add_local_sent_copy(std::string_view account_id, const mime::MessageSummary& summary,
                        const mime::MessageBody& content) = 0;
    // Marks the newest message of the thread outside Sent and Drafts as answered.
    virtual std::expected<void, std::string> mark_thread_answered(std::string_view thread_id) = 0;
    // Adds (or replaces, unfired) the reminder for a sent message.
    virtual std::expected<void, std::string> add_reply_reminder(std::string_view message_id,
                                                                std::string_view account_id,
                                                                std::string_view subject,
                                                                core::Timestamp sent_at,
                                                                core::Timestamp due_at) = 0;

    // With attachment bytes.
    virtual std::expected<std::optional<core::Draft>, std::string>
    load_draft(std::string_view draft_id) = 0;
    // In one write: only while the draft is being edited, record (account, uid) as its copy.
    virtual std::expected<ServerDraftRecord, std::string>
    set_server_draft_location(std::string_view draft_id, std::string_view account_id,
                              std::uint32_t uid) = 0;
    // Stored messages in drafts folders whose Message-ID carries the draft's prefix, ordered by
    // account and uid.
    virtual std::expected<std::vector<ServerCopy>, std::string>
    server_copies_of_draft(std::string_view draft_id) = 0;
    // Copies that could not be removed now (the account is offline) are marked for deletion
    // from the server, which the account carries out once it is back; only stored messages in
    // drafts folders that carry the draft's Message-ID prefix are marked. Returns the copies
    // that have no such stored message (not downloaded yet), which nothing marks; a copy in an
    // account that has been removed is no longer this program's to remove and is not returned.
    virtual std::expected<std::vector<ServerCopy>, std::string>
    mark_server_copies_for_removal(std::string_view draft_id, const std::vector<ServerCopy>& copies,
                                   core::Timestamp now) = 0;
    // The same for the message a draft was opened from, while its folder keeps the
    // UIDVALIDITY recorded with it.
    virtual std::expected<void, std::string> mark_draft_origin_for_removal(const core::DraftOrigin& origin,
                                                                           core::Timestamp now) = 0;
    // The account's identities; a default one is made when none is stored.
    virtual std::expected<std::vector<core::Identity>, std::string>
    sending_identities(std::string_view account_id) = 0;
};

// Builds the complete outgoing message of a draft sent as `identity`; with
// `with_draft_header` the message carries the header naming the draft.
using BuildOutgoingMessage = std::function<std::expected<std::string, std::string>(
    const core::Draft& draft, const core::Identity& identity, bool with_draft_header)>;

// Times are stored as milliseconds since 1970.
std::int64_t timestamp_ms(core::Timestamp time);
core::Timestamp timestamp_from_ms(std::int64_t ms);

// The outbox store over the mail database.
std::shared_ptr<OutboxStore> make_outbox_store(store::MailStorePtr store);

} // namespace wh::sync
