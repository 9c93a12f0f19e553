/*
 * Coroutines here push local mail changes to the server account by account, and plain functions
 * detach them on the sync engine's runtime and return at once. Change events go out from the
 * caller's side, so the interface can hear of a change before the server has it.
 */
#include "api/triage/notify.hpp"

#include "api/state/services.hpp"
#include "store/accounts.hpp"
#include "sync/jobs.hpp"

#include <memory>
#include <utility>

namespace wh::api {

namespace {

// Taking the engine and the list by value keeps both in the coroutine frame, so they outlast the
// caller, which has usually returned before the delay ends.
asio::awaitable<void> push_actions_later(std::shared_ptr<sync::SyncEngine> engine,
                                         std::vector<std::string> accounts,
                                         std::chrono::steady_clock::duration delay)
{
    // The default delay of zero, which triage_undo uses, goes straight to the first push.
    if (delay > std::chrono::steady_clock::duration::zero())
        co_await platform::sleep_for(delay);
    for (auto& account : accounts)
        co_await sync::push_pending_actions(*engine, std::move(account));
}

asio::awaitable<void> push_flags_now(std::shared_ptr<sync::SyncEngine> engine,
                                     std::vector<std::string> accounts)
{
    for (auto& account : accounts)
        co_await sync::push_flag_changes_now(*engine, std::move(account));
}

asio::awaitable<void> push_flags_then_actions(std::shared_ptr<sync::SyncEngine> engine,
                                              std::vector<std::string> accounts)
{
    for (const auto& account : accounts) {
        // The id is not moved here, unlike in the loops above, because the second push needs it
        // too.
        co_await sync::push_flag_changes_now(*engine, account);
        co_await sync::push_pending_actions(*engine, account);
    }
}

} // namespace

void notify_all_accounts_changed(const AppState& state)
{
    if (!state.mail || !state.mail->store)
        return;
    auto accounts = store::all_accounts(*state.mail->store);
    if (!accounts)
        return;
    for (const auto& account : *accounts)
        sync::broadcast_app_event(state.events, sync::app_event::MailboxChanged{account.id});
}

void push_pending_actions_in_background(const MailServices& mail, std::vector<std::string> accounts,
                                        std::chrono::steady_clock::duration delay)
{
    // An empty list is normal: triage_move marks no rows when the conversations are already in the
    // destination.
    if (!mail.engine || accounts.empty())
        return;
    mail.engine->runtime().detach(push_actions_later(mail.engine, std::move(accounts), delay));
}

void push_flag_changes_in_background(const AppState& state, const MailServices& mail,
                                     std::vector<std::string> accounts)
{
    if (mail.engine && !accounts.empty())
        mail.engine->runtime().detach(push_flags_now(mail.engine, std::move(accounts)));
    // Runs even without an engine or accounts, since the stored mail may have changed all the
    // same.
    notify_all_accounts_changed(state);
}

void push_changes_in_background(const AppState& state, const MailServices& mail,
                                std::vector<std::string> accounts)
{
    if (mail.engine && !accounts.empty())
        mail.engine->runtime().detach(push_flags_then_actions(mail.engine, std::move(accounts)));
    notify_all_accounts_changed(state);
}

// triage_move and triage_delete_forever write this value to pendingSince.
std::int64_t state_now_ms(const AppState& state)
{
    return current_clock(state)->now_ms();
}

} // namespace wh::api
