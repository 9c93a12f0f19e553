#pragma once

// The frame every session operation runs in: the session's lock for the whole operation, and
// one silent second attempt after a time-out or a lost connection on a connection that was
// already up (for a change, only while at most one of its commands had gone out).

#include "imap/session.hpp"

#include <type_traits>

namespace wh::imap {

template <class T, class Step>
asio::awaitable<std::expected<T, ImapError>> ImapSession::operation(Rule rule, bool is_change,
                                                                    Step& step)
{
    auto guard = co_await state_.lock();
    reconnected_this_attempt_ = false;
    commands_sent_ = 0;
    auto result = co_await step();
    if (!result) {
        const auto kind = result.error().kind;
        const bool retry_kind =
            kind == CommandFailure::Kind::TimedOut || kind == CommandFailure::Kind::ConnectionLost;
        if (retry_kind && !reconnected_this_attempt_ &&
            (rule == Rule::reading || commands_sent_ < 2)) {
            reconnected_this_attempt_ = false;
            commands_sent_ = 0;
            result = co_await step();
        }
    }
    if (!result) {
        co_return std::unexpected(to_imap_error(result.error(), is_change));
    }
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, ImapError>{};
    } else {
        co_return std::move(*result);
    }
}

} // namespace wh::imap
