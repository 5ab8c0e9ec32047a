// Launch at login: the desktop's autostart entry for this program,
// $XDG_CONFIG_HOME/autostart/tovik.desktop (default ~/.config). The entry is
// the setting: no entry, or one marked Hidden=true, is off.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace tovik_app_lib::autostart {

// A failure of the facility: the system's file error, or a message of its own.
struct AutostartError {
  std::string text;
};

template <typename T>
using AutostartResult = std::expected<T, AutostartError>;

// Where the entry lives.
AutostartResult<std::filesystem::path> entry_path();
// The entry's text for the program at PROGRAM.
AutostartResult<std::string> entry_text(const std::filesystem::path& program);

AutostartResult<bool> is_enabled();
// On: writes the entry whole for this program (/proc/self/exe). Off: removes
// the entry; none is fine.
AutostartResult<void> set_enabled(bool on);

}  // namespace tovik_app_lib::autostart

namespace tovik_app_lib {
std::string autostart_error_to_string(const autostart::AutostartError& error);
}  // namespace tovik_app_lib
