#pragma once

// Stand-in for the connection-error advice of the mail model, which is not built yet. When it
// lands, delete this file and call it from connect.cpp instead.

#include "core/records.hpp"
#include "imap/account_kinds.hpp"

#include <string>
#include <string_view>

namespace wh::imap::advice_stub {

// One sentence naming the server and the failure's own words.
std::string explain_connection_error(std::string_view error_text,
                                     const core::ServerEndpoint& endpoint, MailProvider provider,
                                     bool outgoing);

} // namespace wh::imap::advice_stub
