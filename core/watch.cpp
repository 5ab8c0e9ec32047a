/*
 * Turns the platform watcher's reports into WatchEvents for one tree. watch_into resolves the root
 * with realpath and starts watch_recursive with a handler holding the tree id, the sender and the
 * canonical root. Each report then goes through handle_event, event_changes and change_for_path,
 * which map the kind, drop paths outside the root or with hidden or noise components, and mark
 * paths that no longer exist as Removed.
 */
#include "core/watch.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include "core/paths.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"

namespace tovik_core::watch {

namespace {

// Access and Other give none, so event_changes drops every path of such an event.
std::optional<ChangeKind> change_kind(EventKind kind) {
  switch (kind) {
    case EventKind::Create:
      return ChangeKind::Created;
    case EventKind::Remove:
      return ChangeKind::Removed;
    case EventKind::Rename:
      return ChangeKind::Renamed;
    case EventKind::Modify:
      return ChangeKind::Modified;
    case EventKind::Access:
    case EventKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

// Linux has no cloud-placeholder flag: no file's content is ever elsewhere.
bool is_placeholder(const struct stat&) {
  return false;
}

}  // namespace

// Components are checked relative to ROOT, so a hidden folder above the root does not matter:
// under root /u/.data/tree, the path /u/.data/tree/a.md is kept.
std::optional<Change> change_for_path(const fs::path& path, ChangeKind kind, const fs::path& root) {
  if (!paths::has_component_prefix(path, root)) return std::nullopt;
  const fs::path rel = paths::strip_component_prefix(path, root);
  for (const auto component : paths::components(rel)) {
    const std::string name = text::lossy_utf8(component);
    if (name.starts_with('.') || scan::is_noise(name)) return std::nullopt;
  }
  struct stat st;
  // Any lstat failure counts as Removed; lstat judges a link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return Change{path, ChangeKind::Removed};
  if (is_placeholder(st)) return std::nullopt;
  return Change{path, kind};
}

std::vector<Change> event_changes(const Event& event, const fs::path& root) {
  std::vector<Change> changes;
  const auto kind = change_kind(event.kind);
  if (!kind) return changes;
  for (const auto& path : event.paths) {
    if (auto change = change_for_path(path, *kind, root)) changes.push_back(std::move(*change));
  }
  return changes;
}

void handle_event(const Handler& handler, const Report& report) {
  if (!report) return;
  for (auto& [path, kind] : event_changes(*report, handler.root)) {
    // A receiver that is gone is the caller's business; the watch runs on.
    (void)handler.sender.send(WatchEvent{handler.tree_id, std::move(path), kind});
  }
}

Result<Watch> watch_into(const fs::path& root, std::string tree_id,
                         channel::Sender<WatchEvent> sender) {
  // A path with a zero byte inside would name some other, shorter path.
  if (root.native().find('\0') != std::string::npos)
    return std::unexpected(TovikError::io_at(root, IoError::from_errno(EINVAL)));
  // The root is resolved through any links, and the handler compares reported paths against this
  // resolved form.
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (!resolved) return std::unexpected(TovikError::io_at(root, IoError::last()));
  fs::path canonical(resolved);
  ::free(resolved);

  Handler handler{std::move(tree_id), std::move(sender), canonical};
  auto watcher = watch_recursive(canonical, [handler = std::move(handler)](const Report& report) {
    handle_event(handler, report);
  });
  if (!watcher) return std::unexpected(TovikError::other("watch error: " + watcher.error()));
  return Watch(std::move(*watcher));
}

}  // namespace tovik_core::watch
