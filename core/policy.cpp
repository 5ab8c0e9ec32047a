/*
 * Decides which entries of a scanned tree are locked: folders holding a project marker, code
 * files, and either the whole top level under AllLocked or the top level of a project root.
 * initial_locks builds the lock set for a fresh tree. incoming_is_locked and lock_incoming decide
 * for paths that arrive later, walking up through their folders. Marker and repository tests query
 * the file system, one existence check per candidate.
 */
#include "core/policy.hpp"

#include "core/files.hpp"
#include "core/paths.hpp"

namespace tovik_core::policy {

namespace {

bool holds_marker(const fs::path& dir, bool is_tree_root) {
  for (const std::string_view marker : PROJECT_MARKERS) {
    // At the tree root AGENTS.md alone does not make a project, while inside the tree it marks a
    // project folder.
    if (is_tree_root && marker == "AGENTS.md") continue;
    if (files::exists(dir / marker)) return true;
  }
  return false;
}

std::vector<fs::path> top_level_entries(const scan::Scan& scan) {
  std::vector<fs::path> top;
  for (const auto& entry : scan.entries)
    if (paths::components(entry.rel_path).size() == 1) top.push_back(entry.rel_path);
  return top;
}

// The folder that holds PATH, taken by components; none above a file-system
// root or an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  const auto parts = paths::components(path);
  // A one-component relative path gets the empty path as parent, whose own parent is then none,
  // which ends any walk.
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= std::string(parts[i]);
  return parent;
}

// REPOS that lie at or under SUBPATH, by whole components.
std::vector<fs::path> repos_within(std::vector<fs::path> repos, const fs::path& subpath) {
  std::erase_if(repos,
                [&](const fs::path& repo) { return !paths::has_component_prefix(repo, subpath); });
  return repos;
}

}  // namespace

bool is_project_dir(const fs::path& dir) {
  return holds_marker(dir, false);
}

bool is_project_root(const fs::path& root) {
  return holds_marker(root, true);
}

bool is_git_repo(const fs::path& dir) {
  return files::exists(dir / ".git");
}

std::vector<fs::path> find_git_repos(const scan::Scan& scan) {
  std::vector<fs::path> repos;
  // The tree root itself is recorded as the empty relative path.
  if (is_git_repo(scan.root)) repos.emplace_back();
  for (const auto& entry : scan.entries)
    if (entry.is_dir && is_git_repo(scan.root / entry.rel_path)) repos.push_back(entry.rel_path);
  return repos;
}

std::optional<CodeCheck> code_check(const scan::Scan& scan, std::string_view subpath) {
  auto repos = repos_within(find_git_repos(scan), fs::path(std::string(subpath)));
  if (repos.empty()) return std::nullopt;
  return CodeCheck{std::string(subpath), std::move(repos)};
}

Locks initial_locks(const scan::Scan& scan, LockPolicy policy) {
  Locks locks;
  switch (policy) {
    case LockPolicy::AllUnlocked:
      break;
    case LockPolicy::AllLocked:
      // Only the top-level entries are inserted.
      for (auto& rel : top_level_entries(scan)) locks.relative.insert(std::move(rel));
      break;
    case LockPolicy::AutoConfigure:
      for (const auto& entry : scan.entries) {
        const bool code = entry.is_dir ? is_project_dir(scan.root / entry.rel_path)
                                       : entry.kind == scan::FileKind::Code;
        if (code) locks.relative.insert(entry.rel_path);
      }
      // A project root locks its whole top level on top of the per-entry locks.
      if (is_project_root(scan.root))
        for (auto& rel : top_level_entries(scan)) locks.relative.insert(std::move(rel));
      break;
  }
  return locks;
}

bool incoming_is_locked(LockPolicy policy, const fs::path& rel, const fs::path& root) {
  switch (policy) {
    case LockPolicy::AllLocked:
      return true;
    case LockPolicy::AllUnlocked:
      return false;
    case LockPolicy::AutoConfigure:
      break;
  }
  // Only the name counts, so a folder named like a code file is code too.
  if (scan::classify(paths::file_name_text(rel)) == scan::FileKind::Code) return true;
  // The path's own folders, from its parent up to the root, never the path.
  for (auto folder = parent_of(root / rel); folder; folder = parent_of(*folder)) {
    // The walk stops with no lock once it leaves ROOT, or on reaching ROOT without a root marker.
    // For root /t and rel a/b.txt, /t/a is tested as a project folder and then /t as a project
    // root.
    if (!paths::has_component_prefix(*folder, root)) return false;
    const bool at_root = paths::same_path(*folder, root);
    if (at_root ? is_project_root(*folder) : is_project_dir(*folder)) return true;
    if (at_root) return false;
  }
  return false;
}

bool lock_incoming(Tree& tree, const std::vector<fs::path>& paths) {
  bool added = false;
  for (const auto& rel : paths) {
    // Paths already locked are skipped, so the result is true only when a new lock was inserted.
    if (tree.locks.is_locked(rel)) continue;
    if (!incoming_is_locked(tree.lock_policy, rel, tree.root)) continue;
    tree.locks.relative.insert(rel);
    added = true;
  }
  return added;
}

}  // namespace tovik_core::policy
