// The tray icon on a private session bus (tests/desktop/run.sh), with a
// StatusNotifierWatcher of the test's own on a connection and thread of its
// own, as a desktop's tray host would be.
#include "app/gtk_tray.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/embedded_assets.hpp"
#include "app/gtk_test_support.hpp"

namespace tovik_app_lib {
namespace {

using gtk_test::spin_until;

// Tests the tray on a private session bus, where a Watcher thread stands in for the desktop's
// StatusNotifierWatcher on its own connection and main context. Each test calls the item's D-Bus
// methods from outside and spins the main loop until the replies come back. One test builds the
// tray with no watcher and expects the failure message. The WithAHost fixture starts the watcher
// before building the tray, then checks the item's properties, the exported dbusmenu layout, each
// click, and the GTK menu that ContextMenu pops up, all recorded through Heard.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

class Watcher {
 public:
  // Blocks until serve has asked for the watcher name, so a tray created right after this returns
  // finds a host; owned_ is set whether or not RequestName succeeded.
  Watcher() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return owned_; });
  }
  ~Watcher() {
    // loop_ is assigned before owned_ is signalled, so it is never null here; quitting from this
    // thread makes g_main_loop_run in serve return, and serve then frees everything before the
    // join.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::string> registered() {
    // A copy taken under the lock, because the watcher thread appends to registered_ from its
    // method handler.
    std::lock_guard lock(mutex_);
    return registered_;
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    // A context of its own, pushed as the thread default, makes this thread's loop dispatch the
    // connection, so the watcher answers even while the main thread is blocked inside
    // GtkTray::create.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A separate connection rather than the shared g_bus_get one, so the name it owns and its
    // dispatching belong to this thread alone.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Only method_call is filled in; data is the Watcher passed to
    // g_dbus_connection_register_object, and the one interface has one method, so no name check is
    // made.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          const gchar* service = nullptr;
          // "&s" borrows the string from parameters, so it is copied into registered_ before the
          // invocation is answered.
          g_variant_get(parameters, "(&s)", &service);
          {
            std::lock_guard lock(self->mutex_);
            self->registered_.emplace_back(service);
          }
          // A null value answers with no out arguments, as RegisterStatusNotifierItem declares.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // The interface info points into node, which is therefore kept until the loop ends.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    // The reply is only released and errors are dropped; the constructor is released either way.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      owned_ = true;
    }
    ready_.notify_all();
    // Serves until the destructor quits the loop; the teardown that follows undoes the setup in
    // reverse.
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false;
  std::vector<std::string> registered_;
};

// A call to the item from outside, answered while the main loop runs.
GVariant* call(const std::string& name, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
  // The call is asynchronous and spin_until runs the main loop, because the tray's objects answer
  // on the main thread's context and a synchronous call would block the loop that must reply. The
  // result is null on error or timeout, and the caller owns it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
  } outcome;
  g_dbus_connection_call(
      bus, name.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        out->done = true;
      },
      &outcome);
  // EXPECT rather than ASSERT, so a timeout fails the test but still returns a null reply.
  EXPECT_TRUE(spin_until([&] { return outcome.done; }));
  g_object_unref(bus);
  return outcome.reply;
}

struct Heard {
  std::vector<TrayIconEvent> icon;
  std::vector<std::string> menu;
};

// Both handlers hold heard by reference, so heard must outlive the tray.
TrayHandlers recording(Heard& heard) {
  return TrayHandlers{
      .on_icon = [&heard](const TrayIconEvent& event) { heard.icon.push_back(event); },
      .on_menu = [&heard](std::string_view item) { heard.menu.emplace_back(item); },
  };
}

// No Watcher exists in this test, so registration must fail with the message that tells the user
// how to get a tray host.
TEST(GtkTray, WithoutATrayHostBuildingFailsWithTheMessageThatSaysHowToGetOne) {
  Heard heard;
  const auto tray = GtkTray::create(tray_icon_png(), recording(heard));
  ASSERT_FALSE(tray.has_value());
  EXPECT_TRUE(tray.error().starts_with(no_tray_message())) << tray.error();
  EXPECT_NE(tray.error().find("AppIndicator and KStatusNotifierItem"), std::string::npos);
}

