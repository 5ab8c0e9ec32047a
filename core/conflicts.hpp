// The second copies a tree holds: conflict copies left by file-sync services
// and duplicates named "copy" or numbered, each paired with the file it copies.
// Only reported; nothing is ever chosen, moved or removed.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scan.hpp"

namespace tovik_core::conflicts {

namespace fs = std::filesystem;

enum class ConflictKind { SyncConflict, DuplicateCopy, NumberedDuplicate };

struct Conflict {
  fs::path copy;  // tree-relative, as the scan gives it
  fs::path base;  // tree-relative: the copy's folder joined with the base name
  bool base_exists = false;
  ConflictKind kind = ConflictKind::SyncConflict;

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// How a copy of KIND is named to people: "a sync conflict copy", "a duplicate
// copy", "a numbered duplicate".
std::string_view kind_label(ConflictKind kind);

// Every copy in the tree at ROOT, in component order of `copy`. Locks play no
// part: locked subtrees are searched like the rest.
Result<std::vector<Conflict>> find_conflicts(const fs::path& root);
// The same from SCAN, a scan of the tree taken already.
std::vector<Conflict> find_conflicts(const scan::Scan& scan);

}  // namespace tovik_core::conflicts
