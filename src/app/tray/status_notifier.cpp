/*
 * Publishes a tray icon and its menu on the session bus as a StatusNotifierItem and hands clicks
 * back to the callbacks in the config. create exports the icon object and the menu before it asks
 * for a bus name, so both can be read once the name is known. Registration needs that name and a
 * watcher, in either order, and is repeated for a watcher that appears later. The tooltip and
 * image setters store the new value before they signal, as the signal carries none and the desktop
 * reads the property back. Bus callbacks hold a bare pointer to Impl, so its destructor withdraws
 * them.
 */
#include "app/tray/status_notifier.hpp"

#include "app/framework/desktop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <map>
#include <unistd.h>

namespace wh::app::tray {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// GDBus takes the methods, properties and types it accepts from this text. A property added here
// with a type other than s needs its own branch in Impl::property, whose fallback is an empty
// string.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Gives the protocol's list of icon sizes, with one entry or none. A missing image, a zero side or
// a buffer of the wrong length gives an empty list, so the sides sent fit the bytes: a 2 by 2 icon
// carries 16.
GVariant* pixmaps(const std::optional<RgbaImage>& image)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (image && image->width > 0 && image->height > 0 &&
        image->pixels.size() == static_cast<std::size_t>(image->width) * image->height * 4) {
        const auto argb = argb_pixels(*image);
        // The bytes are copied into the variant, so argb may go out of scope. The @ in the format
        // below inserts that variant as it is.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                                    sizeof(std::uint8_t));
        g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(image->width),
                              static_cast<gint32>(image->height), bytes);
    }
    return g_variant_builder_end(&builder);
}

GVariant* empty_pixmaps()
{
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Whether the watcher now on the bus took the item. Written on the main thread, read anywhere.
struct Registration {
    std::atomic<bool> held{false};
    // Counts the watcher's comings and goings, so an answer from one that has since left (or
    // been replaced) does not count for the one there now.
    std::atomic<std::uint64_t> watcher{0};
};

// What one registration call carries to its answer. It shares ownership of the record instead of
// pointing to Impl, because the answer can arrive after the item is destroyed.
struct PendingRegistration {
    std::shared_ptr<Registration> registration;
    std::uint64_t watcher = 0;
};

// Runs for failed and cancelled calls too, so the pending record is freed here. Those have no
// reply and leave held untouched.
void on_registered(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingRegistration> pending(static_cast<PendingRegistration*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_clear_error(&error);
    if (!reply)
        return;
    g_variant_unref(reply);
    // If a call was sent at count 1 and the watcher then leaves and returns, the count is 3 and
    // the late answer is dropped.
    if (pending->registration->watcher.load() == pending->watcher)
        pending->registration->held = true;
}

} // namespace

// Its address is the user data of the bus and menu callbacks, so the object must not be copied or
// moved; moving the unique_ptr that owns it leaves the address alone.
struct StatusNotifierItem::Impl {
    TrayIconConfig config;
    // The tooltip and image now shown. The setters change these, while config keeps the starting
    // values.
    std::string tooltip;
    std::optional<RgbaImage> image;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    // Zero in these ids means not set up, which lets the destructor clean up after a create that
    // stopped halfway.
    guint object_id = 0;
    guint name_id = 0;
    guint watch_id = 0;
    std::string name;
    bool name_owned = false;
    bool watcher_present = false;
    std::shared_ptr<Registration> registration = std::make_shared<Registration>();
    GCancellable* cancellable = g_cancellable_new();
    DbusmenuServer* server = nullptr;
    DbusmenuMenuitem* root = nullptr;
    // Borrowed pointers, kept alive by root; separators are not listed. The transparent comparison
    // allows lookup by string_view.
    std::map<std::string, DbusmenuMenuitem*, std::less<>> items;

    ~Impl()
    {
        // A registration still on its way finds its own copy of the record.
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (watch_id)
            g_bus_unwatch_name(watch_id);
        if (name_id)
            g_bus_unown_name(name_id);
        if (object_id)
            g_dbus_connection_unregister_object(bus, object_id);
        if (node)
            g_dbus_node_info_unref(node);
        // The handlers carry this, and a menu item may outlive root if something else holds it.
        // This has to come before root is released, as the map only borrows its items.
        for (auto& [id, item] : items)
            g_signal_handlers_disconnect_by_data(item, this);
        if (server)
            g_object_unref(server);
        if (root)
            g_object_unref(root);
        // Released last, because the steps above that withdraw the names and the object still need
        // the connection.
        if (bus)
            g_object_unref(bus);
    }

    void emit(const char* signal, GVariant* parameters = nullptr)
    {
        g_dbus_connection_emit_signal(bus, nullptr, item_path, item_interface, signal, parameters,
                                      nullptr);
    }

    // Called when the name is acquired and when a watcher appears. Whichever comes first finds the
    // other flag unset and returns; the second sends the call.
    void register_with_watcher()
    {
        if (!name_owned || !watcher_present)
            return;
        // Asynchronous: the main thread never waits for the watcher.
        auto* pending = new PendingRegistration{registration, registration->watcher.load()};
        // Only the bus name is sent; the watcher looks for the item at the protocol's usual path,
        // which item_path must therefore match. The call gives up after 5000 ms.
        g_dbus_connection_call(bus, watcher_name, "/StatusNotifierWatcher", watcher_name,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable,
                               on_registered, pending);
    }

    // The watcher came, went or changed hands: nothing holds the item until it answers anew.
    void watcher_changed(bool present)
    {
        // Raised on leaving as well as on arrival, so an answer that comes in while no watcher is
        // there is refused too.
        ++registration->watcher;
        registration->held = false;
        watcher_present = present;
    }

    // Returns a new floating value that GDBus takes over. Its type must match the one declared in
    // item_xml.
    GVariant* property(std::string_view property_name)
    {
        if (property_name == "Category")
            return g_variant_new_string("Communications");
        if (property_name == "Id")
            return g_variant_new_string(config.id.c_str());
        if (property_name == "Title")
            return g_variant_new_string(config.title.c_str());
        if (property_name == "Status")
            return g_variant_new_string("Active");
        if (property_name == "WindowId")
            return g_variant_new_int32(0);
        if (property_name == "IconPixmap")
            return pixmaps(image);
        if (property_name == "OverlayIconPixmap" || property_name == "AttentionIconPixmap")
            return empty_pixmaps();
        // The four parts are icon name, icon pixmaps, title and text; the tooltip goes in as the
        // title.
        if (property_name == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip.c_str(), "");
        if (property_name == "ItemIsMenu")
            return g_variant_new_boolean(FALSE);
        if (property_name == "Menu")
            return g_variant_new_object_path(menu_path);
        // IconThemePath, IconName and the other names: none.
        return g_variant_new_string("");
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        const std::string_view name = method;
        // Answer first: the handler may show a window and must not keep the desktop waiting.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // GDBus passes on only methods declared in item_xml, so what the three tests below leave
        // over is Scroll. Its delta and orientation are not handed on.
        TrayIconEvent event = TrayIconEvent::scroll;
        if (name == "Activate")
            event = TrayIconEvent::left_click;
        else if (name == "SecondaryActivate")
            event = TrayIconEvent::middle_click;
        else if (name == "ContextMenu")
            event = TrayIconEvent::menu_request;
        if (self->config.on_icon)
            self->config.on_icon(event);
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property_name, GError**, gpointer data)
    {
        return static_cast<Impl*>(data)->property(property_name);
    }

    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        self->name_owned = true;
        self->register_with_watcher();
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        self->watcher_changed(true);
        self->register_with_watcher();
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data)
    {
        static_cast<Impl*>(data)->watcher_changed(false);
    }

    // One handler serves the whole menu, so the id is read from the item, where create stored it.
    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "wh-id"));
        if (id && self->config.on_menu)
            self->config.on_menu(id);
    }
};

