/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem, with its menu exported through
 * a dbusmenu server and mirrored in a GTK popup menu. GtkTray::create builds everything in a fixed
 * order: session bus, icon pixmap, both menus, a wait until the menu is exported, the item object,
 * a well-known bus name, registration with the watcher, and finally a watch on the watcher's name.
 * All of this lives in one Impl, which is the user data for the D-Bus vtable and for every signal
 * handler. Host calls reach on_method and on_property, and menu choices from either menu go
 * through menu_chosen to the caller's handlers. The Impl destructor releases whatever create
 * managed to acquire.
 */
#include "app/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/gtk_shell.hpp"

namespace tovik_app_lib {

namespace {

// The object path where the item interface is registered; only the bus name is sent to the
// watcher.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Shared by the dbusmenu server and the item's Menu property, so a host that reads Menu finds the
// exported menu at the same path.
constexpr const char* kMenuPath = "/MenuBar";
// Used as the bus name, as the interface name of the register calls, and as the name watched for
// tray restarts.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Limit for every bus call here, and also the overall wait in wait_until_served.
constexpr int kCallTimeoutMs = 3000;

// Order here is the order in both menus. An entry with an empty id becomes a separator. The other
// ids are what on_menu receives. Pointers into this array are stored on menu items, which works
// because the array has static storage.
constexpr std::array<TrayMenuEntry, 7> kMenu = {{
    {"open", "Open Tovik"},
    {"settings", "Settings"},
    {"activity", "Activity"},
    {"", ""},
    {"tend_all", "Tend now"},
    {"", ""},
    {"quit", "Quit Tovik"},
}};

// Only its first interface is registered. The string properties that on_property does not name
// (the icon, overlay, attention and movie names, and the theme path) all read as the empty string,
// which matches their declared type s.
constexpr const char* kItemInterface = R"xml(<node>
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

// The side of the square a host's Activate position is taken to be the
// centre of: hosts report a point, the panel is placed below the icon.
constexpr int kIconSide = 24;

// Used for every pixmap property that has no image; the floating result is taken over by whoever
// consumes it.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The icon as the item's pixmap: ARGB32 in network byte order.
GVariant* pixmap_of(std::span<const unsigned char> png) {
  // A PNG that fails to decode yields nullptr, and create then leaves pixmap null, so IconPixmap
  // reads as an empty array.
  GdkPixbuf* pixbuf = pixbuf_from_png(png);
  if (pixbuf == nullptr) return nullptr;
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guchar> argb;
  argb.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows are addressed by rowstride, because rows may be padded, and pixels by the channel
      // count (3 or 4). An RGBA pixel (10, 20, 30, 200) is written as 200, 10, 20, 30. Without
      // alpha, the alpha byte is 255.
      const guchar* p = pixels + y * stride + x * channels;
      argb.push_back(alpha ? p[3] : 255);
      argb.push_back(p[0]);
      argb.push_back(p[1]);
      argb.push_back(p[2]);
    }
  }
  g_object_unref(pixbuf);
  GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  // The @ay form takes in the floating byte array. The outer array is floating too, and create
  // sinks it.
  GVariant* entry = g_variant_new("(ii@ay)", width, height, data);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
}

// Asks our own connection, over the bus as a host would, whether it serves
// INTERFACE at PATH; runs the main loop meanwhile.
bool serves(GDBusConnection* bus, const char* path, const char* interface) {
  // Kept on the stack: the loop below returns only after the callback has set done, so the
  // callback never writes into a dead frame.
  struct Outcome {
    bool done = false;
    std::string xml;
  } outcome;
  // Introspects our own unique name, so the reply lists what this connection exports at PATH.
  g_dbus_connection_call(
      bus, g_dbus_connection_get_unique_name(bus), path, "org.freedesktop.DBus.Introspectable",
      "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        // A failed or timed-out call drops its error and leaves xml empty, so serves reports
        // false.
        if (GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
          const gchar* xml = nullptr;
          g_variant_get(reply, "(&s)", &xml);
          out->xml = xml;
          g_variant_unref(reply);
        }
        out->done = true;
      },
      &outcome);
  // The call has a timeout of its own, so this ends.
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  // A plain substring search. For com.canonical.dbusmenu it looks for <interface
  // name="com.canonical.dbusmenu" in the XML.
  return outcome.xml.find("<interface name=\"" + std::string(interface) + "\"") !=
         std::string::npos;
}

// Runs the main loop until our connection serves INTERFACE at PATH, for at
// most the bus call timeout; whether it does.
bool wait_until_served(GDBusConnection* bus, const char* path, const char* interface) {
  // Monotonic time is in microseconds: 3000 ms times 1000 is 3,000,000 µs.
  const gint64 deadline = g_get_monotonic_time() + gint64{kCallTimeoutMs} * 1000;
  // Wakes the loop now and then so a quiet loop still checks again.
  const guint tick = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                   nullptr);
  // Each check is itself a bus call that may block up to kCallTimeoutMs, so the total wait can run
  // past the deadline.
  bool served = serves(bus, path, interface);
  while (!served && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    served = serves(bus, path, interface);
  }
  g_source_remove(tick);
  return served;
}

}  // namespace

