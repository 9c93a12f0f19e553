/*
 * Turns rows of folders, attachments and subscriptions into the structs the store hands out, and
 * makes placeholder attachments from a message's list of names. Each row reader takes its columns
 * by name through `RowFields` and checks for an error once, before returning the struct, so a
 * failed read never yields a half-filled one.
 */
#include "store/folders.hpp"

#include "store/messages.hpp"
#include "store/rows.hpp"

#include <fmt/format.h>

namespace wh::store {

namespace {

// A stored uid outside the unsigned 32-bit range reads as 0.
std::uint32_t clamp_uid(std::int64_t value)
{
    return value >= 0 && value <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(value) : 0;
}

} // namespace

StoreResult<FolderRole> parse_folder_role(std::string_view text)
{
    if (auto role = core::folder_role_from_text(text))
        return *role;
    return std::unexpected(StoreError::invalid(fmt::format("folder role {}", text)));
}

StoreResult<StoredFolder> read_folder_row(const platform::Statement& row)
{
    RowFields r(row);
    StoredFolder folder;
    std::string role;
    std::int64_t validity = 0;
    std::int64_t highest = 0;
    std::optional<std::int64_t> backfill;
    r.take(folder.id, "id");
    r.take(folder.accountID, "accountID");
    r.take(folder.name, "name");
    r.take(role, "role");
    // Parsed only while no read has failed; otherwise the text might never have been filled in,
    // and a complaint about the role would stand in for the real error.
    if (!r.error()) {
        if (auto parsed = parse_folder_role(role))
            folder.role = *parsed;
        else
            r.fail(parsed.error());
    }
    r.take(validity, "uidValidity");
    r.take(highest, "highestUID");
    r.optional_time(folder.lastSyncedAt, "lastSyncedAt");
    r.flag(folder.historyComplete, "historyComplete");
    r.take(backfill, "backfillBelowUID");
    r.flag(folder.olderOnServer, "olderOnServer");
    if (r.error())
        return std::unexpected(*r.error());
    folder.uidValidity = clamp_uid(validity);
    folder.highestUID = clamp_uid(highest);
    // An unset mark stays absent, while a stored one outside the uid range becomes 0, which is a
    // set value.
    if (backfill)
        folder.backfillBelowUID = clamp_uid(*backfill);
    return folder;
}

StoreResult<StoredAttachment> read_attachment_row(const platform::Statement& row)
{
    RowFields r(row);
    StoredAttachment a;
    r.take(a.id, "id");
    r.take(a.messageRowID, "messageRowID");
    r.repaired_text(a.filename, "filename");
    r.take(a.mimeType, "mimeType");
    r.take(a.size, "size");
    r.take(a.contentID, "contentID");
    r.flag(a.isInline, "isInline");
    r.take(a.data, "data");
    r.take(a.section, "section");
    r.take(a.localPath, "localPath");
    if (r.error())
        return std::unexpected(*r.error());
    return a;
}

StoreResult<SubscriptionSummary> read_subscription_row(const platform::Statement& row)
{
    RowFields r(row);
    SubscriptionSummary s;
    std::optional<std::string> unsubscribe;
    r.take(s.subscriptionKey, "subscriptionKey");
    r.take(s.accountID, "accountID");
    r.take(s.fromName, "fromName");
    r.take(s.fromAddress, "fromAddress");
    r.take(s.total, "total");
    r.optional_time(s.last, "last");
    r.take(unsubscribe, "unsubscribe");
    r.optional_time(s.unsubscribedAt, "unsubscribedAt");
    if (r.error())
        return std::unexpected(*r.error());
    if (unsubscribe) {
        // Only text that does not parse is passed over here; failing to read the column itself has
        // already failed the row above.
        if (auto info = core::read_unsubscribe_info_json(*unsubscribe))
            s.unsubscribe = std::move(*info);
    }
    return s;
}

// The caller starts both counters at 0 and passes the same two until nothing comes back. For
// "a.pdf", an empty name and "b.png", the first call yields "a.pdf" and leaves `position` at 6;
// the second skips the empty name and yields "b.png" with `position` at 13. The ids end in
// "@pending0" and "@pending1", since skipped names use up no ordinal.
std::optional<StoredAttachment> next_pending_attachment(std::string_view message_id,
                                                        std::string_view attachment_names,
                                                        std::size_t& position, std::size_t& ordinal)
{
    while (position < attachment_names.size()) {
        auto end = attachment_names.find('\n', position);
        if (end == std::string_view::npos)
            end = attachment_names.size();
        auto name = attachment_names.substr(position, end - position);
        // After a last name without a line feed this is one past the size, which the loop test
        // takes as the end.
        position = end + 1;
        if (name.empty())
            continue;
        StoredAttachment placeholder;
        placeholder.id = fmt::format("{}@pending{}", message_id, ordinal++);
        placeholder.messageRowID = std::string(message_id);
        placeholder.filename = std::string(name);
        placeholder.mimeType = "application/octet-stream";
        return placeholder;
    }
    return std::nullopt;
}

} // namespace wh::store
