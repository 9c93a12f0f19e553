#include "sync/outbox.hpp"

#include "core/unicode.hpp"
#include "store/accounts.hpp"
#include "store/drafts.hpp"

namespace wh::sync {
namespace {

class SqliteOutboxStore final : public OutboxStore {
public:
    explicit SqliteOutboxStore(store::MailStorePtr store) : store_(std::move(store)) {}

    std::expected<std::optional<core::Draft>, std::string>
    load_draft(std::string_view draft_id) override
    {
        auto draft = store::load_draft(*store_, draft_id);
        if (!draft)
            return std::unexpected(store::format_store_error(draft.error()));
        return std::move(*draft);
    }

    std::expected<ServerDraftRecord, std::string>
    set_server_draft_location(std::string_view draft_id, std::string_view account_id,
                              std::uint32_t uid) override
    {
        auto result = store_->write_transaction(
            [&](platform::Connection& db) -> store::StoreResult<ServerDraftRecord> {
                auto draft = store::select_draft(db, draft_id);
                if (!draft)
                    return std::unexpected(draft.error());
                ServerDraftRecord record;
                if (!*draft || (*draft)->state != core::DraftState::editing)
                    return record;
                core::Draft updated = std::move(**draft);
                if (auto before = core::draft_server_copy(updated))
                    record.previous = ServerCopy{std::move(before->first), before->second};
                updated.serverDraftUid = uid;
                updated.serverDraftAccountId = std::string(account_id);
                const core::Draft stamped = store::stamp_draft_for_storage(updated);
                if (auto written =
                        store::write_draft_row(db, stamped, store::draft_payload_json(stamped));
                    !written)
                    return std::unexpected(written.error());
                record.recorded = true;
                return record;
            });
        if (!result)
            return std::unexpected(store::format_store_error(result.error()));
        return std::move(*result);
    }

    std::expected<std::vector<ServerCopy>, std::string>
    server_copies_of_draft(std::string_view draft_id) override
    {
        const std::string prefix = core::draft_message_id_prefix(draft_id);
        const auto length = static_cast<std::int64_t>(core::unicode::char_count(prefix));
        auto pairs = store_->read_transaction([&](platform::Connection& db) {
            return store::server_copies_of_draft(db, length, prefix);
        });
        if (!pairs)
            return std::unexpected(store::format_store_error(pairs.error()));
        std::vector<ServerCopy> copies;
        copies.reserve(pairs->size());
        for (auto& [account, copy_uid] : *pairs)
            copies.push_back(ServerCopy{std::move(account), copy_uid});
        return copies;
    }

    std::expected<std::vector<core::Identity>, std::string>
    sending_identities(std::string_view account_id) override
    {
        auto identities = store::sending_identities(*store_, account_id);
        if (!identities)
            return std::unexpected(store::format_store_error(identities.error()));
        return std::move(*identities);
    }

private:
    store::MailStorePtr store_;
};

} // namespace

std::shared_ptr<OutboxStore> make_outbox_store(store::MailStorePtr store)
{
    return std::make_shared<SqliteOutboxStore>(std::move(store));
}

} // namespace wh::sync
