#pragma once

// The account facts an IMAP session is opened with. The store's account rows are not built yet;
// when they are, `MailProvider` moves there and this header forwards to it.

#include "core/folder_role.hpp"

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

using core::FolderRole;

} // namespace wh::imap
