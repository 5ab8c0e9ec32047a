// The watch's platform layer on Linux: inotify, one watch per folder. New
// folders are watched as they arrive, renamed folders keep their watches
// under their new paths, folders that leave the tree are unwatched, and a
// queue overflow re-walks the tree. Stopping goes through an eventfd. One
// entry of a folder can be watched on its own too.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"
#include "core/watch.hpp"

namespace tovik_core::watch {

namespace {

constexpr std::uint32_t FOLDER_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF |
                                      IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// A rename's two halves arrive next to each other; a few recent ones suffice
// to pair them.
constexpr std::size_t PENDING_MOVES = 64;

std::string errno_text(int code) {
  if (code == ENOSPC) return "the system's limit of watched folders is reached";
  return IoError::from_errno(code).to_string();
}

// Hidden and noise folders are never reported, so they need no watch.
bool worth_watching(std::string_view name) {
  const std::string text = text::lossy_utf8(name);
  return !text.starts_with('.') && !scan::is_noise(text);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An inotify instance whose notifications a thread of its own hands to a
// function, one at a time, until the reader is destroyed (an eventfd wakes
// the thread to stop; the destructor waits for it).
class InotifyReader {
 public:
  using EventFn = std::function<void(const inotify_event&)>;
  using ErrorFn = std::function<void(std::string)>;

  static std::expected<std::unique_ptr<InotifyReader>, std::string> open() {
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return std::unexpected(errno_text(errno));
    const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0) {
      const int err = errno;
      ::close(inotify_fd);
      return std::unexpected(errno_text(err));
    }
    return std::unique_ptr<InotifyReader>(new InotifyReader(inotify_fd, stop_fd));
  }

  ~InotifyReader() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
  }

  int fd() const { return inotify_.get(); }

  std::expected<void, std::string> start(EventFn on_event, ErrorFn on_error) {
    on_event_ = std::move(on_event);
    on_error_ = std::move(on_error);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

 private:
  InotifyReader(int inotify_fd, int stop_fd) : inotify_(inotify_fd), stop_(stop_fd) {}

  void run() {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        on_error_(errno_text(errno));
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) drain();
    }
  }

  // Reads and handles one buffer of notifications; the loop comes back for
  // more, so a stop request is seen even while the queue keeps filling.
  void drain() {
    alignas(inotify_event) char buffer[64 * 1024];
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) on_error_(errno_text(errno));
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      on_event_(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }

  FileDescriptor inotify_;
  FileDescriptor stop_;
  EventFn on_event_;
  ErrorFn on_error_;
  std::thread thread_;
};

class InotifyWatcher final : public PlatformWatcher {
 public:
  InotifyWatcher(fs::path root, ReportFn on_report, std::unique_ptr<InotifyReader> reader)
      : root_(std::move(root)), on_report_(std::move(on_report)), reader_(std::move(reader)) {}

  // Watches the root and everything below it, then starts the thread.
  std::expected<void, std::string> start() {
    const int root_wd = ::inotify_add_watch(reader_->fd(), root_.c_str(), FOLDER_MASK);
    if (root_wd < 0) return std::unexpected(errno_text(errno));
    root_wd_ = root_wd;
    folders_[root_wd] = root_;
    if (const int failed = watch_below(root_, nullptr); failed == ENOSPC)
      return std::unexpected(errno_text(failed));
    return reader_->start([this](const inotify_event& event) { handle(event); },
                          [this](std::string error) { on_report_(std::unexpected(std::move(error))); });
  }

 private:
  void report(EventKind kind, fs::path path) { on_report_(Event{kind, {std::move(path)}}); }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return resync();
    if (event.mask & IN_IGNORED) {
      folders_.erase(event.wd);
      return;
    }
    const auto folder = folders_.find(event.wd);
    if (folder == folders_.end()) return;  // a folder unwatched meanwhile
    if (event.len == 0) return handle_self(event, folder->second);

