#pragma once
// Hands application events to the interface: each event becomes one framework event whose
// payload is the event's JSON object.

#include "app/framework/application.hpp"
#include "sync/events.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace wh::app::services {

// The framework event every application event travels on.
inline constexpr std::string_view app_event_name = "wh://event";

// Names the page may listen to: not empty, letters, digits and "-", "/", ":", "_" only.
bool is_valid_event_name(std::string_view name);

// Where an event's text goes: (event name, JSON payload).
using EventDelivery = std::function<void(std::string, std::string)>;

// Serialises `event` and delivers it under `name`; a rejected name sends nothing, and every
// failure is dropped.
void emit_app_event(const EventDelivery& deliver, std::string_view name,
                    const sync::AppEvent& event);
void emit_app_event(const framework::AppHandle& app, std::string_view name,
                    const sync::AppEvent& event);

} // namespace wh::app::services
