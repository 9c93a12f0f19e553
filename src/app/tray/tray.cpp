/*
 * Builds the desktop tray item and keeps its unread line, tooltip, icon dot and window badge in
 * step with the Inbox count. A count goes from the wake-up loop to TrayHost, which numbers it
 * under a mutex and posts a closure to the main thread; that closure drops its work if a newer
 * number exists. Label changes travel the same way with their own numbering. Clicks run the other
 * way, from the item's callbacks through TrayActions. Menu ids tie the parts together: the entry
 * list, the event handler and the text updates must use the same strings.
 */
#include "app/tray/tray.hpp"

#include "app/framework/window.hpp"
#include "platform/runtime.hpp"
#include "store/thread_lists.hpp"
#include "store/unread_counts.hpp"

#include <exception>
#include <gio/gio.h>
#include <limits>

namespace wh::app::tray {

namespace {

constexpr const char* tray_title = "WrenHollow";
constexpr const char* launcher_app_uri = "application://WrenHollow.desktop";

} // namespace

std::vector<TrayMenuEntry> tray_menu_entries(const ShellLabels& labels)
{
    // The "unread" line starts with the no-unread text and keeps it until a count or its words are
    // posted. Its id has no branch in on_tray_menu_event, so an event carrying it does nothing.
    return {
        {"open", labels.open, "", true},
        {"new", labels.newMessage, "Ctrl+N", true},
        {"refresh", labels.getNewMail, "F5", true},
        TrayMenuEntry::separator(),
        {"unread", labels.noUnread, "", false},
        TrayMenuEntry::separator(),
        {"settings", labels.settings, "Ctrl+,", true},
        {"quit", labels.quit, "Ctrl+Q", true},
    };
}

std::expected<std::shared_ptr<StatusNotifierItem>, std::string>
build_tray(const ShellLabels& labels, std::optional<RgbaImage> icon, TrayActions actions)
{
    TrayIconConfig config;
    config.tooltip = tray_title;
    config.image = std::move(icon);
    config.menu = tray_menu_entries(labels);
    // Both callbacks share one action set, which lives as long as either callback does,
    // independent of this function's parameters.
    auto shared_actions = std::make_shared<TrayActions>(std::move(actions));
    config.on_menu = [shared_actions](std::string_view id) {
        on_tray_menu_event(*shared_actions, id);
    };
    config.on_icon = [shared_actions](TrayIconEvent event) {
        on_tray_icon_event(*shared_actions, event);
    };
    return StatusNotifierItem::create(std::move(config));
}

void on_tray_menu_event(const TrayActions& actions, std::string_view id)
{
    // Every action is optional. Calling an empty std::function would throw std::bad_function_call,
    // hence the test before each call.
    const auto show = [&] {
        if (actions.show_main_window)
            actions.show_main_window();
    };
    const auto broadcast = [&](sync::AppEvent event) {
        if (actions.events)
            sync::broadcast_app_event(*actions.events, std::move(event));
    };
    if (id == "open") {
        show();
    } else if (id == "new") {
        // The window is asked for before the event goes out, so listeners hear of the new message
        // after the request to show it.
        show();
        broadcast(sync::app_event::NewMessage{});
    } else if (id == "refresh") {
        if (actions.refresh)
            actions.refresh();
    } else if (id == "settings") {
        show();
        broadcast(sync::app_event::OpenSettings{});
    } else if (id == "quit") {
        if (actions.request_quit)
            actions.request_quit();
    }
}

void on_tray_icon_event(const TrayActions& actions, TrayIconEvent event)
{
    if (event == TrayIconEvent::left_click && actions.show_main_window)
        actions.show_main_window();
}

std::string unread_status_text(std::uint32_t count, const ShellLabels& labels)
{
    if (count == 0)
        return labels.noUnread;
    // The singular form needs both a count of 1 and a non-empty text. With "%lld unread in Inbox"
    // as the general label, 3 gives "3 unread in Inbox", and 1 gives "1 unread in Inbox" when
    // unreadOne is empty.
    const auto& label = count == 1 && !labels.unreadOne.empty() ? labels.unreadOne : labels.unread;
    return services::format_count_label(label, count);
}

TrayHost::TrayHost(MainPost post, WindowBadge badge, std::optional<RgbaImage> icon)
    : post_(std::move(post)), badge_(std::move(badge)), icon_(std::move(icon))
{
}

// Call this before the first count is shown. A count posted while there is no tray reaches only
// the badge, and show_unread_count skips an equal count later, so the new tray would wait for a
// different count or a label change.
void TrayHost::set_tray(std::shared_ptr<StatusNotifierItem> tray)
{
    std::lock_guard lock(tray_mutex_);
    tray_ = std::move(tray);
}

bool TrayHost::has_tray() const
{
    std::lock_guard lock(tray_mutex_);
    return tray_ != nullptr;
}

bool TrayHost::tray_shown() const
{
    // Works on a copy so that the watcher query runs with the mutex already released.
    auto tray = tray_copy();
    return tray && tray->held_by_watcher();
}

// The returned handle keeps the item alive for posted work, even if set_tray replaces it
// meanwhile.
std::shared_ptr<StatusNotifierItem> TrayHost::tray_copy() const
{
    std::lock_guard lock(tray_mutex_);
    return tray_;
}

// The caller must hold count_mutex_, which guards the counter and the stored labels.
TrayHost::Shown TrayHost::next_shown_locked(std::uint32_t count, const ShellLabels& labels)
{
    Shown shown;
    // Numbers start at 1. If a count takes number 7 and a language change then takes 8, the
    // closure for 7 finds 8 in latest_shown_ and returns, in whichever order the two arrive.
    shown.number = ++shown_number_;
    latest_shown_->store(shown.number);
    shown.count = count;
    // Stored labels win over the caller's, which may have been fetched before a language change.
    shown.status = unread_status_text(count, labels_ ? *labels_ : labels);
    if (icon_) {
        // The dot is drawn on a copy. icon_ itself stays plain, so a return to 0 shows the icon
        // without a dot.
        shown.image = icon_;
        if (count > 0)
            draw_badge_dot(*shown.image);
    }
    return shown;
}

void TrayHost::post_shown(Shown shown, std::shared_ptr<StatusNotifierItem> tray)
{
    if (!post_)
        return;
    // The handles are copied under the mutex and used on the main thread without it: the main
    // thread's close handling takes the same mutex, so waiting for it here could deadlock.
    post_([tray = std::move(tray), shown = std::move(shown), latest = latest_shown_,
           has_icon = icon_.has_value(), badge = badge_] {
        // A later change was handed out while this one travelled: it shows instead.
        if (shown.number != latest->load())
            return;
        try {
            if (tray) {
                tray->set_menu_text("unread", shown.status);
                tray->set_tooltip(std::string(tray_title) + "\n" + shown.status);
                if (has_icon)
                    tray->set_image(shown.image);
            }
            // The badge does not depend on the tray, so the count reaches it on desktops where no
            // tray was built.
            if (badge)
                badge(shown.count);
        } catch (const std::exception&) {
            // Each of these is decoration; a failure is ignored.
        }
    });
}

void TrayHost::show_unread_count(std::uint32_t count, const ShellLabels& labels)
{
    Shown shown;
    {
        std::lock_guard lock(count_mutex_);
        // An empty last_count_ differs from every number, so the first count is shown even when it
        // is 0.
        if (last_count_ == count)
            return;
        last_count_ = count;
        shown = next_shown_locked(count, labels);
    }
    post_shown(std::move(shown), tray_copy());
}

void TrayHost::apply_shell_labels(const ShellLabels& labels)
{
    std::optional<Shown> shown;
    std::uint64_t labels_number = 0;
    {
        std::lock_guard lock(count_mutex_);
        labels_ = labels;
        labels_number = ++labels_number_;
        latest_labels_->store(labels_number);
        // Before the first count there is nothing to show again; the stored labels then supply the
        // words when one arrives.
        if (last_count_)
            shown = next_shown_locked(*last_count_, labels);
    }
    auto tray = tray_copy();
    if (tray && post_) {
        post_([tray, labels, labels_number, latest = latest_labels_] {
            if (labels_number != latest->load())
                return;
            // The "unread" text is left out here because it depends on the count; post_shown sets
            // it.
            tray->set_menu_text("open", labels.open);
            tray->set_menu_text("new", labels.newMessage);
            tray->set_menu_text("refresh", labels.getNewMail);
            tray->set_menu_text("settings", labels.settings);
            tray->set_menu_text("quit", labels.quit);
        });
    }
    if (shown)
        post_shown(std::move(*shown), std::move(tray));
}

std::uint32_t inbox_unread_count(const store::MailStorePtr& store)
{
    if (!store)
        return 0;
    const store::ThreadFilter inbox = store::ThreadFilter::fixed(store::ThreadFilterKind::inbox);
    auto counts = store::unread_counts(*store, std::span<const store::ThreadFilter>(&inbox, 1));
    if (!counts)
        return 0;
    const auto found = counts->find(inbox);
    if (found == counts->end() || found->second <= 0)
        return 0;
    // Clamps instead of letting the cast wrap: 5,000,000,000 becomes 4,294,967,295, not
    // 705,032,704.
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(found->second, std::numeric_limits<std::uint32_t>::max()));
}

