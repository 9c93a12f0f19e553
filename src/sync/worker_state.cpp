#include "sync/worker_state.hpp"

// GCC 12 reports asio's recycled coroutine frames as freed by a mismatched operator delete
// when a frame's allocation and release are inlined into one function; asio allocates and
// releases them through the same pair, so the report is wrong (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace wh::sync {

WorkerShared::WorkerShared(store::StoredAccount account_, SyncSettings settings_,
                           imap::Credential credential_, SyncStorePtr store_,
                           std::shared_ptr<const imap::MailServerConnector> connector_,
                           StatusReporter status_reporter_, NewMailReporter new_mail_reporter_,
                           MailboxReporter mailbox_reporter_)
    : account(std::move(account_)), settings(std::move(settings_)),
      credential(std::move(credential_)), store(std::move(store_)),
      connector(std::move(connector_)), status_reporter(std::move(status_reporter_)),
      new_mail_reporter(std::move(new_mail_reporter_)),
      mailbox_reporter(std::move(mailbox_reporter_))
{
}

void wake_worker(WorkerShared& shared, bool full_pass, bool start_now, bool user_request)
{
    std::optional<SettleWaiter> waiter;
    {
        auto control = shared.control.lock();
        if (!control->wake_request) {
            control->wake_request = WakeRequest{full_pass, start_now, user_request};
        } else {
            control->wake_request->full_pass |= full_pass;
            control->wake_request->start_now |= start_now;
            control->wake_request->user_request |= user_request;
        }
        if (start_now && control->waiter)
            waiter = std::exchange(control->waiter, std::nullopt);
    }
    if (waiter && *waiter)
        (*waiter)->wake();
    shared.wake_notify.wake();
}

void set_step(WorkerShared& shared, std::string text)
{
    bool show_now = false;
    {
        auto control = shared.control.lock();
        show_now = control->show_steps_now;
    }
    if (shared.status_reporter)
        shared.status_reporter(AccountStatus::step(std::move(text), show_now));
}

std::string joined_notices(const std::vector<std::string>& notices)
{
    std::string joined;
    for (const auto& notice : notices) {
        if (!joined.empty())
            joined += '\n';
        for (const char c : notice)
            joined += c == '\n' || c == '\r' ? ' ' : c;
    }
    return joined;
}

asio::awaitable<SyncResult<std::shared_ptr<imap::MailServer>>>
connected_session(WorkerShared& shared, SessionSlot& slot)
{
    std::optional<SignInFailure> refusal;
    {
        auto control = shared.control.lock();
        refusal = control->sign_in_failure;
    }
    if (refusal)
        co_return std::unexpected(SyncError::from_server(
            imap::ImapError::sign_in_refused(refusal->message, refusal->help)));
    if (shared.stopped)
        co_return std::unexpected(SyncError::from_server(
            imap::ImapError::sentence(std::string(account_not_connected_sentence))));
    if (slot)
        co_return slot;
    auto session =
        shared.connector->open_mail_server(imap_account_of(shared.account), shared.credential);
    auto connected = co_await session->ensure_connected();
    if (!connected) {
        // A refused sign-in stands for the whole account: servers lock out an account or an
        // address after a run of them, so no other job tries the password again, and the
        // worker is woken to ask the user for it.
        if (connected.error().kind == imap::ImapError::Kind::SignInRefused) {
            {
                auto control = shared.control.lock();
                control->sign_in_failure =
                    SignInFailure{connected.error().text, connected.error().help};
            }
            wake_worker(shared, true, false, false);
        }
        co_return std::unexpected(SyncError::from_server(std::move(connected.error())));
    }
    slot = session;
    co_return session;
}

imap::ImapAccount imap_account_of(const store::StoredAccount& account)
{
    imap::ImapAccount result;
    result.id = account.id;
    result.address = account.address;
    result.user_name = account.configuration.username;
    result.endpoint = account.configuration.imap;
    result.provider = account.configuration.provider;
    return result;
}

core::Timestamp wall_now(const WorkerShared& shared)
{
    auto ms = shared.clock->now_ms();
    return core::Timestamp(std::chrono::milliseconds(ms));
}

MonotonicInstant monotonic_now(const WorkerShared& shared)
{
    return shared.clock->steady_now();
}

} // namespace wh::sync
