#pragma once
// Folder, attachment and subscription rows as the store hands them out.

#include "core/folder_role.hpp"
#include "core/mailto.hpp"
#include "core/stored_json.hpp"
#include "platform/sqlite.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wh::store {

using core::FolderRole;

struct StoredFolder {
    std::string id; // account id, "/", folder name
    std::string accountID;
    std::string name;
    FolderRole role = FolderRole::inbox;
    std::uint32_t uidValidity = 0;
    std::uint32_t highestUID = 0;
    std::optional<core::Timestamp> lastSyncedAt;
    bool historyComplete = false;
    std::optional<std::uint32_t> backfillBelowUID;
    bool olderOnServer = false;

    bool operator==(const StoredFolder&) const = default;
};

struct StoredAttachment {
    std::string id;
    std::string messageRowID;
    std::string filename;
    std::string mimeType;
    std::int64_t size = 0;
    std::optional<std::string> contentID;
    bool isInline = false;
    std::optional<platform::Blob> data;
    std::optional<std::string> section; // the IMAP body part number
    std::optional<std::string> localPath;

    bool operator==(const StoredAttachment&) const = default;
};

// One row of the subscriptions overview.
struct SubscriptionSummary {
    std::string subscriptionKey; // list id, or the lower-cased sender address
    std::string accountID;
    std::string fromName;
    std::string fromAddress;
    std::int64_t total = 0;
    std::optional<core::Timestamp> last;
    std::optional<core::UnsubscribeInfo> unsubscribe;
    std::optional<core::Timestamp> unsubscribedAt;

    bool operator==(const SubscriptionSummary&) const = default;
};

// The exact text of a role, else Invalid "folder role {text}".
StoreResult<FolderRole> parse_folder_role(std::string_view text);
using core::folder_role_text;

StoreResult<StoredFolder> read_folder_row(const platform::Statement& row);
StoreResult<StoredAttachment> read_attachment_row(const platform::Statement& row);
// A bad `unsubscribe` value reads as absent, so one broken row does not hide a subscription.
StoreResult<SubscriptionSummary> read_subscription_row(const platform::Statement& row);

// One step over a message's `attachmentNames` (names between line feeds, empty ones skipped):
// the placeholder for the next name, standing in for an attachment whose body is not
// downloaded yet. `position` is the byte offset reached, `ordinal` the count yielded so far.
std::optional<StoredAttachment> next_pending_attachment(std::string_view message_id,
                                                        std::string_view attachment_names,
                                                        std::size_t& position,
                                                        std::size_t& ordinal);

} // namespace wh::store
