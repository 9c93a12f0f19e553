#pragma once

// The account facts an IMAP session is opened with. The store's account rows are not built yet;
// when they are, `MailProvider` and `FolderRole` move there and this header forwards to them.

#include <cstdint>
#include <string>
#include <string_view>

namespace wh::imap {

// In this order; the sentence tables are indexed by it.
enum class MailProvider : std::uint8_t {
    gmail,
    icloud,
    yahoo,
    outlook,
    fastmail,
    aol,
    zoho,
    gmx,
    proton,
    custom,
};

enum class FolderRole : std::uint8_t { inbox, sent, drafts, archive, trash, junk, other };

// "inbox", "sent", ..., "other".
std::string_view folder_role_text(FolderRole role);

} // namespace wh::imap
