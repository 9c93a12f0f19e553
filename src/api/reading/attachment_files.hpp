#pragma once
// Attachment names made safe for a file system, and new files that never replace what is
// already there.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wh::api::saving {

// The name an attachment is saved under: its last path component without control and
// bidirectional characters, with the type's extension when it has none, cut to fit into one
// file name (255 bytes) at a character boundary.
std::string attachment_file_name(std::string_view name, std::string_view mime_type);

// The name an attachment from mail is saved and opened under: `attachment_file_name` without
// leading dots, so that mail never makes a hidden file (a download folder may be the home
// folder, where ".profile" runs at the next login).
std::string mail_file_name(std::string_view name, std::string_view mime_type);

// The last path component without characters other systems refuse, and a leading "_" for the
// names other systems reserve for devices ("con.txt" becomes "_con.txt").
std::string safe_file_name(std::string_view name);

// The name with " (n)" before its extension: "report (2).pdf", "archive.tar (2).gz",
// ".profile (2)". A name that would grow too long loses the end of its stem instead.
std::string numbered_file_name(std::string_view name, unsigned number);

// Writes `bytes` into a new file in `folder` under `name`, or under the first numbered name
// that is free. Nothing existing is touched: a taken name (a file, a folder, a link, even a
// dangling one) moves on to the next number. Answers the path written, or the system's error
// text.
std::expected<std::filesystem::path, std::string>
write_new_file(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// Replaces `path` with a file holding `bytes`: written beside it under a temporary name and
// renamed over it, so a failure leaves the old file as it was.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

} // namespace wh::api::saving
