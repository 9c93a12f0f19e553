#pragma once

// Folders as the server lists them, their roles, and what opening one reports.

#include "imap/account_kinds.hpp"
#include "imap/response.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::imap {

struct RemoteFolder {
    // Exactly as the server sent it; the same text goes back in later commands.
    std::string name;
    std::optional<std::string> delimiter;
    // Lower-cased LIST attributes ("\noselect", "\sent", "\haschildren", ...).
    std::vector<std::string> attributes;
};

struct FolderStatus {
    std::uint32_t uid_validity = 0;
    std::uint32_t uid_next = 0;
    std::uint32_t exists = 0;

    bool operator==(const FolderStatus&) const = default;
};

using FolderList = std::vector<std::pair<std::string, FolderRole>>;

// A LIST data response as a folder; none when the response is not one.
std::optional<RemoteFolder> remote_folder_from(const Response& response);

bool is_selectable(const std::vector<std::string>& attributes);

FolderRole folder_role_of(std::string_view name, const std::optional<std::string>& delimiter,
                          const std::vector<std::string>& attributes);

// Folders of LIST (SPECIAL-USE) replace those of the plain LIST with the same name (they move to
// the end, in the order received).
void merge_special_use(std::vector<RemoteFolder>& plain, std::vector<RemoteFolder> special);

// The selectable folders with their roles, sorted by name byte by byte, each name once.
FolderList folder_list_from(const std::vector<RemoteFolder>& folders);

} // namespace wh::imap
