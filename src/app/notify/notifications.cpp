#include "app/notify/notifications.hpp"

#include "core/unicode.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gio/gio.h>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace wh::app::notify {

namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";

std::atomic<std::size_t> waiting_count{0};

// The icon is the running program's file name, which the desktop looks up in its icon theme.
std::string program_icon_name()
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : icon_name_of_program(exe.string());
}

// What the service that owns the name said about markup in bodies, kept while it owns the
// name: a service that is slow to answer is not asked again for every notification.
struct MarkupAnswer {
    std::mutex mutex;
    std::string owner;
    bool markup = false;
};

// Never destroyed, like the table of waiting notifications.
MarkupAnswer& markup_answer()
{
    static auto* const answer = new MarkupAnswer;
    return *answer;
}

// Whether the service may lay out markup in the body, which is then escaped. A service that
// does not answer may well lay it out, so markup from a message is escaped for it too.
bool service_takes_body_markup(GDBusConnection* bus, const std::optional<std::string>& owner,
                               int timeout_ms)
{
    auto& known = markup_answer();
    if (owner && !owner->empty()) {
        std::lock_guard lock(known.mutex);
        if (known.owner == *owner)
            return known.markup;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service_name, service_path, service_name, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return true;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    bool markup = false;
    const gchar* capability = nullptr;
    while (g_variant_iter_next(iter, "&s", &capability))
        if (std::string_view(capability) == "body-markup")
            markup = true;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    if (owner && !owner->empty()) {
        std::lock_guard lock(known.mutex);
        known.owner = *owner;
        known.markup = markup;
    }
    return markup;
}

std::optional<std::string> name_owner(GDBusConnection* bus, int timeout_ms)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", service_name), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    return out;
}

// What the wait learns from the bus; written only by the callbacks on this thread.
struct ClickWait {
    std::string owner;
    guint32 id = 0;
    bool have_id = false;
    enum class Result { waiting, clicked, dismissed } result = Result::waiting;
    // Set from another thread when the service gave this number to a later notification.
    std::atomic<bool> replaced{false};
};

// The notifications waiting for a click, by the service that showed them and its number. A
// service that answers a number again has put the new notification in place of the earlier
// one (some answer the same number every time), so a click on that number is no longer the
// earlier one's.
struct WaitingEntry {
    ClickWait* wait;
    GMainContext* context;
};
using WaitingByNumber = std::map<std::pair<std::string, guint32>, WaitingEntry>;
struct WaitingTable {
    std::mutex mutex;
    WaitingByNumber by_number;
};

// Never destroyed: notification threads are detached and may still be waiting while the
// process ends, after static objects have been torn down.
WaitingTable& waiting_table()
{
    static auto* const table = new WaitingTable;
    return *table;
}

// Called with the table's mutex held.
void end_wait_locked(WaitingByNumber::iterator found)
{
    found->second.wait->replaced = true;
    g_main_context_wakeup(found->second.context);
    waiting_table().by_number.erase(found);
}

void end_wait_of_replaced(const std::string& owner, guint32 id)
{
    auto& table = waiting_table();
    std::lock_guard lock(table.mutex);
    if (const auto found = table.by_number.find({owner, id}); found != table.by_number.end())
        end_wait_locked(found);
}

// Holds this thread's place in the table while it waits.
struct WaitingPlace {
    std::pair<std::string, guint32> key;
    ClickWait* wait;
    WaitingPlace(const std::string& owner, guint32 id, ClickWait& w, GMainContext* context)
        : key(owner, id), wait(&w)
    {
        auto& table = waiting_table();
        std::lock_guard lock(table.mutex);
        if (const auto found = table.by_number.find(key); found != table.by_number.end())
            end_wait_locked(found);
        table.by_number.emplace(key, WaitingEntry{wait, context});
    }
    ~WaitingPlace()
    {
        auto& table = waiting_table();
        std::lock_guard lock(table.mutex);
        const auto found = table.by_number.find(key);
        if (found != table.by_number.end() && found->second.wait == wait)
            table.by_number.erase(found);
    }
    WaitingPlace(const WaitingPlace&) = delete;
    WaitingPlace& operator=(const WaitingPlace&) = delete;
};