// Splits an accelerator into dbusmenu's key names: Ctrl+Shift+N gives Control, Shift and N.
// Matching is case-sensitive, and a part not listed here passes unchanged. Empty input gives an
// empty list.
std::vector<std::string> shortcut_keys(std::string_view accelerator)
{
    std::vector<std::string> keys;
    std::size_t from = 0;
    while (from < accelerator.size()) {
        // A "+" right after a separator (or at the start) is the key itself.
        auto plus = accelerator.find('+', from + 1);
        if (plus == std::string_view::npos)
            plus = accelerator.size();
        // For Ctrl++ the first separator found is at 4, giving Ctrl. The next search starts at 6,
        // past the end, so the key is the + at 5.
        std::string key(accelerator.substr(from, plus - from));
        from = plus + 1;
        if (key == "Ctrl" || key == "Control")
            key = DBUSMENU_MENUITEM_SHORTCUT_CONTROL;
        else if (key == "Alt")
            key = DBUSMENU_MENUITEM_SHORTCUT_ALT;
        else if (key == "Shift")
            key = DBUSMENU_MENUITEM_SHORTCUT_SHIFT;
        else if (key == "Super" || key == "Meta")
            key = DBUSMENU_MENUITEM_SHORTCUT_SUPER;
        else if (key == ",")
            key = "comma";
        else if (key == ".")
            key = "period";
        else if (key == "+")
            key = "plus";
        keys.push_back(std::move(key));
    }
    return keys;
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusNotifierItem::~StatusNotifierItem() = default;

// Returns the item or a message saying what failed. On an early return the unique_ptr runs ~Impl,
// which undoes the steps taken so far.
std::expected<std::shared_ptr<StatusNotifierItem>, std::string>
StatusNotifierItem::create(TrayIconConfig config)
{
    auto impl = std::make_unique<Impl>();
    impl->tooltip = config.tooltip;
    impl->image = config.image;
    impl->config = std::move(config);

    GError* error = nullptr;
    // This is the process's shared connection, so ~Impl drops its reference but does not close it.
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!impl->bus) {
        std::string message = "The tray icon couldn't reach the session bus: ";
        message += error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(message + ".");
    }
    impl->node = g_dbus_node_info_new_for_xml(item_xml, &error);
    if (!impl->node) {
        g_clear_error(&error);
        return std::unexpected(std::string("The tray icon's interface couldn't be described."));
    }
    static const GDBusInterfaceVTable vtable = {
        Impl::on_method, Impl::on_get_property, nullptr, {nullptr}};
    // The fields that property reads are filled before this point, as GDBus may ask for them from
    // now on. The path is fixed, so while one item is exported on this connection a second
    // registration fails and create returns the error.
    impl->object_id = g_dbus_connection_register_object(
        impl->bus, item_path, impl->node->interfaces[0], &vtable, impl.get(), nullptr, &error);
    if (impl->object_id == 0) {
        std::string message = "The tray icon couldn't be published: ";
        message += error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(message + ".");
    }

    impl->root = dbusmenu_menuitem_new();
    for (const auto& entry : impl->config.menu) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (!item)
            return std::unexpected(std::string("A tray menu item couldn't be made."));
        // An empty id marks a separator, which gets no label, handler or place in the map.
        if (entry.id.empty()) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                           DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                entry.enabled);
            if (!entry.accelerator.empty()) {
                // dbusmenu wants a list of shortcuts, each a list of keys. There is one here, so
                // Ctrl+N is sent as [[Control, N]].
                GVariantBuilder keys;
                g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
                for (const auto& key : shortcut_keys(entry.accelerator))
                    g_variant_builder_add(&keys, "s", key.c_str());
                GVariantBuilder shortcut;
                g_variant_builder_init(&shortcut, G_VARIANT_TYPE("aas"));
                g_variant_builder_add_value(&shortcut, g_variant_builder_end(&keys));
                dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                                       g_variant_builder_end(&shortcut));
            }
            g_object_set_data_full(G_OBJECT(item), "wh-id", g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(Impl::on_item_activated), impl.get());
            impl->items.emplace(entry.id, item);
        }
        dbusmenu_menuitem_child_append(impl->root, item);
        g_object_unref(item); // the root holds it
    }
    impl->server = dbusmenu_server_new(menu_path);
    if (!impl->server)
        return std::unexpected(std::string("The tray menu couldn't be published."));
    dbusmenu_server_set_root(impl->server, impl->root);

    // Keeps names distinct within the process: process 4242 takes a name ending in 4242-1, then
    // one ending in 4242-2.
    static int counter = 0;
    impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                 std::to_string(++counter);
    // The answers to this request and to the watch below come through the main loop, so
    // held_by_watcher is still false when create returns.
    impl->name_id =
        g_bus_own_name_on_connection(impl->bus, impl->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     Impl::on_name_acquired, nullptr, impl.get(), nullptr);
    impl->watch_id = g_bus_watch_name_on_connection(
        impl->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, Impl::on_watcher_appeared,
        Impl::on_watcher_vanished, impl.get(), nullptr);
    return std::shared_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

