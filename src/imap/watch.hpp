#pragma once

// Watching one folder for changes made elsewhere: what the watch reports and the channel it
// reports through.

#include "imap/activity_log.hpp"
#include "imap/errors.hpp"
#include "platform/channel.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

namespace wh::imap {

// What the server announced while the folder was watched.
enum class ChangeReport : std::uint8_t {
    NewMessages,     // EXISTS
    MessagesRemoved, // EXPUNGE or VANISHED
    FlagsChanged,    // FETCH: a message's flags changed elsewhere
};

// A report, or the one error that ends the watch (the channel closes after it). A channel that
// closes without an error was stopped by the session (another watch, or a logout).
using WatchItem = std::variant<ChangeReport, ImapError>;
using WatchReceiver = platform::ChannelReceiver<WatchItem>;
using WatchSender = platform::ChannelSender<WatchItem>;

// How many reports wait for a receiver that falls behind before the watch waits for room.
inline constexpr std::size_t watch_channel_capacity = 64;

// How long one IDLE may stay quiet before it is ended and started again, so that neither the
// server nor something in between drops a connection it thinks is idle.
inline constexpr std::chrono::milliseconds default_idle_renewal{285'000};

struct Connection;

// Keeps the server in IDLE on the folder selected on `connection` and reports what it
// announces, until the receiver goes away (the IDLE is ended and the connection logged out),
// the connection fails (one error item), or the task is aborted (the connection is closed as
// it stands). `command_timeout` limits every exchange but the quiet wait itself; entries go to
// `log`, which the session shares.
asio::awaitable<void>
imap_watch_task(std::unique_ptr<Connection> connection, WatchSender sender,
                std::chrono::milliseconds command_timeout, std::shared_ptr<ActivityLog> log,
                std::chrono::milliseconds idle_renewal = default_idle_renewal);

} // namespace wh::imap
