// Which of the shell's own commands ("plugin:" + area + "|" + command) each
// window may send, and the access decision made before every page request.
// The table is data, fixed at start-up; the shell only reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik_app_lib {

// The kind of page a grant admits: the program's own embedded pages, or a
// remote page whose URL matches a pattern.
struct GrantOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // Remote only
};

struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
  GrantOrigin origin;
  std::optional<std::uint64_t> scope_id;
};

// Two lists whose entries mean what their plugin says.
struct Scope {
  std::vector<nlohmann::ordered_json> allow;
  std::vector<nlohmann::ordered_json> deny;
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  bool app_command_check = false;
};

// The grants of the three windows: 111 shell commands, local pages only, and
// the opener's URL scope.
PermissionTable permission_table();

// Who sent a request: the window and web view labels, and the page's URL
// when it is not one of the program's own pages.
struct RequestSource {
  std::string_view window;
  std::string_view webview;
  std::optional<std::string_view> remote_url;
};

// A request that may go on: a desktop command, or a granted plugin command
// with the scopes that apply to it.
struct Access {
  bool plugin = false;
  std::vector<const Scope*> command_scopes;
  const Scope* global_scope = nullptr;
};

// The decision for COMMAND from SOURCE; a refusal is the page's text
// ("Command {command} not allowed by ACL").
std::expected<Access, std::string> decide(const PermissionTable& table, std::string_view command,
                                          const RequestSource& source);

// A pattern over the whole TEXT: "*" any run of bytes, "?" one byte.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's URL check: a "url" pattern of SCOPE's allow list matches and
// none of its deny list does; otherwise "Not allowed to open url {url}".
std::expected<void, std::string> admit_url(const Scope* scope, std::string_view url);

// The opener's path check: PATH, once resolved, is one of ROOTS (resolved
// too) or lies inside one. Links and ".." are resolved first, so neither can
// lead out of a root. Otherwise "Not allowed to open path {path}", with
// " with {app}" when the request named an application (never admitted).
std::expected<void, std::string> admit_path(std::string_view path,
                                            std::span<const std::filesystem::path> roots,
                                            std::optional<std::string_view> with);

}  // namespace tovik_app_lib
