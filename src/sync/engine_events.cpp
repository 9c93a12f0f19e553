/*
 * Translates each engine or outbox announcement into its application event and sends it on the
 * channel. The engine holds the function made by on_event_callback, which owns its sender and
 * passes each event through app_event_from to the broadcast. Events are moved along the way, so
 * their strings are not copied needlessly.
 */
#include "sync/engine_events.hpp"

#include <type_traits>

namespace wh::sync {

AppEvent app_event_from(SyncEvent event)
{
    return std::visit(
        [](auto&& e) -> AppEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, sync_event::States>) {
                app_event::Accounts accounts;
                accounts.states.reserve(e.states.size());
                // Map keys are const, so the id is copied while the state is moved. The list comes
                // out in account id order.
                for (auto& [account_id, state] : e.states)
                    accounts.states.push_back({account_id, std::move(state)});
                return accounts;
            } else if constexpr (std::is_same_v<E, sync_event::NewMail>) {
                return app_event::NewMail{std::move(e.account_id), std::move(e.message_ids)};
            } else if constexpr (std::is_same_v<E, sync_event::MailboxChanged>) {
                return app_event::MailboxChanged{std::move(e.account_id)};
            } else if constexpr (std::is_same_v<E, sync_event::OutboxChanged>) {
                return app_event::OutboxChanged{};
            } else if constexpr (std::is_same_v<E, sync_event::Sent>) {
                return app_event::Sent{std::move(e.draft_id), std::move(e.message)};
            } else if constexpr (std::is_same_v<E, sync_event::SendWaiting>) {
                return app_event::SendWaiting{std::move(e.draft_id), std::move(e.message),
                                              e.announce};
            } else {
                // Reached by SendFailed, the last alternative. A kind added to the variant needs
                // its own branch above, or it lands here.
                return app_event::SendFailed{std::move(e.draft_id), std::move(e.message)};
            }
        },
        std::move(event));
}

void on_event(const AppEventSender& sender, SyncEvent event)
{
    broadcast_app_event(sender, app_event_from(std::move(event)));
}

SyncEventCallback on_event_callback(AppEventSender sender)
{
    return [sender = std::move(sender)](SyncEvent event) { on_event(sender, std::move(event)); };
}

} // namespace wh::sync
