// The paths the daemon changed itself in one tree, so that the events its
// own moves and writes cause are not taken for a user's changes. A pass may
// touch tens of thousands of paths and cause as many events: each event is
// looked up by its own path and its ancestors, never compared with every
// remembered path.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovik_app_lib::daemon {

class EchoPaths {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Remembers PATH (absolute) until EXPIRY, a path already remembered
  // included, and notes it as changed in the current turn.
  void remember(const std::filesystem::path& path, Instant expiry);
  // Gives the paths changed in the current turn their time again from
  // EXPIRY: their events are read only in a later turn, which a long turn
  // must not use up.
  void restart_turn(Instant expiry);
  // Forgets every path whose expiry is at or before NOW.
  void forget_expired(Instant now);
  // Whether PATH, or a folder above it, is remembered (whole components).
  bool covers(const std::filesystem::path& path) const;
  bool empty() const { return paths_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, Instant, Hash, std::equal_to<>> paths_;
  std::vector<std::string> this_turn_;
};

}  // namespace tovik_app_lib::daemon
