/*
 * Goes through a burst of changes in arrival order and returns at the first one that is not a
 * removal, lies under the root by whole components, has no noise name and is not locked; that
 * change's tree-relative path is the trigger.
 */
#include "core/gate.hpp"

#include "core/paths.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"

namespace tovik_core::gate {

GateVerdict gate(const fs::path& root, const Locks& locks, const std::vector<Change>& changes) {
  if (changes.empty()) return {"no changes", std::nullopt, false};
  for (const auto& change : changes) {
    if (change.kind == watch::ChangeKind::Removed) continue;
    if (!paths::has_component_prefix(change.path, root)) continue;
    // The root itself strips to an empty path, which shows as " changed".
    fs::path rel = paths::strip_component_prefix(change.path, root);
    if (scan::is_noise(paths::file_name_text(rel))) continue;
    if (locks.is_locked(rel)) continue;
    return {text::lossy(rel) + " changed", std::move(rel), true};
  }
  return {"only ignored or locked changes", std::nullopt, false};
}

}  // namespace tovik_core::gate
