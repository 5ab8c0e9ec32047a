#include "app/tray.hpp"

namespace tovik_app_lib {

void on_tray_menu_event(CommandContext&, std::string_view) {}
void on_tray_icon_event(CommandContext&, const TrayIconEvent&) {}
void show_window(Shell&, std::string_view) {}
void show_dropdown(Shell&) {}
void toggle_dropdown(Shell&) {}
void tend_all(AppState&) {}

}  // namespace tovik_app_lib
