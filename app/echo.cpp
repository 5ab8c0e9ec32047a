#include "app/echo.hpp"

#include <algorithm>

namespace tovik_app_lib::daemon {

namespace {

// PATH's text without a trailing separator, so that a folder is found
// however it was written.
std::string_view key_of(const std::string& path) {
  std::string_view key = path;
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  return key;
}

}  // namespace

void EchoPaths::remember(const std::filesystem::path& path, Instant expiry) {
  const std::string key(key_of(path.native()));
  paths_.insert_or_assign(key, expiry);
  this_turn_.push_back(key);
}

void EchoPaths::restart_turn(Instant expiry) {
  for (const auto& key : this_turn_)
    if (const auto entry = paths_.find(key); entry != paths_.end())
      entry->second = std::max(entry->second, expiry);
  this_turn_.clear();
}

void EchoPaths::forget_expired(Instant now) {
  std::erase_if(paths_, [&](const auto& entry) { return entry.second <= now; });
}

bool EchoPaths::covers(const std::filesystem::path& path) const {
  if (paths_.empty()) return false;
  std::string_view key = key_of(path.native());
  while (true) {
    if (paths_.contains(key)) return true;
    const auto slash = key.rfind('/');
    if (slash == std::string_view::npos || key.size() == 1) return false;
    // The folder above; "/" itself stays as it is.
    key = key.substr(0, slash == 0 ? 1 : slash);
  }
}

}  // namespace tovik_app_lib::daemon
