#pragma once
// The user's own categories: their stored records, which messages they hold
// (`message.userCategoryIDs`), re-sorting a category's mail after its rules or description
// changed, deleting one, the sorting state each one reports, and filing all mail of one
// sender at once.

#include "core/categories.hpp"
#include "core/rules.hpp"
#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

// A category as the application lists it; stored categories are never built in.
using CategoryEntry = core::MailCategory;

// How far sorting the existing mail into a category has got.
enum class CategorySorting : std::uint8_t {
    waiting,              // existing mail waits to be sorted, not by description
    waitingByDescription, // existing mail waits to be sorted by the category's description
    none,                 // nothing waits
    sorting,              // sorting is under way
};

// One message of a sender as it was before `set_sender_category` changed it.
struct SenderMessageRow {
    std::string id;
    std::string categoryID;
    std::string userCategoryIDs;
    std::optional<std::string> decisionSource;

    bool operator==(const SenderMessageRow&) const = default;
};

// What `set_sender_category` changed, kept so the change can be undone.
struct SenderCategoryChange {
    std::string address; // lower-cased
    std::optional<std::string> previousOverride;
    std::vector<SenderMessageRow> rows;

    bool operator==(const SenderCategoryChange&) const = default;
};

// A payload that does not read as a category is a Json error.
StoreResult<core::StoredCategory> parse_stored_category(std::string_view payload);
// None when there is no row or its payload is unreadable; only database failures are errors.
StoreResult<std::optional<core::StoredCategory>> user_category(platform::Connection& db,
                                                               const std::string& id);
StoreResult<void> upsert_user_category(platform::Connection& db,
                                       const core::StoredCategory& category);

// Stores the entry's id, name, symbol and definition. A new category, or one whose trimmed
// description changed, is marked to be re-sorted from scratch; otherwise the stored sorting
// state is kept.
StoreResult<void> update_user_category(const MailStore& store, const CategoryEntry& entry);
// The same inside the caller's write transaction.
StoreResult<void> store_user_category(platform::Connection& db, const CategoryEntry& entry);

// The ids in ascending byte order joined by ",".
std::string join_category_ids(const std::set<std::string>& ids);
// Adds the category to each message that lacks it; never removes an id. Ids that name no
// message are skipped.
StoreResult<void> set_message_category_ids(platform::Connection& db, const std::string& category_id,
                                           std::span<const std::string> message_ids);

// Takes the category away from its messages, except in threads the user filed into it by
// hand, and gives it back to those the category's enabled rules catch; the category is then
// left waiting to be sorted. Without `rules` the stored rule list is read first.
StoreResult<void> resort_user_category(const MailStore& store, const std::string& category_id,
                                       std::optional<std::span<const core::MailRule>> rules = {});
// Re-sorts every category marked to start over; the first failure stops.
StoreResult<void> resort_restarting_categories(const MailStore& store);
StoreResult<std::vector<std::string>> select_restarting_category_ids(platform::Connection& db);

// Removes the category and takes exactly its id out of every message.
StoreResult<void> delete_user_category(const MailStore& store, const std::string& category_id);
// The same inside the caller's write transaction.
StoreResult<void> remove_user_category(platform::Connection& db, const std::string& category_id);

// Sorted by lower-cased name; equal names keep the database's order.
StoreResult<std::vector<CategoryEntry>> user_categories(const MailStore& store);
// In the database's order; unreadable payloads are skipped.
StoreResult<std::vector<CategoryEntry>> select_user_categories(platform::Connection& db);
StoreResult<std::map<std::string, CategorySorting>> read_user_categories(platform::Connection& db);

// Files every message of the sender (in every account and folder) under the built-in category
// and adds or removes the user category, and remembers the built-in category for the sender's
// future mail. Returns what was there before.
StoreResult<SenderCategoryChange> set_sender_category(const MailStore& store,
                                                      std::string_view address,
                                                      const std::string& builtin_category_id,
                                                      const std::string& user_category_id, bool add,
                                                      core::Timestamp now);
// The same inside the caller's write transaction.
StoreResult<SenderCategoryChange> change_sender_category(platform::Connection& db,
                                                         std::string_view address,
                                                         const std::string& builtin_category_id,
                                                         const std::string& user_category_id,
                                                         bool add, core::Timestamp now);

} // namespace wh::store
