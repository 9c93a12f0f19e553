#pragma once
// The format of the mail database: the creation script, the schema version rule and the
// column helpers used when rows are copied out of a damaged file.

#include "core/records.hpp"
#include "platform/sqlite.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

inline constexpr std::int64_t schema_version = 1;

// Every statement of a new file's schema, in creation order.
extern const std::string_view schema_script;
// The indexes every open adds to a file that lacks them, after `schema_script`.
extern const std::string_view added_indexes_script;

// The templates a new database starts with, in insertion order.
std::vector<core::MailTemplate> starter_templates();

// Creates the schema in a new file, accepts the current version, refuses a newer one
// without touching the file. Runs its own transaction.
std::expected<void, StoreError> migrate_schema(platform::Connection& db);
std::expected<void, StoreError> seed_starter_templates(platform::Connection& db);
std::expected<void, StoreError> set_schema_version(platform::Connection& db);
// Whether the file holds planner statistics, that is whether an ANALYZE has run on it.
std::expected<bool, StoreError> has_statistics(platform::Connection& db);

// The table's column names in order; empty when the table does not exist.
std::expected<std::vector<std::string>, StoreError> table_column_names(platform::Connection& db,
                                                                       std::string_view table);
// The names of `columns`, in order, that also occur in `other` (exact comparison).
std::vector<std::string> keep_shared_columns(std::span<const std::string> columns,
                                             std::span<const std::string> other);

// The tables whose rows are worth keeping from a file that failed to open, in copy order.
inline constexpr std::string_view salvage_tables[] = {
    "account",        "identity",       "draft",          "draftAttachment",
    "mailTemplate",   "mailRule",       "userCategory",   "blockedSender",
    "senderOverride", "subscriptionState", "correction",  "replyReminder",
};

} // namespace wh::store