std::span<const TrayMenuEntry> tray_menu() { return kMenu; }

std::string_view no_tray_message() {
  return "Tovik lives in the desktop's tray, and this desktop has no tray: no "
         "StatusNotifierWatcher answers on the session bus. On GNOME, install and enable the "
         "\"AppIndicator and KStatusNotifierItem Support\" extension; KDE, Xfce, Cinnamon and "
         "most other desktops have a tray built in.";
}

// Zero or null fields mean "not acquired", and the destructor checks each one, so create can drop
// a half-built Impl at any failing step.
struct GtkTray::Impl {
  TrayHandlers handlers;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint watch_id = 0;
  // False until the first name-appeared callback. That first one stands for the watcher already
  // registered with synchronously in create, so it does not register again.
  bool watcher_seen = false;
  // Owned reference, sunk in create; IconPixmap reads hand out extra references to it.
  GVariant* pixmap = nullptr;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  GtkWidget* popup = nullptr;
  // The requested well-known name; empty until requested, and cleared if the request fails, so the
  // destructor releases only a name it asked for.
  std::string name;

  // The name watch and the object are removed first, so no bus callback reaches a partly destroyed
  // Impl.
  ~Impl() {
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    if (popup != nullptr) gtk_widget_destroy(popup);
    if (server != nullptr) g_object_unref(server);
    if (root != nullptr) g_object_unref(root);
    if (pixmap != nullptr) g_variant_unref(pixmap);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) {
      if (!name.empty()) {
        // Sent without a reply handler or wait, so destruction does not block on the bus.
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      }
      g_object_unref(bus);
    }
  }

  void menu_chosen(std::string_view id) {
    if (handlers.on_menu) handlers.on_menu(id);
  }

  // Pins the popup to a 1×1 rectangle at the host's point on the root window; with no popup or no
  // default screen, nothing is shown.
  void show_popup(int x, int y) {
    GdkScreen* screen = gdk_screen_get_default();
    if (popup == nullptr || screen == nullptr) return;
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), gdk_screen_get_root_window(screen), &at,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  // What a host's call on the item means as an icon event: Activate is a
  // left click, SecondaryActivate a middle one, ContextMenu a right one.
  // Each tells where the icon is, so the panel is placed against it.
  static std::optional<TrayIconEvent::Button> button_of(std::string_view method) {
    if (method == "Activate") return TrayIconEvent::Button::Left;
    if (method == "SecondaryActivate") return TrayIconEvent::Button::Middle;
    if (method == "ContextMenu") return TrayIconEvent::Button::Right;
    return std::nullopt;
  }

  // The reply is sent before the handlers run, so the host is not kept waiting on them.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name(method);
    const auto button = button_of(name);
    // Scroll does nothing.
    if (!button) return g_dbus_method_invocation_return_value(invocation, nullptr);
    gint x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Click;
    event.button = *button;
    event.state = TrayIconEvent::ButtonState::Up;
    // (0, 0) is what hosts send when they do not know where the icon is.
    if (x != 0 || y != 0) event.rect = IconRect{x - kIconSide / 2, y - kIconSide / 2, kIconSide, kIconSide};
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->handlers.on_icon) self->handlers.on_icon(event);
    // Only ContextMenu opens the popup, and it opens at the raw point, not at the centred
    // rectangle.
    if (*button == TrayIconEvent::Button::Right) self->show_popup(x, y);
  }

  // Every return is a new value, floating or freshly referenced, handed to GDBus. Properties not
  // matched here fall back to the empty string.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("tovik");
    if (name == "Title") return g_variant_new_string("Tovik");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return self->pixmap != nullptr ? g_variant_ref(self->pixmap) : empty_pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    // The tooltip fields follow (sa(iiay)ss): no icon name, no pixmaps, title "Tovik", empty text.
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "Tovik", "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");
  }

  // Fire-and-forget with no callback, so a failure goes unnoticed; it is used only when the
  // watcher reappears.
  void register_with_watcher_async() {
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr,
                           nullptr);
  }
};

// bus_name_ is read from impl_ in the initializer list, so impl_ has to be initialised before it.
GtkTray::GtkTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), bus_name_(impl_->name) {}
GtkTray::~GtkTray() = default;

