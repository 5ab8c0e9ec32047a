// What the desktop program fixes before its first window exists: identity,
// the three windows, the pages' content security policy, the self-update
// settings of the build, the package information, and the application
// context that carries all of it with the embedded pages and the window
// permissions to the shell.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "app/permissions.hpp"

namespace tovik_app_lib {

struct WindowSpec {
  std::string label;
  std::string page;  // relative to the root of the embedded assets
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool create = true;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool title_bar_overlay = false;  // the page runs under a see-through title bar
  bool hidden_title = false;
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // URL templates with {{target}} {{arch}} {{current_version}}
  std::string pubkey;                  // base64 of a minisign public-key file
};

struct FixedConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  std::string content_security_policy;
  bool complete_policy = true;
  bool global_script_interface = true;
  bool private_platform_interface = true;
  std::string front_end_folder;
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros.
std::expected<SemanticVersion, std::string> parse_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 8-bit red, green, blue and alpha, row by row from the top left.
struct IconImage {
  std::span<const unsigned char> rgba;  // the program's own pixels, not copied
  int width = 0, height = 0;
};

// The windows' icon: a small tree on a dark green tile, 32 by 32.
IconImage default_window_icon();

struct AppContext {
  FixedConfiguration configuration;
  PackageInfo package;
  IconImage window_icon;
  PermissionTable grants;
  AssetTable asset_table;
  // The shell's page scripts, in the order it injects them.
  std::vector<std::string_view> shell_page_scripts;
};

// The window table, in the order "dropdown", "settings", "debug".
std::vector<WindowSpec> window_table();
FixedConfiguration fixed_configuration();

// The context, from constants and ASSETS (moved in). Fails only when a
// constant is malformed (the version text).
std::expected<AppContext, std::string> build_context(AssetTable assets);
// The body of the start-up thread.
std::expected<AppContext, std::string> context_thread_main(AssetTable assets);

// The script that defines the pages' global interface, window.tovikShell:
// invoke(cmd, args) and listen(event, handler) over the "tovik" script
// message channel. Injected at document start into pages of the program's
// own scheme only.
std::string_view global_interface_script();

}  // namespace tovik_app_lib
