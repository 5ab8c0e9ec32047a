// The lock policy of a tree: its first locks at adoption, locks for paths
// that arrive later, and the tests for code projects and git repositories.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan.hpp"
#include "core/types.hpp"

namespace tovik_core::policy {

namespace fs = std::filesystem;

// Names whose presence makes a folder a code project, in the order tried.
inline constexpr std::array<std::string_view, 12> PROJECT_MARKERS = {
    ".git",    "AGENTS.md",    "Cargo.toml", "package.json",  "pyproject.toml", "go.mod",
    "pom.xml", "build.gradle", "Gemfile",    "composer.json", "CMakeLists.txt", "Makefile",
};

struct CodeCheck {
  std::string path;             // the sub-folder asked about, as given
  std::vector<fs::path> repos;  // tree-relative; the empty path is the root

  friend bool operator==(const CodeCheck&, const CodeCheck&) = default;
};

// Whether DIR holds one of the PROJECT_MARKERS (symbolic links followed).
bool is_project_dir(const fs::path& dir);
// The same for a tree's own root, where AGENTS.md does not count: every
// tending pass writes one there.
bool is_project_root(const fs::path& root);

// Whether DIR/.git exists, as a folder or a file.
bool is_git_repo(const fs::path& dir);
// The repositories of the tree: the root (the empty path) first when it is
// one, then every folder of SCAN that is one, in scan order.
std::vector<fs::path> find_git_repos(const scan::Scan& scan);
// The repositories at or under SUBPATH (tree-relative text; empty for the
// whole tree), or none when there are none.
std::optional<CodeCheck> code_check(const scan::Scan& scan, std::string_view subpath);

// The first locks of a tree adopted under POLICY.
Locks initial_locks(const scan::Scan& scan, LockPolicy policy);

// Whether POLICY wants REL, a path that has just appeared in the tree at
// ROOT, locked.
bool incoming_is_locked(LockPolicy policy, const fs::path& rel, const fs::path& root);

// Locks each of PATHS (tree-relative) that is not locked yet and that the
// tree's policy wants locked; true when a lock was added.
bool lock_incoming(Tree& tree, const std::vector<fs::path>& paths);

}  // namespace tovik_core::policy
