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
                ServerDraftRecord record;
                auto state = db.query_optional<std::string>("SELECT state FROM draft WHERE id = ?",
                                                            draft_id);
                if (!state)
                    return std::unexpected(store::StoreError(state.error()));
                if (!*state || **state != core::draft_state_text(core::DraftState::editing))
                    return record;
                auto before = store::server_draft_location(db, draft_id);
                if (!before)
                    return std::unexpected(before.error());
                if (*before && (*before)->serverDraftUid)
                    record.previous =
                        ServerCopy{(*before)->serverDraftAccountId.value_or((*before)->accountId),
                                   *(*before)->serverDraftUid};
                // Saving a draft keeps a stored copy on purpose; only this job moves it.
                if (auto written = db.execute(
                        "UPDATE draft SET payload = json_set(payload, '$.serverDraftUid', ?, "
                        "'$.serverDraftAccountId', ?) WHERE id = ?",
                        static_cast<std::int64_t>(uid), account_id, draft_id);
                    !written)
                    return std::unexpected(store::StoreError(written.error()));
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
