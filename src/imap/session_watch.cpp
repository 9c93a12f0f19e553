#include "imap/session.hpp"

namespace wh::imap {

asio::awaitable<std::expected<WatchReceiver, ImapError>>
ImapSession::watch_folder(std::string folder)
{
    (void)folder;
    co_return std::unexpected(
        ImapError::retry_later("This mail server can't announce new mail as it arrives."));
}

} // namespace wh::imap
