/*
 * Builds the fixed table of shell commands each window may send, and decides per request whether a
 * command may go on. permission_table expands twelve areas of command names into full "plugin:"
 * names. Each name is granted to the same three window labels for local pages, and a URL scope is
 * added for the opener. decide collects a command's grants that match the request's origin and
 * labels, and returns the scopes those grants and the command's plugin carry. admit_url and
 * admit_path then check an opener request's URL or path, and glob_match serves every pattern test.
 */
#include "app/permissions.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "core/paths.hpp"

namespace tovik_app_lib {

namespace {

// One area of commands. Its name forms the middle of each full command name, and commands is a
// span over one of the constant arrays below.
struct Area {
  std::string_view name;
  std::span<const std::string_view> commands;
};

constexpr std::array<std::string_view, 8> kApp = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener",
    "supports_multiple_windows", "version", "shell_version"};
constexpr std::array<std::string_view, 4> kEvent = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> kImage = {"from_bytes", "from_path", "new", "rgba",
                                                    "size"};
constexpr std::array<std::string_view, 22> kMenu = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::array<std::string_view, 8> kPath = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
    "resolve_directory"};
constexpr std::array<std::string_view, 1> kResources = {"close"};
constexpr std::array<std::string_view, 12> kTray = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::array<std::string_view, 5> kWebview = {
    "get_all_webviews", "internal_toggle_devtools", "set_webview_focus", "webview_position",
    "webview_size"};
constexpr std::array<std::string_view, 37> kWindow = {
    "activity_name", "available_monitors", "center", "close", "current_monitor",
    "cursor_position", "get_all_windows", "hide", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
    "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_always_on_top",
    "set_focus", "set_position", "set_size", "show", "start_dragging", "theme", "title"};
constexpr std::array<std::string_view, 3> kDialog = {"message", "open", "save"};
constexpr std::array<std::string_view, 3> kOpener = {"open_path", "open_url",
                                                     "reveal_item_in_dir"};
constexpr std::array<std::string_view, 3> kPositioner = {"move_window", "move_window_constrained",
                                                         "set_tray_icon_state"};

// The twelve areas add up to 111 commands. permission_table makes one entry per area and command,
// so a name added to an array is granted with no other change.
constexpr std::array<Area, 12> kAreas = {{
    {"app", kApp},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"path", kPath},
    {"resources", kResources},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
    {"dialog", kDialog},
    {"opener", kOpener},
    {"positioner", kPositioner},
}};

constexpr std::string_view kPluginPrefix = "plugin:";

// An empty pattern list matches nothing. A grant with no webview patterns therefore admits only
// through its window patterns, and the reverse also holds.
bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (glob_match(pattern, label)) return true;
  }
  return false;
}

// A request from one of the program's own pages matches only Local grants. A remote request
// matches only Remote grants whose pattern matches its URL.
bool origin_matches(const GrantOrigin& origin, const RequestSource& source) {
  if (!source.remote_url) return origin.kind == GrantOrigin::Kind::Local;
  return origin.kind == GrantOrigin::Kind::Remote &&
         glob_match(origin.url_pattern, *source.remote_url);
}

// The plugin or area of a full command name: "opener" of "plugin:opener|open_url".
std::string_view plugin_of(std::string_view command) {
  // Precondition: command starts with the prefix; decide checks this before calling. Without a
  // "|", the whole rest of the name is returned.
  command.remove_prefix(kPluginPrefix.size());
  return command.substr(0, command.find('|'));
}

// Entries that are not objects, or that lack a string "url", are skipped rather than failing the
// check.
bool url_listed(const std::vector<nlohmann::ordered_json>& entries, std::string_view url) {
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const auto found = entry.find("url");
    if (found == entry.end() || !found->is_string()) continue;
    if (glob_match(found->get_ref<const std::string&>(), url)) return true;
  }
  return false;
}

}  // namespace

PermissionTable permission_table() {
  PermissionTable table;
  // The grant lists the three window labels, no webview patterns, the default Local origin and no
  // command scope.
  const CommandGrant grant{{"dropdown", "settings", "debug"}, {}, {}, std::nullopt};
  for (const Area& area : kAreas) {
    for (std::string_view command : area.commands) {
      std::string name = std::string(kPluginPrefix) + std::string(area.name) + "|" +
                         std::string(command);
      // Full names differ per area, so a name such as "new" that occurs in several areas still
      // gives separate entries, for example "plugin:tray|new".
      table.allowed.emplace(std::move(name), std::vector<CommandGrant>{grant});
    }
  }
  Scope opener;
  // Only URLs starting with these schemes pass admit_url; the deny list stays empty.
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    opener.allow.push_back({{"url", pattern}});
  }
  table.global_scopes.emplace("opener", std::move(opener));
  return table;
}

