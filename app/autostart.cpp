/*
 * Manages launch at login as a desktop autostart entry. entry_path places the entry under
 * XDG_CONFIG_HOME or HOME. entry_text builds the entry, with the Exec line quoted and escaped for
 * this program's path. is_enabled reads a bounded prefix of the entry and looks for Hidden=true in
 * its [Desktop Entry] group. set_enabled either writes the entry atomically or unlinks it, and
 * failures reach callers as AutostartError text.
 */
#include "app/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/files.hpp"
#include "core/text.hpp"

namespace tovik_app_lib::autostart {

namespace {

namespace fs = std::filesystem;
namespace files = tovik_core::files;

// An entry is a few lines; anything longer is not read whole.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// The system's own text of a file error.
AutostartError io_failure(const tovik_core::IoError& error) { return AutostartError{error.to_string()}; }

// An empty variable counts the same as an unset one.
const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// One argument of Exec, quoted when it holds a reserved character, then
// escaped as a string value of the entry.
std::string exec_argument(std::string_view argument) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (argument.find_first_of(reserved) == std::string_view::npos) {
    quoted = argument;
  } else {
    quoted = "\"";
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  // A second pass escapes the result for the entry's string syntax: backslashes double, a newline
  // becomes \n and % becomes %%. So /opt/a$b turns into "/opt/a\$b" after quoting and "/opt/a\\$b"
  // after this pass.
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// The value of KEY in the [Desktop Entry] group, if it is there.
std::optional<std::string_view> desktop_entry_value(std::string_view text, std::string_view key) {
  // Tracks whether the current line lies in [Desktop Entry]; any later group header leaves it, so
  // a Hidden key under another group is ignored.
  bool in_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // CRLF line endings are accepted.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    // The key is matched as a prefix, and then only blanks and = may follow, so "HiddenX=true" is
    // skipped while "Hidden = true" is read.
    if (!in_group || !line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    return rest;
  }
  return std::nullopt;
}

AutostartResult<fs::path> own_program() {
  std::error_code error;
  // The running program's path is read from the /proc/self/exe link.
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(AutostartError{"could not find tovik's own program: " + error.message()});
  return program;
}

}  // namespace

// Falls back to HOME/.config when XDG_CONFIG_HOME is unset, empty or relative; without HOME there
// is no path.
AutostartResult<fs::path> entry_path() {
  fs::path config;
  // A relative XDG_CONFIG_HOME is not valid and is ignored.
  if (const char* xdg = env_text("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else if (const char* home = env_text("HOME")) {
    config = fs::path(home) / ".config";
  } else {
    return std::unexpected(AutostartError{"no HOME set, so tovik cannot find the autostart folder"});
  }
  return config / "autostart" / "tovik.desktop";
}

AutostartResult<std::string> entry_text(const fs::path& program) {
  // A program path that is not valid UTF-8 is refused, and the message shows a lossy rendering of
  // it.
  if (!tovik_core::text::is_valid_utf8(program.native()))
    return std::unexpected(AutostartError{"tovik's program path is not valid UTF-8: " +
                                          tovik_core::text::lossy(program)});
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tovik\n"
         "Comment=Keeps project folders tidy\n"
         "Exec=" + exec_argument(program.native()) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartResult<bool> is_enabled() {
  const fs::path path = TOVIK_TRY(entry_path());
  // Reads at most 64 KiB; a missing file means off, and any other read error is passed on.
  auto text = files::read_file_prefix(path, kMaxEntryBytes);
  if (!text) {
    if (text.error().not_found()) return false;
    return std::unexpected(io_failure(text.error()));
  }
  const auto hidden = desktop_entry_value(*text, "Hidden");
  // Only the exact value true turns it off; any other Hidden value, or none, leaves it on.
  return !(hidden && *hidden == "true");
}

AutostartResult<void> set_enabled(bool on) {
  const fs::path path = TOVIK_TRY(entry_path());
  if (!on) {
    // Our own setting file; a missing one is already off.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(io_failure(tovik_core::IoError::last()));
    return {};
  }
  // The text is built before any folder is made, so a failing program lookup or a bad path leaves
  // the disk untouched.
  const std::string text = TOVIK_TRY(entry_text(TOVIK_TRY(own_program())));
  if (auto made = files::create_dir_all(path.parent_path()); !made)
    return std::unexpected(io_failure(made.error()));
  // Written atomically, replacing any existing entry whole, including a Hidden line added to it.
  if (auto written = files::write_file_atomic(path, text); !written)
    return std::unexpected(io_failure(written.error()));
  return {};
}

}  // namespace tovik_app_lib::autostart

namespace tovik_app_lib {
std::string autostart_error_to_string(const autostart::AutostartError& error) { return error.text; }
}  // namespace tovik_app_lib
