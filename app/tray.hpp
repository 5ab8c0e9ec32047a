// The tray icon's menu and clicks, and the window steps they share.
#pragma once

#include <string_view>

#include "app/command.hpp"
#include "app/shell.hpp"

namespace tovik_app_lib {

// A click on the menu item with identifier ITEM ("open", "settings",
// "activity", "tend_all", "quit"); any other identifier does nothing.
void on_tray_menu_event(CommandContext& context, std::string_view item);
// Every event of the icon: its rectangle is remembered first; a left click
// released toggles the panel.
void on_tray_icon_event(CommandContext& context, const TrayIconEvent& event);

void show_window(Shell& shell, std::string_view label);
void show_dropdown(Shell& shell);
void toggle_dropdown(Shell& shell);
void tend_all(AppState& state);

}  // namespace tovik_app_lib
