// Everything the desktop program does outside itself: events to the pages,
// windows by label, notifications, the default handlers and quitting. The
// program's shell is GTK; tests and the harness use a recorder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik_app_lib {

// A shell failure, as its own text.
using ShellResult = std::expected<void, std::string>;

// Where the tray icon is on screen, in root-window pixels.
struct IconRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const IconRect&, const IconRect&) = default;
};

// One event of the tray icon, as the shell reports it.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
  std::optional<IconRect> rect;  // the icon's rectangle, when the event tells it
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends EVENT with PAYLOAD to every window. Callable from any thread; a
  // failure to deliver is dropped.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Windows by label ("dropdown", "settings", "debug").
  virtual bool has_window(std::string_view label) = 0;
  virtual ShellResult show_window(std::string_view label) = 0;
  virtual ShellResult hide_window(std::string_view label) = 0;
  virtual ShellResult focus_window(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_window_visible(std::string_view label) = 0;
  // Centres the window under the tray icon's last known rectangle; fails
  // while no icon event has told where the icon is.
  virtual ShellResult place_under_tray(std::string_view label) = 0;
  // Remembers the icon's rectangle from one of its events (if it has one).
  virtual void track_tray_icon(const TrayIconEvent& event) = 0;

  // A desktop notification; the caller decides what a failure means.
  virtual ShellResult notify(std::string_view title, std::string_view body) = 0;

  // The default handler of a link or a file or folder.
  virtual ShellResult open_url(std::string_view url) = 0;
  virtual ShellResult open_path(const std::filesystem::path& path) = 0;

  // The program's resource folder (where tovik-mcp is installed beside it).
  virtual std::filesystem::path resource_dir() = 0;

  // Ends the event loop; the process exits with STATUS.
  virtual void quit(int status) = 0;
};

}  // namespace tovik_app_lib
