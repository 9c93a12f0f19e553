#include "sync/watcher.hpp"

#include <algorithm>

namespace wh::sync {
namespace {

using imap::ChangeReport;
using imap::ImapError;

constexpr std::chrono::nanoseconds longest_watch_retry = std::chrono::seconds(1800);

// A removal or flag change this soon after the worker's own push is most likely that push.
bool recent_own_change(WorkerShared& shared)
{
    auto control = shared.control.lock();
    return control->last_push_at &&
           monotonic_now(shared) - *control->last_push_at < shared.settings.own_change_quiet;
}

// One watch: connect, open, watch until the stream ends. Returns the error that ended it.
asio::awaitable<ImapError> watch_once(WorkerShared& shared, imap::MailServer& session,
                                      const std::string& folder_id, const std::string& folder_name,
                                      std::uint32_t& attempts)
{
    if (auto connected = co_await session.ensure_connected(); !connected)
        co_return connected.error();
    auto status = co_await session.open_folder(folder_name);
    if (!status)
        co_return status.error();
    auto receiver = co_await session.watch_folder(folder_name);
    if (!receiver)
        co_return receiver.error();

    // Only a watch that stands a while counts as working: one that a server accepts and drops
    // at once (IDLE refused, the connection closed) would otherwise be signed in to again at the
    // shortest wait for ever.
    const auto set_up = monotonic_now(shared);
    const auto ended = [&](ImapError error) {
        if (monotonic_now(shared) - set_up >= shared.settings.watch_retry_base)
            attempts = 0;
        return error;
    };
    // Mail that arrived while nothing watched.
    if (auto row = shared.store->folder_by_id(folder_id);
        row && *row && std::uint64_t((*row)->highestUID) + 1 < status->uid_next)
        wake_worker(shared, false, false, false);

    for (;;) {
        auto item = co_await receiver->receive();
        if (!item)
            co_return ended(ImapError::sentence("The mail server stopped watching for new mail."));
        if (const auto* error = std::get_if<ImapError>(&*item))
            co_return ended(*error);
        const auto report = std::get<ChangeReport>(*item);
        if (report == ChangeReport::NewMessages || !recent_own_change(shared))
            wake_worker(shared, false, false, false);
    }
}

} // namespace

std::chrono::nanoseconds watch_retry_delay(std::chrono::nanoseconds base, std::uint32_t attempts)
{
    const auto doublings = std::min<std::uint32_t>(std::max<std::uint32_t>(attempts, 1), 6) - 1;
    const auto delay = base * (std::int64_t{1} << doublings);
    return std::min(delay, longest_watch_retry);
}

asio::awaitable<void> watch_for_new_mail(std::shared_ptr<WorkerShared> shared_ptr,
                                         std::string folder_id, std::string folder_name)
{
    auto& shared = *shared_ptr;
    std::uint32_t attempts = 0;
    for (;;) {
        // Refused already (to the worker, a job, or this watch before): trying the password
        // once more counts towards a lock-out. The worker starts a new watch once it signed in.
        if (shared.control.lock()->sign_in_failure)
            co_return;
        auto session =
            shared.connector->open_mail_server(imap_account_of(shared.account), shared.credential);
        const auto failure =
            co_await watch_once(shared, *session, folder_id, folder_name, attempts);
        co_await session->logout();
        session.reset();

        if (failure.kind == ImapError::Kind::SignInRefused) {
            {
                auto control = shared.control.lock();
                control->sign_in_failure = SignInFailure{failure.text, failure.help};
            }
            wake_worker(shared, true, false, false);
            co_return;
        }
        if (attempts < UINT32_MAX)
            ++attempts;
        co_await platform::sleep_for(watch_retry_delay(shared.settings.watch_retry_base, attempts));
    }
}

} // namespace wh::sync