std::expected<Access, std::string> decide(const PermissionTable& table, std::string_view command,
                                          const RequestSource& source) {
  const bool plugin = command.starts_with(kPluginPrefix);
  std::vector<const CommandGrant*> grant;
  // A command listed in denied collects no grants at all, whatever its denied records say. It is
  // therefore refused whenever a grant is needed.
  if (!table.denied.contains(command)) {
    if (const auto found = table.allowed.find(command); found != table.allowed.end()) {
      for (const CommandGrant& record : found->second) {
        // A grant must match the origin, and then either the webview label or the window label.
        if (!origin_matches(record.origin, source)) continue;
        if (any_matches(record.webviews, source.webview) ||
            any_matches(record.windows, source.window)) {
          grant.push_back(&record);
        }
      }
    }
  }
  // A non-plugin command sent from an own page passes without any grant, unless app_command_check
  // is set. Plugin commands and every remote request need at least one matching grant.
  const bool needs_grant = plugin || source.remote_url.has_value() || table.app_command_check;
  if (needs_grant && grant.empty()) {
    return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
  }
  Access access;
  access.plugin = plugin;
  for (const CommandGrant* record : grant) {
    // A grant adds no scope if it has no scope id, or if its id is missing from command_scopes.
    if (!record->scope_id) continue;
    if (const auto scope = table.command_scopes.find(*record->scope_id);
        scope != table.command_scopes.end()) {
      access.command_scopes.push_back(&scope->second);
    }
  }
  if (plugin) {
    // The global scope is keyed by the plugin part alone, so "plugin:opener|open_url" gets the
    // "opener" scope.
    if (const auto scope = table.global_scopes.find(plugin_of(command));
        scope != table.global_scopes.end()) {
      access.global_scope = &scope->second;
    }
  }
  return access;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear enough for labels
  // and URLs, and no recursion on hostile input.
  std::size_t p = 0, t = 0;
  // star is the position of the last "*" seen, and resume is the text position it was last tried
  // from. npos means no "*" has been seen, so a mismatch fails outright.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Backtrack: let the last "*" swallow one more byte and retry the pattern just after it.
      // Example: "*a*b" on "xxaxxb". The first star swallows "xx" to reach "a". The second star
      // then swallows "xx" to reach "b".
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars, skipped just above, match the empty rest of the text; any other unconsumed
  // pattern means no match.
  return p == pattern.size();
}

std::expected<void, std::string> admit_url(const Scope* scope, std::string_view url) {
  // Three cases refuse with the same text: a null scope, a URL that no allow entry matches, or a
  // URL that some deny entry matches.
  if (scope != nullptr && url_listed(scope->allow, url) && !url_listed(scope->deny, url)) {
    return {};
  }
  return std::unexpected("Not allowed to open url " + std::string(url));
}

std::expected<void, std::string> admit_path(std::string_view path,
                                            std::span<const std::filesystem::path> roots,
                                            std::optional<std::string_view> with) {
  const auto refuse = [&] {
    std::string text = "Not allowed to open path " + std::string(path);
    if (with) text += " with " + std::string(*with);
    return std::unexpected(std::move(text));
  };
  // A request naming an application is refused before its path is examined, and so is an empty
  // path. Relative paths are refused just after.
  if (with || path.empty()) return refuse();
  const std::filesystem::path asked(path);
  if (!asked.is_absolute()) return refuse();
  std::error_code error;
  // canonical resolves links and ".." and fails for a path that does not exist, so a missing file
  // is refused too.
  const auto resolved = std::filesystem::canonical(asked, error);
  if (error) return refuse();
  for (const auto& root : roots) {
    // Every root is resolved again on each call. A root that cannot be resolved is skipped, and an
    // empty roots list refuses everything.
    const auto resolved_root = std::filesystem::canonical(root, error);
    if (error) continue;
    if (tovik_core::paths::has_component_prefix(resolved, resolved_root)) return {};
  }
  return refuse();
}

}  // namespace tovik_app_lib
