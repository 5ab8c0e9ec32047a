// Changes on disk, as the watch reports them: a recursive watch of one tree
// whose changes arrive on the caller's channel, minus what tending never
// looks at (paths outside the tree, hidden and noise names, placeholders).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"

namespace tovik_core::watch {

namespace fs = std::filesystem;

enum class ChangeKind { Created, Modified, Renamed, Removed };

struct WatchEvent {
  std::string tree_id;
  fs::path path;  // absolute, under the watch's canonical root
  ChangeKind kind = ChangeKind::Modified;

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

using Change = std::pair<fs::path, ChangeKind>;

// What the platform's watcher reports, before any filtering.
enum class EventKind {
  Access,
  Create,
  Modify,  // content, metadata, or a change it does not name
  Rename,  // either side of a rename
  Remove,
  Other,  // a kind the watcher leaves unstated
};

struct Event {
  EventKind kind = EventKind::Other;
  std::vector<fs::path> paths;  // absolute
};

// One report of the watcher: an event, or the text of a watcher error.
using Report = std::expected<Event, std::string>;

// What the handler of one watch holds.
struct Handler {
  std::string tree_id;
  channel::Sender<WatchEvent> sender;
  fs::path root;  // canonical
};

// The pair for PATH, or none when PATH lies outside ROOT, has a component
// that begins with "." or is a noise name, or is a cloud placeholder. A path
// that no longer exists is Removed whatever KIND says.
std::optional<Change> change_for_path(const fs::path& path, ChangeKind kind, const fs::path& root);

// The kept pairs of EVENT, in its order; none for an access or unstated event.
std::vector<Change> event_changes(const Event& event, const fs::path& root);

// Sends one WatchEvent per kept pair of REPORT; a watcher error and a send
// to a receiver that is gone are ignored.
void handle_event(const Handler& handler, const Report& report);

// The platform's recursive watcher, running a thread of its own that calls
// the report function one report at a time. Destroying it stops the thread
// and waits for it, so no report comes afterwards.
class PlatformWatcher {
 public:
  virtual ~PlatformWatcher() = default;
};

using ReportFn = std::function<void(const Report&)>;

// Watches ROOT (canonical) and every folder below it, folders that arrive
// later included; the error is the watcher's text.
std::expected<std::unique_ptr<PlatformWatcher>, std::string> watch_recursive(const fs::path& root,
                                                                             ReportFn on_report);

// Watches FOLDER itself, not below it, for its entry NAME being made,
// written, renamed in or out, or removed: ON_CHANGE runs on the watcher's
// thread after each such change, and when notifications were lost. The
// error is the watcher's text.
std::expected<std::unique_ptr<PlatformWatcher>, std::string> watch_entry(
    const fs::path& folder, std::string name, std::function<void()> on_change);

// The same for every entry of FOLDER whose name WANTED accepts.
std::expected<std::unique_ptr<PlatformWatcher>, std::string> watch_entries(
    const fs::path& folder, std::function<bool(std::string_view)> wanted,
    std::function<void()> on_change);

// A running watch; it lasts exactly as long as the handle.
class Watch {
 public:
  explicit Watch(std::unique_ptr<PlatformWatcher> watcher) : watcher_(std::move(watcher)) {}

 private:
  std::unique_ptr<PlatformWatcher> watcher_;
};

// Starts watching the tree at ROOT: its changes arrive on SENDER as events
// carrying TREE_ID. IoAt (with ROOT as given) when the root cannot be
// resolved, Other "watch error: {}" when it cannot be watched.
Result<Watch> watch_into(const fs::path& root, std::string tree_id,
                         channel::Sender<WatchEvent> sender);

}  // namespace tovik_core::watch
