// The user's settings: defaults for new trees and the notification switch,
// kept in settings.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/types.hpp"

namespace tovik_core::settings {

struct Settings {
  types::Mode default_mode = types::Mode::AutoTidy;
  types::LockPolicy default_lock_policy = types::LockPolicy::AllUnlocked;
  std::uint64_t default_settle_secs = 600;
  bool notify = true;

  // settings.json in the state directory; a missing file gives the defaults.
  static Result<Settings> load();
  Result<void> save() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

json::Result<std::string> to_json(const Settings& settings);
json::Result<Settings> from_json(std::string_view text);

}  // namespace tovik_core::settings

namespace tovik_core {
using settings::Settings;
}  // namespace tovik_core
