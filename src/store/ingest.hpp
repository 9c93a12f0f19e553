#pragma once
// Filing one fetched message: its row with the derived columns, its thread, its first
// category and its references. Runs inside the caller's write transaction.

#include "core/stored_json.hpp"
#include "mime/summary.hpp"
#include "platform/sqlite.hpp"
#include "store/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

// Messages filed per write transaction by synchronisation. Each transaction writes every
// index page its messages touched, so small ones rewrite the same pages over and over; this
// many still leaves the writer to others within a few tens of milliseconds.
inline constexpr std::size_t messages_per_ingest_transaction = 500;

struct IngestedMessage {
    std::string id;
    std::string threadID;
    core::Timestamp date{};
    std::uint32_t uid = 0; // 0 for a local placeholder
    bool isSeen = false;

    bool operator==(const IngestedMessage&) const = default;
};

// Search entries of the messages filed in one transaction, written together at its end. The
// full-text index keeps new entries in memory until the commit, but writes out what it holds as
// a segment of its own whenever a later statement opens a statement journal, as the message
// insert does: entered message by message, a batch became one tiny segment per message and the
// index spent its time merging them.
class PendingSearchEntries {
public:
    void add(std::int64_t seq, std::string subject, std::string sender, std::string recipients,
             std::string attachment_names, std::optional<std::string> body_text = {},
             std::string attachment_text = {})
    {
        entries_.push_back({seq, std::move(subject), std::move(sender), std::move(recipients),
                            std::move(attachment_names), std::move(body_text),
                            std::move(attachment_text)});
    }
    // Writes the waiting entries and forgets them; the caller's transaction must still be open.
    StoreResult<void> write(platform::Connection& db);
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::int64_t seq = 0;
        std::string subject, sender, recipients, attachment_names;
        std::optional<std::string> body_text;
        std::string attachment_text;
    };
    std::vector<Entry> entries_;
};

// A new message gives its record; one already stored gives none (only its flags may follow
// the server, unless local flag changes still wait to be sent). `uid` below 0 files a local
// placeholder; a real uid removes the account's placeholders of the same Message-ID. With
// `later`, the message's search entry waits there until the caller writes it, which it must do
// before its transaction ends.
StoreResult<std::optional<IngestedMessage>>
ingest_message(platform::Connection& db, std::string_view account_id, std::string_view folder_id,
               std::int64_t uid, const mime::MessageSummary& summary,
               PendingSearchEntries* later = nullptr);

// "primary", "updates", "promotions", or the category stored for the sender.
StoreResult<std::string> initial_category(platform::Connection& db, std::string_view sender_address,
                                          std::string_view subject, bool is_bulk,
                                          bool has_unsubscribe);

} // namespace wh::store
