#pragma once

// A live connection of a session: the protocol client over its stream, and the capabilities
// learned when it was made.

#include "imap/capabilities.hpp"
#include "imap/client.hpp"

namespace wh::imap {

struct Connection {
    ImapClient client;
    ImapCapabilities capabilities;
};

} // namespace wh::imap
