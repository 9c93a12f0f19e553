#pragma once
// What every mailbox command does after changing mail: tell the interface that each account's
// mail changed, and hand the affected accounts to the sync engine in the background.

#include "api/state/app_state.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace wh::api {

// One "mailboxChanged" event per account, in account order. Sends nothing when the store is not
// ready or the accounts can't be read; the caller's command still succeeds.
void notify_all_accounts_changed(const AppState& state);

// Starts one background task that waits `delay`, then carries each account's queued moves and
// deletions to its server, one account after another. Failures are left to the worker's next
// pass.
void push_pending_actions_in_background(const MailServices& mail, std::vector<std::string> accounts,
                                        std::chrono::steady_clock::duration delay = {});

// Starts one background task that sends each account's changed read and flagged states now,
// then announces the change without waiting for the task.
void push_flag_changes_in_background(const AppState& state, const MailServices& mail,
                                     std::vector<std::string> accounts);

// Starts one background task that, account by account, sends the changed read and flagged
// states and then the queued moves and deletions: a state must reach the message before the
// message moves, or it would be sent to the place the message has left. Announces the change
// without waiting for the task.
void push_changes_in_background(const AppState& state, const MailServices& mail,
                                std::vector<std::string> accounts);

// The state's wall time in milliseconds since 1970.
std::int64_t state_now_ms(const AppState& state);

} // namespace wh::api
