#pragma once
// One sentence for a failed connection to a mail server: the likely cause and what to try,
// instead of the TLS or socket library's own words. It lives beside the account rows because
// the advice depends on the account's provider.

#include "core/records.hpp"
#include "store/account_rows.hpp"

#include <string>
#include <string_view>

namespace wh::store {

// `security_hint` allows suggesting the other port and Security setting (outgoing servers).
std::string explain_connection_error(std::string_view error_text,
                                     const core::ServerEndpoint& server, MailProvider provider,
                                     bool security_hint);
// Starts with a space.
std::string explain_unreachable_port(const core::ServerEndpoint& server, MailProvider provider,
                                     bool security_hint);
// Starts with a space, or is empty.
std::string suggest_other_security_setting(const core::ServerEndpoint& server,
                                           MailProvider provider, bool security_hint);

} // namespace wh::store
