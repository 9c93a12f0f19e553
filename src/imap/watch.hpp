#pragma once

// Watching one folder for changes made elsewhere: what the watch reports and the channel it
// reports through.

#include "imap/errors.hpp"
#include "platform/channel.hpp"

#include <cstddef>
#include <cstdint>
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

} // namespace wh::imap