void on_service_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* member, GVariant* parameters, gpointer data)
{
    auto* wait = static_cast<ClickWait*>(data);
    if (!wait->have_id || wait->result != ClickWait::Result::waiting || wait->replaced || !sender ||
        wait->owner != sender)
        return;
    const std::string_view name = member ? member : "";
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        if (id == wait->id)
            wait->result = std::string_view(key ? key : "") == "default"
                               ? ClickWait::Result::clicked
                               : ClickWait::Result::dismissed;
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        if (id == wait->id)
            wait->result = ClickWait::Result::dismissed;
    }
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, gpointer data)
{
    // The service that showed the notification is gone or replaced: no answer will come.
    auto* wait = static_cast<ClickWait*>(data);
    if (wait->result == ClickWait::Result::waiting)
        wait->result = ClickWait::Result::dismissed;
}

gboolean on_wait_limit(gpointer data)
{
    auto* wait = static_cast<ClickWait*>(data);
    if (wait->result == ClickWait::Result::waiting)
        wait->result = ClickWait::Result::dismissed;
    return G_SOURCE_REMOVE;
}

// The longest title and subtitle, and the longest body, in characters. A subject or a sender's
// name can be megabytes long, and the desktop lays out all of a notification's text.
constexpr std::size_t longest_title = 200;
constexpr std::size_t longest_body = 1000;

