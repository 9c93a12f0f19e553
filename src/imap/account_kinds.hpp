#pragma once

// The account facts an IMAP session is opened with come from the store's account rows.

#include "core/folder_role.hpp"
#include "store/account_rows.hpp"

namespace wh::imap {

using core::FolderRole;
using store::MailProvider;

} // namespace wh::imap