    const fs::path path = folder->second / event.name;
    const bool is_dir = event.mask & IN_ISDIR;
    // A folder is watched before it is reported, so that whoever hears of
    // it also hears of what happens inside it from then on.
    if (event.mask & IN_CREATE) {
      std::vector<fs::path> contents;
      if (is_dir && worth_watching(event.name)) watch_tree(path, &contents);
      report(EventKind::Create, path);
      // What was made inside before the watch was in place.
      if (!contents.empty()) on_report_(Event{EventKind::Create, std::move(contents)});
    } else if (event.mask & IN_DELETE) {
      report(EventKind::Remove, path);
    } else if (event.mask & IN_MOVED_FROM) {
      if (is_dir) remember_move(event.cookie, path);
      report(EventKind::Rename, path);
    } else if (event.mask & IN_MOVED_TO) {
      if (is_dir) moved_in(event.cookie, path, worth_watching(event.name));
      report(EventKind::Rename, path);
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
      report(EventKind::Modify, path);
    }
  }

  // Events about a watched folder itself; its parent reports the rest.
  void handle_self(const inotify_event& event, const fs::path& folder) {
    if (event.wd == root_wd_) {
      if (event.mask & IN_DELETE_SELF) report(EventKind::Remove, root_);
      if (event.mask & (IN_MODIFY | IN_ATTRIB)) report(EventKind::Modify, root_);
      if (event.mask & IN_MOVE_SELF) {
        // The tree left its place: nothing under the root is watched now.
        report(EventKind::Rename, root_);
        unwatch_below(root_, true);
      }
      return;
    }
    // The rename's other half was not seen: the folder left the tree.
    if ((event.mask & IN_MOVE_SELF) && take_move(folder)) unwatch_below(fs::path(folder), true);
  }

  void remember_move(std::uint32_t cookie, const fs::path& from) {
    if (pending_moves_.size() == PENDING_MOVES) pending_moves_.pop_front();
    pending_moves_.emplace_back(cookie, from);
  }

  // Forgets the unpaired move away from FROM; false when there is none.
  bool take_move(const fs::path& from) {
    for (auto it = pending_moves_.begin(); it != pending_moves_.end(); ++it) {
      if (it->second == from) {
        pending_moves_.erase(it);
        return true;
      }
    }
    return false;
  }

  // A folder renamed within the tree keeps its watches under the new path;
  // one that comes from outside, or from a hidden name, is watched afresh.
  void moved_in(std::uint32_t cookie, const fs::path& to, bool visible) {
    std::optional<fs::path> from;
    for (auto it = pending_moves_.begin(); it != pending_moves_.end(); ++it) {
      if (it->first == cookie) {
        from = std::move(it->second);
        pending_moves_.erase(it);
        break;
      }
    }
    if (!from) {
      if (visible) watch_tree(to);
      return;
    }
    if (!visible) return unwatch_below(*from, true);
    bool renamed = false;
    for (auto& [wd, path] : folders_) {
      if (!paths::has_component_prefix(path, *from)) continue;
      path = to / paths::strip_component_prefix(path, *from);
      renamed = true;
    }
    if (!renamed) watch_tree(to);
  }

  void unwatch_below(const fs::path& top, bool including_top) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      const bool below = paths::has_component_prefix(it->second, top) &&
                         (including_top || !paths::components_equal(it->second, top));
      if (below) {
        ::inotify_rm_watch(reader_->fd(), it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Watches TOP and the folders below it, listing every entry below TOP in
  // FOUND when given.
  void watch_tree(const fs::path& top, std::vector<fs::path>* found = nullptr) {
    const int wd = ::inotify_add_watch(reader_->fd(), top.c_str(), FOLDER_MASK);
    if (wd < 0) return;
    folders_[wd] = top;
    watch_below(top, found);
  }

  // Adds a watch to every visible folder below TOP (already watched), and
  // lists every entry below TOP in FOUND when given. Gives the errno of the
  // first watch that could not be added for want of room, else 0.
  int watch_below(const fs::path& top, std::vector<fs::path>* found,
                  std::unordered_set<int>* seen = nullptr) {
    int lack_of_room = 0;
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
      const fs::path folder = std::move(pending.back());
      pending.pop_back();
      // A folder swapped for a link meanwhile is not followed.
      auto entries = files::list_dir(folder, false);
      if (!entries) continue;
      for (files::DirEntry& entry : *entries) {
        fs::path child = folder / entry.name;
        if (entry.is_dir && worth_watching(entry.name)) {
          const int wd = ::inotify_add_watch(reader_->fd(), child.c_str(), FOLDER_MASK);
          if (wd >= 0) {
            folders_[wd] = child;
            if (seen) seen->insert(wd);
            pending.push_back(child);
          } else if (errno == ENOSPC && !lack_of_room) {
            lack_of_room = ENOSPC;
          }
        }
        if (found) found->push_back(std::move(child));
      }
    }
    return lack_of_room;
  }

  // Notifications were lost: walk the whole tree again so that every folder
  // is watched under its present path, drop the watches of folders that are
  // gone, and tell the caller that something below the root changed.
  void resync() {
    pending_moves_.clear();
    std::unordered_set<int> seen;
    const int root_wd = ::inotify_add_watch(reader_->fd(), root_.c_str(), FOLDER_MASK);
    if (root_wd >= 0) {
      root_wd_ = root_wd;
      folders_[root_wd] = root_;
      seen.insert(root_wd);
      watch_below(root_, nullptr, &seen);
    }
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (seen.contains(it->first)) {
        ++it;
      } else {
        ::inotify_rm_watch(reader_->fd(), it->first);
        it = folders_.erase(it);
      }
    }
    report(EventKind::Modify, root_);
  }

  fs::path root_;
  ReportFn on_report_;
  int root_wd_ = -1;
  std::unordered_map<int, fs::path> folders_;                     // watch descriptor -> folder
  std::deque<std::pair<std::uint32_t, fs::path>> pending_moves_;  // cookie -> old path
  // Last, so its thread has stopped before the members it uses go.
  std::unique_ptr<InotifyReader> reader_;
};

