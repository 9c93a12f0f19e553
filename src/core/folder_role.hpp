#pragma once
// The part a mail folder plays in an account. Search, the store and the IMAP client all speak
// of folders by role, so the type lives at the bottom of the layers.

#include <cstdint>
#include <optional>
#include <string_view>

namespace wh::core {

// In this order; the order is stored nowhere, the texts are.
enum class FolderRole : std::uint8_t { inbox, sent, drafts, archive, trash, junk, other };

// "inbox", "sent", "drafts", "archive", "trash", "junk", "other".
std::string_view folder_role_text(FolderRole role);
// The exact (case-sensitive) text of a role; anything else is none.
std::optional<FolderRole> folder_role_from_text(std::string_view text);

} // namespace wh::core