// `host` and `wake` must not be null; `count` and `labels` may be empty. Parameters are taken by
// value because the coroutine outlives the call that starts it, and references could dangle.
asio::awaitable<void> run_unread_count_task(std::shared_ptr<TrayHost> host,
                                            std::function<std::uint32_t()> count,
                                            std::function<ShellLabels()> labels,
                                            std::shared_ptr<platform::WakeSignal> wake,
                                            std::chrono::milliseconds settle)
{
    for (;;) {
        try {
            const auto n = count ? count() : 0;
            host->show_unread_count(n, labels ? labels() : services::default_shell_labels());
        } catch (const std::exception& error) {
            // An abort must leave the loop, or the task could not be stopped. Other standard
            // exceptions are dropped: the previous count stays and the next wake-up tries again.
            if (platform::is_abort(error))
                throw;
        }
        co_await wake->wait();
        // Counting after the pause lets a burst of changes settle into one count instead of one
        // for each.
        co_await platform::sleep_for(settle);
    }
}

std::expected<bool, std::string> build_tray_when_hosted(TrayHost& host, bool hosted,
                                                        const ShellLabels& labels,
                                                        std::optional<RgbaImage> icon,
                                                        TrayActions actions)
{
    // No tray host is a normal outcome, so it answers false rather than an error.
    if (!hosted)
        return false;
    auto tray = build_tray(labels, std::move(icon), std::move(actions));
    if (!tray)
        return std::unexpected(tray.error());
    // Reached only after a successful build; on an error the host keeps what it had.
    host.set_tray(std::move(*tray));
    return true;
}