class WithAHost : public testing::Test {
 protected:
  void SetUp() override {
    auto built = GtkTray::create(tray_icon_png(), recording(heard_));
    ASSERT_TRUE(built.has_value()) << built.error();
    tray_ = std::move(*built);
  }
  // Returns the value printed in GVariant text form, so strings come back quoted (for example
  // 'tovik'), or "(failed)" when the call fails.
  std::string property(const char* name) {
    GVariant* reply = call(tray_->bus_name(), "/StatusNotifierItem",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return "(failed)";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    gchar* text = g_variant_print(value, FALSE);
    std::string printed = text;
    g_free(text);
    g_variant_unref(value);
    g_variant_unref(reply);
    return printed;
  }

  // Members are built in order, so the watcher exists before SetUp. They are destroyed in reverse,
  // so tray_ goes before the heard_ its handlers write to.
  Watcher watcher_;
  Heard heard_;
  std::unique_ptr<GtkTray> tray_;
};

TEST_F(WithAHost, TheItemRegistersWithTheHostAndDescribesItself) {
  EXPECT_EQ(watcher_.registered(), std::vector<std::string>{tray_->bus_name()});
  EXPECT_EQ(property("Id"), "'tovik'");
  EXPECT_EQ(property("Title"), "'Tovik'");
  EXPECT_EQ(property("Menu"), "'/MenuBar'");
  EXPECT_EQ(property("ItemIsMenu"), "false");
  EXPECT_TRUE(property("ToolTip").find("'Tovik'") != std::string::npos);
  // IconPixmap is an array of (width, height, bytes); the first pixmap must be 44 by 44.
  EXPECT_TRUE(property("IconPixmap").starts_with("[(44, 44, ")) << property("IconPixmap");
}

TEST_F(WithAHost, TheExportedMenuHasTheSevenEntriesInOrderAndReportsAChoice) {
  // Parent 0 is the root, depth -1 asks for every level, and the empty list asks for all
  // properties. The reply is (revision, (id, properties, children)).
  GVariant* layout = call(tray_->bus_name(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  // Child 1 is the root layout; its child 2 is the array of variants that holds the entries.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int, std::string>> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    std::string shown;
    if (g_variant_lookup(properties, "label", "&s", &text)) shown = text;
    // A separator carries a "type" property, which replaces any label as "<separator>".
    if (g_variant_lookup(properties, "type", "&s", &text)) shown = std::string("<") + text + ">";
    entries.emplace_back(id, shown);
  }
  std::vector<std::string> shown;
  for (const auto& [id, text] : entries) shown.push_back(text);
  EXPECT_EQ(shown, (std::vector<std::string>{"Open Tovik", "Settings", "Activity", "<separator>",
                                             "Tend now", "<separator>", "Quit Tovik"}));
  ASSERT_EQ(entries.size(), 7u);
  // The seventh entry is clicked by its own dbusmenu id, taken from the layout rather than
  // assumed, and "quit" must be reported.
  GVariant* clicked =
      call(tray_->bus_name(), "/MenuBar", "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", entries[6].first, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(clicked, nullptr);
  ASSERT_TRUE(spin_until([&] { return !heard_.menu.empty(); }));
  EXPECT_EQ(heard_.menu, std::vector<std::string>{"quit"});
}

TEST_F(WithAHost, EachClickOfTheHostIsAnIconEventThatTellsWhereTheIconIs) {
  struct Case {
    const char* method;
    int x, y;
    TrayIconEvent::Button button;
    std::optional<IconRect> rect;
  };
  // Each rectangle is 24 by 24 around the given point, for example (700, 12) gives x 700 - 12 =
  // 688 and y 12 - 12 = 0.
  const Case cases[] = {
      {"Activate", 700, 12, TrayIconEvent::Button::Left, IconRect{688, 0, 24, 24}},
      // A host that does not know the position says (0, 0): no rectangle.
      {"Activate", 0, 0, TrayIconEvent::Button::Left, std::nullopt},
      {"SecondaryActivate", 500, 20, TrayIconEvent::Button::Middle, IconRect{488, 8, 24, 24}},
      // The right click that opens the menu places "Open Tovik"'s panel too.
      {"ContextMenu", 300, 20, TrayIconEvent::Button::Right, IconRect{288, 8, 24, 24}},
  };
  for (const Case& c : cases) {
    heard_.icon.clear();
    ASSERT_NE(call(tray_->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                   c.method, g_variant_new("(ii)", c.x, c.y)),
              nullptr)
        << c.method;
    // No spinning here, so the handler must have run by the time the reply arrives.
    ASSERT_EQ(heard_.icon.size(), 1u) << c.method;
    const TrayIconEvent& click = heard_.icon[0];
    EXPECT_EQ(click.kind, TrayIconEvent::Kind::Click) << c.method;
    EXPECT_EQ(click.button, c.button) << c.method;
    EXPECT_EQ(click.state, TrayIconEvent::ButtonState::Up) << c.method;
    EXPECT_EQ(click.rect, c.rect) << c.method;
  }
  // Scroll must report nothing: the count stays at the one event from the last case and no menu
  // item is heard.
  ASSERT_NE(call(tray_->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
                 g_variant_new("(is)", 1, "vertical")),
            nullptr);
  EXPECT_EQ(heard_.icon.size(), 1u);
  EXPECT_TRUE(heard_.menu.empty());
}

TEST_F(WithAHost, ContextMenuPopsUpTheSameMenu) {
  ASSERT_NE(call(tray_->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                 "ContextMenu", g_variant_new("(ii)", 300, 20)),
            nullptr);
  GtkWidget* menu = nullptr;
  // The popped-up GtkMenu sits inside a toplevel window, so every toplevel's child is checked
  // until a visible menu appears.
  ASSERT_TRUE(spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* at = toplevels; at != nullptr; at = at->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
      if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) menu = child;
    }
    g_list_free(toplevels);
    return menu != nullptr;
  }));
  std::vector<std::string> labels;
  GtkWidget* settings = nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* at = items; at != nullptr; at = at->next) {
    const char* label = GTK_IS_SEPARATOR_MENU_ITEM(at->data)
                            ? "<separator>"
                            : gtk_menu_item_get_label(GTK_MENU_ITEM(at->data));
    labels.emplace_back(label);
    if (labels.back() == "Settings") settings = GTK_WIDGET(at->data);
  }
  g_list_free(items);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Tovik", "Settings", "Activity", "<separator>",
                                              "Tend now", "<separator>", "Quit Tovik"}));
  ASSERT_NE(settings, nullptr);
  // Activating the item directly must report "settings" at once; deactivating then closes the
  // popup so no menu stays open after the test.
  gtk_menu_item_activate(GTK_MENU_ITEM(settings));
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  EXPECT_EQ(heard_.menu, std::vector<std::string>{"settings"});
}

}  // namespace
}  // namespace tovik_app_lib

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Runs after InitGoogleTest has taken its flags; without a display GTK cannot start and the run
  // exits 1.
  if (!gtk_init_check(&argc, &argv)) return 1;
  return RUN_ALL_TESTS();
}