// The watch of one entry of a folder: only its reader, whose thread calls
// the caller's function.
struct EntryWatcher final : PlatformWatcher {
  explicit EntryWatcher(std::unique_ptr<InotifyReader> reader) : reader(std::move(reader)) {}
  std::unique_ptr<InotifyReader> reader;
};

}  // namespace

std::expected<std::unique_ptr<PlatformWatcher>, std::string> watch_recursive(const fs::path& root,
                                                                             ReportFn on_report) {
  auto reader = InotifyReader::open();
  if (!reader) return std::unexpected(reader.error());
  auto watcher = std::make_unique<InotifyWatcher>(root, std::move(on_report), std::move(*reader));
  if (auto started = watcher->start(); !started) return std::unexpected(started.error());
  return watcher;
}

std::expected<std::unique_ptr<PlatformWatcher>, std::string> watch_entry(
    const fs::path& folder, std::string name, std::function<void()> on_change) {
  return watch_entries(
      folder, [name = std::move(name)](std::string_view entry) { return entry == name; },
      std::move(on_change));
}

std::expected<std::unique_ptr<PlatformWatcher>, std::string> watch_entries(
    const fs::path& folder, std::function<bool(std::string_view)> wanted,
    std::function<void()> on_change) {
  auto reader = InotifyReader::open();
  if (!reader) return std::unexpected(reader.error());
  // A file replaced by a rename arrives as a move; one written in place is
  // done once it is closed.
  constexpr std::uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                 IN_DELETE | IN_ONLYDIR;
  if (::inotify_add_watch((*reader)->fd(), folder.c_str(), mask) < 0)
    return std::unexpected(errno_text(errno));
  auto watcher = std::make_unique<EntryWatcher>(std::move(*reader));
  auto started = watcher->reader->start(
      [wanted = std::move(wanted), on_change = std::move(on_change)](const inotify_event& event) {
        // A lost notification may have been about the entry.
        if ((event.mask & IN_Q_OVERFLOW) || (event.len > 0 && wanted(event.name))) on_change();
      },
      [](std::string) {});
  if (!started) return std::unexpected(started.error());
  return watcher;
}

}  // namespace tovik_core::watch
