/*
 * Builds one plain sentence from the host, the port and the failure's own words, whichever
 * provider is given.
 */
#include "imap/connection_advice_stub.hpp"

#include <fmt/format.h>

namespace wh::imap::advice_stub {

std::string explain_connection_error(std::string_view error_text,
                                     const core::ServerEndpoint& endpoint, MailProvider, bool)
{
    return fmt::format("Couldn't connect to {}:{} ({}).", endpoint.host, endpoint.port, error_text);
}

} // namespace wh::imap::advice_stub
