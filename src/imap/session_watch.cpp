#include "imap/session.hpp"

// GCC 12 reports asio's recycled coroutine frames as freed by a mismatched operator delete
// when a frame's allocation and release are inlined into one function; asio allocates and
// releases them through the same pair, so the report is wrong (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "imap/connection.hpp"
#include "imap/session_frame.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

namespace wh::imap {

void ImapSession::stop_watch_task()
{
    std::function<void()> stop;
    {
        std::lock_guard lock(watch_mutex_);
        stop = std::exchange(watch_task_, nullptr);
    }
    if (stop) {
        stop();
    }
}

void ImapSession::start_watch_task(asio::any_io_executor executor,
                                   std::unique_ptr<Connection> connection, WatchSender sender)
{
    auto task = imap_watch_task(std::move(connection), std::move(sender), command_timeout_,
                                activity_log_, idle_renewal_);
    std::function<void()> stop;
    if (runtime_) {
        auto handle = runtime_->spawn(std::move(task));
        stop = [handle] { handle.abort(); };
    } else {
        // No runtime to own the task: it runs on a strand of the caller's executor and is
        // stopped through its own cancellation signal, emitted where it runs.
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto strand = asio::make_strand(executor);
        auto ignore_end = [signal](std::exception_ptr) {};
        asio::co_spawn(strand, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), std::move(ignore_end)));
        stop = [strand, signal] {
            asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        };
    }
    {
        std::lock_guard lock(watch_mutex_);
        std::swap(watch_task_, stop);
    }
    // A watch started meanwhile by another caller gives way to this one.
    if (stop) {
        stop();
    }
}

asio::awaitable<std::expected<WatchReceiver, ImapError>>
ImapSession::watch_folder(std::string folder)
{
    stop_watch_task();
    // One attempt: select the folder, then check that the connection it ended on can IDLE.
    // A refusal of IDLE is an error value, so the frame does not repeat it.
    auto step = [this, &folder]() -> Attempt<WatchReceiver> {
        if (auto selected = co_await ensure_selected(folder); !selected) {
            co_return std::unexpected(std::move(selected.error()));
        }
        auto capabilities = co_await ensure_connection();
        if (!capabilities) {
            co_return std::unexpected(CommandFailure::from_error(std::move(capabilities.error())));
        }
        if (!capabilities->idle) {
            co_return std::unexpected(CommandFailure::from_error(
                ImapError::retry_later("This mail server can't announce new mail as it arrives.")));
        }
        auto connection = std::move(connection_);
        selected_folder_.reset();
        if (!connection) {
            co_return std::unexpected(CommandFailure::from_error(
                to_imap_error(CommandFailure::connection_lost(), false)));
        }
        auto executor = co_await asio::this_coro::executor;
        auto [sender, receiver] = platform::make_channel<WatchItem>(watch_channel_capacity);
        start_watch_task(std::move(executor), std::move(connection), std::move(sender));
        co_return std::move(receiver);
    };
    co_return co_await operation<WatchReceiver>(Rule::reading, false, step);
}

} // namespace wh::imap
