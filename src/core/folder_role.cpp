/*
 * Turns folder roles into text and back through one table, whose order has to follow FolderRole:
 * archive is 3 and reads role_texts[3].
 */
#include "core/folder_role.hpp"

#include <array>

namespace wh::core {

namespace {
constexpr std::array<std::string_view, 7> role_texts = {"inbox", "sent", "drafts", "archive",
                                                        "trash", "junk", "other"};
}

std::string_view folder_role_text(FolderRole role)
{
    // The index is not checked, so `role` must be a real enumerator.
    return role_texts[static_cast<std::size_t>(role)];
}

std::optional<FolderRole> folder_role_from_text(std::string_view text)
{
    for (std::size_t i = 0; i < role_texts.size(); ++i) {
        if (role_texts[i] == text)
            return static_cast<FolderRole>(i);
    }
    return std::nullopt;
}

} // namespace wh::core
