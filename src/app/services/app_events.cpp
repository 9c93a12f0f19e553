/*
 * Turns an application event into JSON and passes it to a delivery function under a checked name.
 * The framework overload wraps the handle's emit in such a function, so both share the name check
 * and the dropping of failures.
 */
#include "app/services/app_events.hpp"

#include <exception>

namespace wh::app::services {

bool is_valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (const char c : name) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    }
    return true;
}

void emit_app_event(const EventDelivery& deliver, std::string_view name,
                    const sync::AppEvent& event)
{
    if (!deliver || !is_valid_event_name(name))
        return;
    try {
        deliver(std::string(name), sync::app_event_json(event));
    } catch (const std::exception&) {
        // A delivery the interface cannot take is dropped; the next event goes as usual.
    }
}

void emit_app_event(const framework::AppHandle& app, std::string_view name,
                    const sync::AppEvent& event)
{
    // Capturing `app` by reference is enough, since the delivery is called before this returns.
    emit_app_event(
        [&app](std::string event_name, std::string payload) {
            app.emit(std::move(event_name), std::move(payload));
        },
        name, event);
}

} // namespace wh::app::services