asio::awaitable<void> run_unread_count_task_after(std::shared_ptr<platform::WakeSignal> gate,
                                                  std::chrono::milliseconds limit,
                                                  std::shared_ptr<TrayHost> host,
                                                  std::function<std::uint32_t()> count,
                                                  std::function<ShellLabels()> labels,
                                                  std::shared_ptr<platform::WakeSignal> wake,
                                                  std::chrono::milliseconds settle)
{
    // The result is ignored on purpose: an opened gate and an elapsed limit both lead to the first
    // count.
    if (gate)
        (void)co_await gate->wait_for(limit);
    co_await run_unread_count_task(std::move(host), std::move(count), std::move(labels),
                                   std::move(wake), settle);
}

void start_unread_count_task(platform::Runtime& runtime, std::shared_ptr<TrayHost> host,
                             store::MailStorePtr store, std::function<ShellLabels()> labels,
                             std::shared_ptr<platform::WakeSignal> wake,
                             std::shared_ptr<platform::WakeSignal> first_count_gate,
                             std::function<void()> counted)
{
    using namespace std::chrono_literals;
    // The closure owns the store handle and the callback, as the detached task outlives this
    // function. `counted` runs before the number is shown, and also when a failed count came back
    // as 0.
    auto count = [store = std::move(store), counted = std::move(counted)] {
        const auto n = inbox_unread_count(store);
        if (counted)
            counted();
        return n;
    };
    runtime.detach(run_unread_count_task_after(std::move(first_count_gate), 10s, std::move(host),
                                               std::move(count), std::move(labels),
                                               std::move(wake)));
}

void send_launcher_count(std::uint32_t count)
{
    // Returns a reference to the shared session connection, released at the end. Without a session
    // bus the count is silently not sent.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    // The builder lives on the stack and is used up by g_variant_new, so it needs no clearing. A
    // count of 3 sends count 3 with count-visible true; 0 sends count-visible false, which hides
    // the badge.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count",
                          g_variant_new_int64(static_cast<gint64>(count)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    // A signal is queued, never waited for.
    g_dbus_connection_emit_signal(
        bus, nullptr, "/app/wrenhollow/WrenHollow/launcher", "com.canonical.Unity.LauncherEntry",
        "Update", g_variant_new("(sa{sv})", launcher_app_uri, &properties), nullptr);
    g_object_unref(bus);
}

WindowBadge launcher_window_badge(framework::AppHandle app)
{
    // The window is looked up at each call, not once, so the badge follows the window being closed
    // or created later.
    return [app = std::move(app)](std::uint32_t count) {
        if (app.window("main"))
            send_launcher_count(count);
    };
}

} // namespace wh::app::tray
