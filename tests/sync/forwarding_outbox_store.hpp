/*
 * Wraps one outbox store in another: each override passes its arguments to the same method of the
 * held store and returns the answer as it came, whether a value or an error string, and lets
 * exceptions through. The wrapper keeps no state beyond the pointer to that store, so what a test
 * reads through it is what the inner store holds. A derived class changes one call by overriding
 * it and can still reach the real behaviour through the protected pointer.
 */
#pragma once
// An outbox store that hands every call to another one: tests derive from it and override only
// the calls they slow down or break.

#include "sync/outbox.hpp"

#include <memory>
#include <utility>

namespace wh::test {


// Overrides take effect only for calls made through the wrapper: when the inner store calls its
// own methods, it doesn't come back here. Breaking one method therefore leaves the others working,
// even related ones.
class ForwardingOutboxStore : public sync::OutboxStore {
public:
    // The store must not be null, since each forwarder dereferences it without a check. Derived
    // classes can inherit this constructor with a using declaration.
    explicit ForwardingOutboxStore(std::shared_ptr<sync::OutboxStore> inner)
        : inner_(std::move(inner))
    {
    }

    std::expected<std::vector<core::Draft>, std::string>
    claim_due_drafts(core::Timestamp now, std::uint32_t token) override
    {
        return inner_->claim_due_drafts(now, token);
    }
    std::expected<std::vector<core::Draft>, std::string>
    fail_interrupted_sends(core::Timestamp now, std::uint32_t token,
                           std::string_view sentence) override
    {
        return inner_->fail_interrupted_sends(now, token, sentence);
    }
    std::expected<std::vector<core::Draft>, std::string> drafts_left_sent() override
    {
        return inner_->drafts_left_sent();
    }
    std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
    drafts_without_server_copy() override
    {
        return inner_->drafts_without_server_copy();
    }
    // Two layers: std::nullopt is a successful answer without a time, while an error needs
    // std::unexpected. An override that simulates a failure must return the latter.
    std::expected<std::optional<core::Timestamp>, std::string> next_send_time() override
    {
        return inner_->next_send_time();
    }
    std::expected<std::size_t, std::string>
    reschedule_queued_drafts(core::Timestamp when,
                             std::optional<std::string_view> account_id) override
    {
        return inner_->reschedule_queued_drafts(when, account_id);
    }
    std::expected<std::size_t, std::string>
    reschedule_short_waits(core::Timestamp now, std::chrono::milliseconds longest) override
    {
        return inner_->reschedule_short_waits(now, longest);
    }
    std::expected<void, std::string> upsert_draft(const core::Draft& draft) override
    {
        return inner_->upsert_draft(draft);
    }
    // A plain false is still a successful result, so testing the returned object alone doesn't
    // reveal it; the bool inside has to be read too.
    std::expected<bool, std::string> save_draft_if_state(const core::Draft& draft,
                                                         core::DraftState expected) override
    {
        return inner_->save_draft_if_state(draft, expected);
    }
    std::expected<std::optional<sync::ServerCopy>, std::string>
    delete_draft(std::string_view draft_id) override
    {
        return inner_->delete_draft(draft_id);
    }
    // Forwarded as one call instead of being built from load_draft and delete_draft, so the state
    // check and the deletion stay together in the inner store.
    std::expected<sync::DeletedDraft, std::string>
    delete_draft_unless_sending(std::string_view draft_id) override
    {
        return inner_->delete_draft_unless_sending(draft_id);
    }
    std::expected<void, std::string> add_local_sent_copy(std::string_view account_id,
                                                         const mime::MessageSummary& summary,
                                                         const mime::MessageBody& content) override
    {
        return inner_->add_local_sent_copy(account_id, summary, content);
    }
    std::expected<void, std::string> mark_thread_answered(std::string_view thread_id) override
    {
        return inner_->mark_thread_answered(thread_id);
    }
    // The three string views and the two timestamps are told apart by position alone, so swapped
    // arguments would still compile.
    std::expected<void, std::string> add_reply_reminder(std::string_view message_id,
                                                        std::string_view account_id,
                                                        std::string_view subject,
                                                        core::Timestamp sent_at,
                                                        core::Timestamp due_at) override
    {
        return inner_->add_reply_reminder(message_id, account_id, subject, sent_at, due_at);
    }
    // A draft that doesn't exist comes back as an empty optional, not as an error.
    std::expected<std::optional<core::Draft>, std::string>
    load_draft(std::string_view draft_id) override
    {
        return inner_->load_draft(draft_id);
    }
    std::expected<sync::ServerDraftRecord, std::string>
    set_server_draft_location(std::string_view draft_id, std::string_view account_id,
                              std::uint32_t uid) override
    {
        return inner_->set_server_draft_location(draft_id, account_id, uid);
    }
    std::expected<std::vector<sync::ServerCopy>, std::string>
    server_copies_of_draft(std::string_view draft_id) override
    {
        return inner_->server_copies_of_draft(draft_id);
    }
    std::expected<std::vector<sync::ServerCopy>, std::string>
    mark_server_copies_for_removal(std::string_view draft_id,
                                   const std::vector<sync::ServerCopy>& copies,
                                   core::Timestamp now) override
    {
        return inner_->mark_server_copies_for_removal(draft_id, copies, now);
    }
    std::expected<void, std::string> mark_draft_origin_for_removal(const core::DraftOrigin& origin,
                                                                   core::Timestamp now) override
    {
        return inner_->mark_draft_origin_for_removal(origin, now);
    }
    std::expected<std::vector<core::Identity>, std::string>
    sending_identities(std::string_view account_id) override
    {
        return inner_->sending_identities(account_id);
    }

protected:
    // Shared ownership keeps the inner store alive as long as the wrapper, even if the test drops
    // its own pointer.
    std::shared_ptr<sync::OutboxStore> inner_;
};

} // namespace wh::test
