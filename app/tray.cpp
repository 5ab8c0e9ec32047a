/*
 * Routes tray menu items and icon events to the shell's windows and to the daemon. show_dropdown
 * places, shows and focuses the panel, and ignores each step's failure. toggle_dropdown hides the
 * panel only when its visibility reads as true and otherwise shows it. tend_all copies the tree
 * ids under the store guard, then sends one TendNow per id after the guard is released.
 */
#include "app/tray.hpp"

#include <string>
#include <vector>

namespace tovik_app_lib {

void on_tray_menu_event(CommandContext& context, std::string_view item) {
  if (item == "open") show_dropdown(context.shell);
  else if (item == "settings") show_window(context.shell, "settings");
  else if (item == "activity") show_window(context.shell, "debug");
  else if (item == "tend_all") tend_all(context.state);
  else if (item == "quit") context.shell.quit(0);
}

void on_tray_icon_event(CommandContext& context, const TrayIconEvent& event) {
  // The panel is placed against where the icon is now, this click included.
  context.shell.track_tray_icon(event);
  // Only a Click that is Left and Up toggles; every other event just updates the tracked icon.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up)
    toggle_dropdown(context.shell);
}

void show_window(Shell& shell, std::string_view label) {
  if (!shell.has_window(label)) return;
  (void)shell.show_window(label);
  (void)shell.focus_window(label);
}

void show_dropdown(Shell& shell) {
  if (!shell.has_window("dropdown")) return;
  // Each step's failure is ignored: an unplaced panel still shows where it was.
  (void)shell.place_under_tray("dropdown");
  (void)shell.show_window("dropdown");
  (void)shell.focus_window("dropdown");
}

void toggle_dropdown(Shell& shell) {
  if (!shell.has_window("dropdown")) return;
  auto visible = shell.is_window_visible("dropdown");
  // A failed visibility read counts as hidden, so the panel is shown rather than left alone.
  if (visible && *visible) {
    (void)shell.hide_window("dropdown");
    return;
  }
  show_dropdown(shell);
}

void tend_all(AppState& state) {
  std::vector<std::string> ids;
  {
    auto store = lock_state(state);
    if (!store) return;
    for (const auto& tree : (*store)->trees) ids.push_back(tree.id);
  }
  for (auto& id : ids) send_to_daemon(state, msg::TendNow{std::move(id)});
}

}  // namespace tovik_app_lib