// Each early return destroys impl, releasing only what was acquired up to that step.
std::expected<std::unique_ptr<GtkTray>, std::string> GtkTray::create(
    std::span<const unsigned char> icon_png, TrayHandlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  GError* error = nullptr;
  // A session bus that cannot be reached is reported with the no-tray message plus GLib's error
  // text.
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl->bus == nullptr) {
    std::string text = std::string(no_tray_message()) + " (" + error->message + ")";
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  impl->pixmap = pixmap_of(icon_png);
  // Sinking turns the floating pixmap into the reference Impl owns.
  if (impl->pixmap != nullptr) g_variant_ref_sink(impl->pixmap);

  // The menu, exported first so the host finds it when the item appears.
  impl->root = dbusmenu_menuitem_new();
  impl->popup = gtk_menu_new();
  // The popup has no parent, so Impl takes ownership of it by sinking its floating reference.
  g_object_ref_sink(impl->popup);
  for (const TrayMenuEntry& entry : kMenu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    GtkWidget* popup_item = nullptr;
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
      popup_item = gtk_separator_menu_item_new();
    } else {
      const std::string label(entry.label);
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
      popup_item = gtk_menu_item_new_with_label(label.c_str());
      // Points into kMenu, so it stays valid for the program's lifetime. The const_cast is only to
      // fit the gpointer slot, and both handlers read it back as const.
      const auto* chosen = &entry;
      g_object_set_data(G_OBJECT(item), "tovik-entry", const_cast<TrayMenuEntry*>(chosen));
      g_object_set_data(G_OBJECT(popup_item), "tovik-entry", const_cast<TrayMenuEntry*>(chosen));
      // Both menus' handlers get impl.get() and go through menu_chosen. The raw pointer stays
      // valid after the unique_ptr is moved into GtkTray, because the Impl itself does not move.
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* chosen_item, guint, gpointer data) {
                         auto* entry = static_cast<const TrayMenuEntry*>(
                             g_object_get_data(G_OBJECT(chosen_item), "tovik-entry"));
                         static_cast<Impl*>(data)->menu_chosen(entry->id);
                       }),
                       impl.get());
      g_signal_connect(popup_item, "activate",
                       G_CALLBACK(+[](GtkMenuItem* chosen_item, gpointer data) {
                         auto* entry = static_cast<const TrayMenuEntry*>(
                             g_object_get_data(G_OBJECT(chosen_item), "tovik-entry"));
                         static_cast<Impl*>(data)->menu_chosen(entry->id);
                       }),
                       impl.get());
    }
    dbusmenu_menuitem_child_append(impl->root, item);
    g_object_unref(item);
    // The menu shell takes the new item's floating reference.
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->popup), popup_item);
  }
  gtk_widget_show_all(impl->popup);
  impl->server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(impl->server, impl->root);
  // The server exports itself once its own bus lookup (a worker thread)
  // comes back through the main loop: wait for that, so a host that reads
  // the menu as soon as the item registers finds it.
  if (!wait_until_served(impl->bus, kMenuPath, "com.canonical.dbusmenu")) {
    return std::unexpected(std::string("could not export the tray menu on the session bus"));
  }

  impl->node = g_dbus_node_info_new_for_xml(kItemInterface, nullptr);
  // Static, so it outlives the registration. No set_property handler is given because every
  // declared property is read-only.
  static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_property, nullptr, {}};
  impl->object_id = g_dbus_connection_register_object(
      impl->bus, kItemPath, impl->node->interfaces[0], &vtable, impl.get(), nullptr, &error);
  if (impl->object_id == 0) {
    std::string text = "could not export the tray icon: " + std::string(error->message);
    g_error_free(error);
    return std::unexpected(std::move(text));
  }

  // For pid 4321 the name is org.kde.StatusNotifierItem-4321-1.
  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  GVariant* owned = g_dbus_connection_call_sync(
      impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", impl->name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (owned == nullptr) {
    std::string text = "could not name the tray icon on the session bus: " +
                       std::string(error->message);
    g_error_free(error);
    // The name was not obtained, so clearing it stops the destructor from releasing it.
    impl->name.clear();
    return std::unexpected(std::move(text));
  }
  g_variant_unref(owned);

  // NO_AUTO_START makes a missing watcher fail here, instead of being started, and that failure is
  // reported with the no-tray message.
  GVariant* registered = g_dbus_connection_call_sync(
      impl->bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
      "RegisterStatusNotifierItem", g_variant_new("(s)", impl->name.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (registered == nullptr) {
    std::string text = std::string(no_tray_message()) + " (" + error->message + ")";
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  g_variant_unref(registered);

  // A tray host that restarts (the desktop's panel reloaded) gets the item again.
  impl->watch_id = g_bus_watch_name_on_connection(
      impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->watcher_seen) self->register_with_watcher_async();
        self->watcher_seen = true;
      },
      nullptr, impl.get(), nullptr);
  return std::unique_ptr<GtkTray>(new GtkTray(std::move(impl)));
}

}  // namespace tovik_app_lib
