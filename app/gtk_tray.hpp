// The tray icon: a StatusNotifierItem on the session bus with its menu
// exported over com.canonical.dbusmenu. Activate (the left click) and the
// other clicks report where the icon is; the menu items report their
// identifiers.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/shell.hpp"

namespace tovik_app_lib {

struct TrayHandlers {
  // A click on the icon (left, middle or right), with the icon's rectangle
  // when the host told it.
  std::function<void(const TrayIconEvent&)> on_icon;
  // A menu item chosen: "open", "settings", "activity", "tend_all", "quit".
  std::function<void(std::string_view item)> on_menu;
};

// The menu in order; an empty identifier is a separator.
struct TrayMenuEntry {
  std::string_view id;
  std::string_view label;
};
std::span<const TrayMenuEntry> tray_menu();

// The text start-up stops with when no tray host answers.
std::string_view no_tray_message();

class GtkTray {
 public:
  // Registers the item with the desktop's StatusNotifierWatcher; fails when
  // the session bus or the watcher does not answer. Main thread only.
  static std::expected<std::unique_ptr<GtkTray>, std::string> create(
      std::span<const unsigned char> icon_png, TrayHandlers handlers);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  // The bus name the item is registered under.
  const std::string& bus_name() const { return bus_name_; }

  struct Impl;

 private:
  explicit GtkTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string bus_name_;
};

}  // namespace tovik_app_lib
