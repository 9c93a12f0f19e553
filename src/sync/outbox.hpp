#pragma once
// What the engine's draft jobs need of the outbox: reading a draft, recording where its copy on
// the server lies, finding its earlier copies, and the identities it may be sent as; and the
// builder that turns a draft into message bytes.

#include "core/drafts.hpp"
#include "core/records.hpp"
#include "store/database.hpp"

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

// Failures are the store's sentence.
class OutboxStore {
public:
    virtual ~OutboxStore() = default;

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
    // The account's identities; a default one is made when none is stored.
    virtual std::expected<std::vector<core::Identity>, std::string>
    sending_identities(std::string_view account_id) = 0;
};

// Builds the complete outgoing message of a draft sent as `identity`; with
// `with_draft_header` the message carries the header naming the draft.
using BuildOutgoingMessage = std::function<std::expected<std::string, std::string>(
    const core::Draft& draft, const core::Identity& identity, bool with_draft_header)>;

// The outbox store over the mail database.
std::shared_ptr<OutboxStore> make_outbox_store(store::MailStorePtr store);

} // namespace wh::sync