std::optional<guint32> call_notify(GDBusConnection* bus, const NotificationRequest& request,
                                   const std::string& action_label, bool with_action,
                                   const std::optional<std::string>& owner, int timeout_ms)
{
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (with_action) {
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s",
                              core::unicode::shortened(action_label, longest_title).c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const auto icon = program_icon_name();
    // The summary is plain text by the protocol; only the body may carry markup.
    const auto summary = core::unicode::shortened(request.title, longest_title);
    const auto body =
        notification_body_text(core::unicode::shortened(request.subtitle, longest_title),
                               core::unicode::shortened(request.body, longest_body),
                               service_takes_body_markup(bus, owner, timeout_ms));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service_name, service_path, service_name, "Notify",
        g_variant_new("(susssasa{sv}i)", std::string(notification_app_name).c_str(), 0u,
                      icon.c_str(), summary.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
}

struct Subscriptions {
    GDBusConnection* bus = nullptr;
    guint ids[3] = {0, 0, 0};

    void subscribe(ClickWait& wait)
    {
        ids[0] = g_dbus_connection_signal_subscribe(
            bus, wait.owner.c_str(), service_name, "ActionInvoked", service_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_service_signal, &wait, nullptr);
        ids[1] = g_dbus_connection_signal_subscribe(
            bus, wait.owner.c_str(), service_name, "NotificationClosed", service_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_service_signal, &wait, nullptr);
        ids[2] = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", service_name, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed,
            &wait, nullptr);
    }
    ~Subscriptions()
    {
        for (const auto id : ids)
            if (id != 0)
                g_dbus_connection_signal_unsubscribe(bus, id);
    }
};

// A main context of this thread's own, so the bus's signal callbacks run here.
struct ThreadContext {
    GMainContext* context = g_main_context_new();
    ThreadContext() { g_main_context_push_thread_default(context); }
    ~ThreadContext()
    {
        // Callbacks already queued for removed subscriptions check that they are gone.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

} // namespace

std::string escape_notification_markup(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string notification_body_text(std::string_view subtitle, std::string_view body, bool markup)
{
    auto text = [markup](std::string_view part) {
        return markup ? escape_notification_markup(part) : std::string(part);
    };
    if (subtitle.empty())
        return text(body);
    return text(subtitle) + "\n" + text(body);
}

std::string icon_name_of_program(std::string_view path)
{
    // A program file replaced while it runs (an update) reads "/usr/bin/name (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted))
        path.remove_suffix(deleted.size());
    auto name = std::filesystem::path(path).filename().string();
    // D-Bus strings are UTF-8: a file name in another encoding would void the call, so the
    // notification goes without an icon instead.
    if (!core::unicode::is_valid_utf8(name))
        return {};
    return name;
}

NotifyOutcome send_desktop_notification(const NotificationRequest& request,
                                        const std::string& action_label,
                                        std::optional<ClickAction> action,
                                        const NotifySettings& settings)
{
    const int timeout_ms = static_cast<int>(settings.call_timeout.count());
    ThreadContext thread_context;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return NotifyOutcome::failed;
    }
    struct BusRef {
        GDBusConnection* bus;
        ~BusRef() { g_object_unref(bus); }
    } bus_ref{bus};

    const bool with_action = action.has_value() && static_cast<bool>(*action);
    if (!with_action) {
        // A service started by the call itself has no owner before it.
        auto owner = name_owner(bus, timeout_ms);
        const auto id = call_notify(bus, request, action_label, false, owner, timeout_ms);
        if (!id)
            return NotifyOutcome::failed;
        if (!owner)
            owner = name_owner(bus, timeout_ms);
        if (owner)
            end_wait_of_replaced(*owner, *id);
        return NotifyOutcome::shown;
    }

    // Listen before showing, so an answer that comes at once is not missed. A service that is
    // started by the call itself has no owner yet; it is asked for after the call.
    ClickWait wait;
    Subscriptions subscriptions{bus};
    auto owner = name_owner(bus, timeout_ms);
    if (owner) {
        wait.owner = *owner;
        subscriptions.subscribe(wait);
    }
    const auto id = call_notify(bus, request, action_label, true, owner, timeout_ms);
    if (!id)
        return NotifyOutcome::failed;
    if (!owner) {
        owner = name_owner(bus, timeout_ms);
        if (!owner)
            return NotifyOutcome::unwaited;
        wait.owner = *owner;
        subscriptions.subscribe(wait);
    }
    wait.id = *id;
    wait.have_id = true;

    if (waiting_count.fetch_add(1) >= settings.max_waiting) {
        waiting_count.fetch_sub(1);
        end_wait_of_replaced(wait.owner, wait.id);
        return NotifyOutcome::unwaited;
    }
    const WaitingPlace place(wait.owner, wait.id, wait, thread_context.context);
    GSource* limit = g_timeout_source_new(
        static_cast<guint>(std::min<long long>(settings.click_wait_limit.count(), G_MAXUINT)));
    g_source_set_callback(limit, on_wait_limit, &wait, nullptr);
    g_source_attach(limit, thread_context.context);
    while (wait.result == ClickWait::Result::waiting && !wait.replaced)
        g_main_context_iteration(thread_context.context, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    waiting_count.fetch_sub(1);

    if (wait.result != ClickWait::Result::clicked || wait.replaced)
        return NotifyOutcome::dismissed;
    try {
        (*action)();
    } catch (...) {
        // A click action that fails changes nothing else.
    }
    return NotifyOutcome::clicked;
}

void show_notification(NotificationRequest request, std::string action_label,
                       std::optional<ClickAction> action, NotifySettings settings)
{
    try {
        std::thread([request = std::move(request), label = std::move(action_label),
                     action = std::move(action), settings]() mutable {
            try {
                send_desktop_notification(request, label, std::move(action), settings);
            } catch (...) {
                // Every failure to notify is silent.
            }
        }).detach();
    } catch (...) {
        // No thread could be started (the process's limits are reached): this notification is
        // lost, and its click action dropped without running, like any failure to notify.
    }
}

std::size_t notifications_waiting_for_click()
{
    return waiting_count.load();
}

ClickAction open_thread_on_click(ShowMainWindow show_main_window, sync::AppEventSender events,
                                 std::optional<std::string> thread_id)
{
    return [show = std::move(show_main_window), events = std::move(events),
            thread_id = std::move(thread_id)] {
        if (show)
            show();
        if (thread_id)
            sync::broadcast_app_event(events, sync::app_event::OpenThread{*thread_id});
    };
}

ClickAction open_today_on_click(ShowMainWindow show_main_window, sync::AppEventSender events)
{
    return [show = std::move(show_main_window), events = std::move(events)] {
        if (show)
            show();
        sync::broadcast_app_event(events, sync::app_event::OpenToday{});
    };
}

} // namespace wh::app::notify
