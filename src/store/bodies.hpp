#pragma once
// Downloaded bodies with their attachment rows, and the reads around bodies and attachments.

#include "mime/parts.hpp"
#include "store/database.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::store {

// Stores text, HTML, snippet, calendar part, sign-in code and link, and one row per attachment
// (replacing earlier rows). A message deleted meanwhile is not an error: nothing is written.
StoreResult<void> store_message_body(const MailStore& store, std::string_view message_id,
                                     const mime::MessageBody& body);

// (subject, date in milliseconds).
StoreResult<std::optional<std::pair<std::string, std::int64_t>>>
message_subject_and_date(platform::Connection& db, std::string_view message_id);
StoreResult<std::optional<StoredMessage>> message_by_id(const MailStore& store,
                                                        std::string_view message_id);
// Newest first, without bodies.
StoreResult<std::vector<StoredMessage>>
select_messages_missing_bodies(platform::Connection& db, std::string_view account_id,
                               std::span<const FolderRole> roles, std::int64_t since_ms,
                               std::int64_t limit);
StoreResult<std::vector<std::string>>
unloaded_messages_in_threads(const MailStore& store, std::span<const std::string> thread_ids);
// Sorted, without repeats.
StoreResult<std::vector<std::string>> accounts_of_threads(const MailStore& store,
                                                          std::span<const std::string> thread_ids);
StoreResult<std::optional<StoredAttachment>> attachment_by_id(const MailStore& store,
                                                              std::string_view attachment_id);
StoreResult<void> set_attachment_local_path(const MailStore& store, std::string_view attachment_id,
                                            std::string_view path);

// The program's own copy of an attachment fetched from the server, beside the database: a
// folder named after the attachment id inside `directory`, holding the file under a safe form
// of its name. What the user saves goes elsewhere and may be changed there.
std::filesystem::path attachment_copy_path(const std::filesystem::path& directory,
                                           std::string_view attachment_id,
                                           std::string_view filename);

// Which messages' saved attachment copies to look for.
enum class SavedAttachmentScope { Folder, Account };
StoreResult<std::vector<std::string>> saved_attachment_paths(platform::Connection& db,
                                                             SavedAttachmentScope scope,
                                                             std::string_view value);
// Removes the folders that hold saved copies inside the store's attachments folder; files the
// user saved elsewhere, and the attachments folder itself, are never touched. Failures are
// skipped.
void remove_saved_attachment_files(const MailStore& store, std::span<const std::string> paths);

} // namespace wh::store