// An unknown id is ignored. The menu server announces the changed label itself, so no signal is
// emitted here.
void StatusNotifierItem::set_menu_text(std::string_view id, const std::string& text)
{
    auto found = impl_->items.find(id);
    if (found != impl_->items.end())
        dbusmenu_menuitem_property_set(found->second, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
}

void StatusNotifierItem::set_tooltip(const std::string& text)
{
    if (impl_->tooltip == text)
        return;
    impl_->tooltip = text;
    impl_->emit("NewToolTip");
}

// Unlike the tooltip, an image is announced even when it equals the last one. Passing none makes
// IconPixmap an empty list.
void StatusNotifierItem::set_image(std::optional<RgbaImage> image)
{
    impl_->image = std::move(image);
    impl_->emit("NewIcon");
}

// Becomes true only once the watcher has accepted the item, and false again when that watcher
// leaves or is replaced.
bool StatusNotifierItem::held_by_watcher() const
{
    return impl_->registration->held.load();
}

const std::string& StatusNotifierItem::bus_name() const
{
    return impl_->name;
}

GDBusConnection* open_own_session_connection()
{
    return framework::open_session_connection(std::chrono::seconds(2));
}

// Blocks the caller, for up to timeout_ms on the question itself. False also covers a missing bus
// or watcher, an error and a timeout, so it does not prove that there is no host.
bool tray_host_registered(int timeout_ms)
{
    // A connection of its own, dropped after the one question.
    GDBusConnection* bus = open_own_session_connection();
    if (!bus)
        return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, watcher_name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    bool registered = false;
    if (reply) {
        GVariant* value = nullptr;
        // The reply type asked for guarantees a variant but not what it holds, hence the boolean
        // test. The value comes with a reference of its own, released below.
        g_variant_get(reply, "(v)", &value);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            registered = g_variant_get_boolean(value);
        if (value)
            g_variant_unref(value);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    // Closing is right only for a private connection; closing the shared one would cut off the
    // tray item.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return registered;
}

} // namespace wh::app::tray
