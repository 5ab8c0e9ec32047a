// Whether a burst of file changes in one tree is worth tending.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "core/watch.hpp"

namespace tovik_core::gate {

namespace fs = std::filesystem;

// One change as the watch reports it.
struct Change {
  fs::path path;  // absolute
  watch::ChangeKind kind;
};

struct GateVerdict {
  std::string reason;  // "no changes", "only ignored or locked changes" or "{} changed"
  std::optional<fs::path> trigger;  // the tree-relative path of the deciding change
  bool worth = false;

  friend bool operator==(const GateVerdict&, const GateVerdict&) = default;
};

// The first change, in arrival order, that is not a removal, lies inside
// ROOT, is not noise and is not locked makes the burst worth tending.
GateVerdict gate(const fs::path& root, const Locks& locks, const std::vector<Change>& changes);

}  // namespace tovik_core::gate
