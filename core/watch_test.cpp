/*
 * Tests the tree watcher at three levels. First, the filters change_for_path, event_changes and
 * handle_event turn raw platform events into WatchEvent messages. Second, watch_into and
 * watch_entry run on real temporary folders and are driven by real file operations. Third,
 * watch_recursive is held up by a blocking report function until the kernel's event queue
 * overflows. Live tests read the channel with PATIENCE deadlines and rely on the events of one
 * watch arriving in order. Expected paths are built from the realpath of each temporary root,
 * because events are reported under the resolved root.
 */
#include "core/watch.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/test_support.hpp"

namespace tovik_core::watch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tovik_core::testing::PATIENCE;
using tovik_core::testing::TempDir;

// Passing a null buffer makes realpath allocate the result, which is copied into the fs::path and
// then freed. A path that cannot be resolved yields an empty path instead of an error.
fs::path real(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  fs::path out(resolved ? resolved : "");
  ::free(resolved);
  return out;
}

// Writes one line per event, giving the path and the numeric ChangeKind, for use in failure
// messages.
std::string describe(const std::vector<WatchEvent>& events) {
  std::string out;
  for (const auto& e : events)
    out += e.path.string() + " #" + std::to_string(static_cast<int>(e.kind)) + "\n";
  return out;
}

// ---- filtering, without a watcher ----

class FilterTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Members are initialized in declaration order, so dir_ already exists when its path is resolved
  // here.
  fs::path root_ = real(dir_.path());
};

// Every case feeds Modified as the event kind, so the expected kind shows both whether a path is
// kept and whether its kind is overridden. gone.md is not on disk and comes back Removed.
// dangling.md points nowhere but is still Modified, because the link itself exists.
TEST_F(FilterTest, ChangeForPathKeepsOnlyVisiblePathsUnderTheRoot) {
  dir_.write("notes.md");
  dir_.write("a/b.md");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling.md");
  // The sibling's name begins with the root's full text, for example "/tmp/x-sibling" against
  // "/tmp/x", so containment has to be decided by path components and not by string prefix.
  const fs::path sibling = root_.string() + "-sibling";
  const std::vector<std::pair<fs::path, std::optional<ChangeKind>>> cases = {
      {root_ / "notes.md", ChangeKind::Modified},
      {root_ / "a/b.md", ChangeKind::Modified},
      {root_, ChangeKind::Modified},                  // the root itself
      {root_ / "dangling.md", ChangeKind::Modified},  // the link itself exists
      {root_ / "gone.md", ChangeKind::Removed},       // whatever the event said
      {root_ / ".git/config", std::nullopt},
      {root_ / "a/.hidden/x.md", std::nullopt},
      {root_ / ".env", std::nullopt},
      {root_ / "notes.md~", std::nullopt},
      {root_ / "Thumbs.db/inside.md", std::nullopt},  // noise anywhere in the path
      {root_ / "a/.notes.md.swp", std::nullopt},
      {sibling / "x.md", std::nullopt},
      {root_.parent_path(), std::nullopt},
      {"/elsewhere/notes.md", std::nullopt},
  };
  for (const auto& [path, kind] : cases) {
    const auto change = change_for_path(path, ChangeKind::Modified, root_);
    // ASSERT ends the loop on the first mismatch, so *kind is only read when both sides have a
    // value.
    ASSERT_EQ(change.has_value(), kind.has_value()) << path;
    if (change) {
      EXPECT_EQ(change->first, path);
      EXPECT_EQ(change->second, *kind) << path;
    }
  }
}

// The root's own name starts with a dot. Only the components below the root are checked for hidden
// names; otherwise nothing inside such a root could ever be reported.
TEST_F(FilterTest, RootsOwnComponentsAreNotLookedAt) {
  TempDir outer;
  const fs::path root = real(outer.mkdir(".hidden root"));
  outer.write(".hidden root/a.md");
  EXPECT_EQ(change_for_path(root / "a.md", ChangeKind::Created, root),
            Change(root / "a.md", ChangeKind::Created));
}

// Remove stays Removed even though here.md exists on disk. Access and Other events give no change
// at all.
TEST_F(FilterTest, EventKindsMapToChangeKinds) {
  dir_.write("here.md");
  const fs::path here = root_ / "here.md";
  const std::vector<std::pair<EventKind, std::vector<Change>>> cases = {
      {EventKind::Create, {{here, ChangeKind::Created}}},
      {EventKind::Modify, {{here, ChangeKind::Modified}}},
      {EventKind::Rename, {{here, ChangeKind::Renamed}}},
      {EventKind::Remove, {{here, ChangeKind::Removed}}},  // it exists again: still Removed
      {EventKind::Access, {}},
      {EventKind::Other, {}},
  };
  for (const auto& [kind, changes] : cases)
    EXPECT_EQ(event_changes(Event{kind, {here}}, root_), changes) << static_cast<int>(kind);
}

// A Create for a file that is already gone when the event is handled is reported as Removed, so a
// consumer is not told of a file that is not there.
TEST_F(FilterTest, ACreationThatIsGoneByNowIsARemoval) {
  EXPECT_EQ(event_changes(Event{EventKind::Create, {root_ / "brief.md"}}, root_),
            (std::vector<Change>{{root_ / "brief.md", ChangeKind::Removed}}));
}

// The four paths come back in their input order (c, a, b) with the .git path dropped. The error
// report and the Access event add no message.
TEST_F(FilterTest, HandleEventSendsOneMessagePerKeptPathInOrder) {
  for (const auto* name : {"a.md", "b.md", "c.md"}) dir_.write(name);
  auto [tx, rx] = channel::make_channel<WatchEvent>();
  const Handler handler{"tree-1", tx, root_};
  handle_event(handler, Event{EventKind::Modify,
                              {root_ / "c.md", root_ / ".git/x", root_ / "a.md", root_ / "b.md"}});
  handle_event(handler, std::unexpected(std::string("the watcher failed")));
  handle_event(handler, Event{EventKind::Access, {root_ / "a.md"}});

  std::vector<WatchEvent> got;
  while (auto e = rx.try_recv()) got.push_back(*e);
  EXPECT_THAT(got, ElementsAre(WatchEvent{"tree-1", root_ / "c.md", ChangeKind::Modified},
                               WatchEvent{"tree-1", root_ / "a.md", ChangeKind::Modified},
                               WatchEvent{"tree-1", root_ / "b.md", ChangeKind::Modified}));

  // A receiver that is gone refuses every message, and the handler runs on.
  rx.close();
  // The same path twice means two sends into a closed channel. Because this call returns normally,
  // a refused send does not end the handler.
  handle_event(handler, Event{EventKind::Create, {root_ / "a.md", root_ / "a.md"}});
  // Disconnected, rather than a message, shows that nothing was queued after the close.
  EXPECT_EQ(rx.try_recv().error(), channel::RecvError::Disconnected);
}

// ---- starting ----

TEST(WatchIntoTest, AMissingRootIsAnIoErrorWithTheRootAsGiven) {
  TempDir dir;
  auto [tx, rx] = channel::make_channel<WatchEvent>();
  // The root includes a ".." step through a missing folder. The error must carry the path exactly
  // as given, neither normalized nor resolved.
  const auto watch = watch_into(dir / "missing/../missing", "t", tx);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().kind(), TovikError::Kind::IoAt);
  EXPECT_EQ(watch.error().path(), dir / "missing/../missing");
  EXPECT_TRUE(watch.error().io_error().not_found());
}

// A regular file as the root fails with Kind::Other and a "watch error: " message, unlike the IoAt
// error given for a missing root.
TEST(WatchIntoTest, ARootThatIsAFileCannotBeWatched) {
  TempDir dir;
  auto [tx, rx] = channel::make_channel<WatchEvent>();
  const auto watch = watch_into(dir.write("file.md"), "t", tx);
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().kind(), TovikError::Kind::Other);
  EXPECT_THAT(watch.error().to_string(), ::testing::StartsWith("watch error: "));
}

// ---- one entry of a folder ----

TEST(WatchEntryTest, TellsOfEveryChangeToTheEntryAndOfNoOther) {
  TempDir dir;
  std::mutex mutex;
  std::condition_variable told;
  int changes = 0;
  // The callback runs on the watcher's thread. It counts under the mutex and notifies after
  // unlocking, so a waiter that wakes always sees the new count.
  auto watch = watch_entry(dir.path(), "trees.json", [&] {
    {
      std::lock_guard lock(mutex);
      ++changes;
    }
    told.notify_all();
  });
  ASSERT_TRUE(watch) << watch.error();
  // Blocks until at least COUNT notifications or PATIENCE has passed, records a failure on
  // timeout, and returns the actual count so an exact check can catch extra notifications.
  const auto wait_for = [&](int count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(told.wait_for(lock, PATIENCE, [&] { return changes >= count; })) << count;
    return changes;
  };

  // Other names first: notifications come in order, so any of theirs would
  // be counted before the one of the rename that replaces the entry.
  dir.write("other.json", "[]");
  // "trees.json.d" and "trees.json.tmp" both begin with the entry's name, so the entry must be
  // matched by whole name and not by prefix.
  dir.mkdir("trees.json.d");
  dir.write("trees.json.tmp", "[]");
  fs::rename(dir / "trees.json.tmp", dir / "trees.json");
  // Exactly one: none of the three other names produced a notification ahead of the rename.
  EXPECT_EQ(wait_for(1), 1);

  // Overwriting in place, renaming away, renaming back and removing each must add at least one
  // notification. Only lower bounds are checked from here on.
  std::ofstream(dir / "trees.json") << "[ ]";
  wait_for(2);
  fs::rename(dir / "trees.json", dir / "moved.json");
  wait_for(3);
  fs::rename(dir / "moved.json", dir / "trees.json");
  wait_for(4);
  fs::remove(dir / "trees.json");
  wait_for(5);
}

TEST(WatchEntryTest, AFolderThatIsMissingCannotBeWatched) {
  TempDir dir;
  // A missing folder fails at once; the watch does not wait for the folder to appear.
  EXPECT_FALSE(watch_entry(dir / "missing", "trees.json", [] {}));
}

// ---- a real tree changed while the watch runs ----

class LiveTest : public ::testing::Test {
 protected:
  // The watch is started on the root as given, while expected paths use the resolved root_.
  void SetUp() override { start(dir_.path()); }

  // A failing ASSERT in this void helper returns only from the helper, leaving watch_ empty.
  void start(const fs::path& given_root) {
    auto [tx, rx] = channel::make_channel<WatchEvent>();
    rx_.emplace(std::move(rx));
    auto watch = watch_into(given_root, "tree-1", std::move(tx));
    ASSERT_TRUE(watch) << watch.error().to_string();
    watch_.emplace(std::move(*watch));
  }

  // Collects events until one for REL (relative to the real root) with KIND
  // arrives; fails the test when none comes in time.
  std::vector<WatchEvent> until(const fs::path& rel,
                                std::optional<ChangeKind> kind = std::nullopt) {
    // An empty REL stands for the root itself.
    const fs::path want = rel.empty() ? root_ : root_ / rel;
    std::vector<WatchEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each wait is capped by the time left before the shared deadline, so a stream of unrelated
      // events cannot stretch the wait past PATIENCE. A timeout or a disconnect ends the loop.
      auto event = rx_->recv_timeout(deadline - std::chrono::steady_clock::now());
      if (!event) break;
      seen.push_back(*event);
      // Events that arrive before the match stay in the returned list, so callers can check
      // companions such as the Removed of a rename's old name.
      if (event->path == want && (!kind || event->kind == *kind)) return seen;
    }
    ADD_FAILURE() << "no event for " << want << "; seen:\n" << describe(seen);
    return seen;
  }

  // Writes a fresh marker file and collects everything up to its event: the
  // events of one watch arrive in order, so whatever came of earlier changes
  // is in the list.
  std::vector<WatchEvent> settle() {
    // A fresh number each call keeps an earlier marker's events from ending this wait.
    const std::string name = "marker-" + std::to_string(++markers_) + ".md";
    dir_.write(name, "m");
    auto seen = until(name);
    // All of the marker's own events are dropped, whatever their kind, leaving only what earlier
    // changes caused.
    std::erase_if(seen, [&](const WatchEvent& e) { return e.path == root_ / name; });
    return seen;
  }

  TempDir dir_;
  fs::path root_ = real(dir_.path());
  std::optional<channel::Receiver<WatchEvent>> rx_;
  // Members are destroyed in reverse order: the watch stops before the receiver and the temporary
  // tree go away.
  std::optional<Watch> watch_;
  int markers_ = 0;
};

TEST_F(LiveTest, AFileIsCreatedChangedRenamedAndRemoved) {
  dir_.write("draft.md", "one");
  auto seen = until("draft.md", ChangeKind::Created);
  EXPECT_EQ(seen.back().tree_id, "tree-1");

  // Appending to an existing file must be reported as Modified.
  std::ofstream(dir_ / "draft.md", std::ios::app) << "two";
  until("draft.md", ChangeKind::Modified);

  // until stops at the Renamed of the new name. The old name's Removed must already be in the
  // list, so it arrives first.
  fs::rename(dir_ / "draft.md", dir_ / "final.md");
  seen = until("final.md", ChangeKind::Renamed);
  EXPECT_THAT(seen,
              ::testing::Contains(WatchEvent{"tree-1", root_ / "draft.md", ChangeKind::Removed}));

  fs::remove(dir_ / "final.md");
  until("final.md", ChangeKind::Removed);
}

// The file may be written before the watcher has reached c. until accepts any kind here, but the
// file must be reported, which requires new folders to be scanned for content they already hold.
TEST_F(LiveTest, NewFoldersAreWatchedAtOnceWithWhatTheyAlreadyHold) {
  fs::create_directories(dir_ / "a/b/c");
  dir_.write("a/b/c/early.md", "written before the watch may have reached c");
  until("a/b/c/early.md");
  dir_.write("a/b/c/later.md", "x");
  until("a/b/c/later.md", ChangeKind::Created);
}

// After a folder is renamed, paths inside it are reported under the new name. This is checked two
// levels deep and again after a second rename of the subfolder.
TEST_F(LiveTest, ARenamedFolderReportsUnderItsNewName) {
  fs::create_directories(dir_ / "old/sub");
  until("old/sub", ChangeKind::Created);
  fs::rename(dir_ / "old", dir_ / "new");
  const auto seen = until("new", ChangeKind::Renamed);
  EXPECT_THAT(seen, ::testing::Contains(WatchEvent{"tree-1", root_ / "old", ChangeKind::Removed}));

  dir_.write("new/sub/inside.md", "x");
  until("new/sub/inside.md", ChangeKind::Created);
  fs::rename(dir_ / "new/sub", dir_ / "new/renamed-again");
  until("new/renamed-again", ChangeKind::Renamed);
  dir_.write("new/renamed-again/deeper.md", "x");
  until("new/renamed-again/deeper.md", ChangeKind::Created);
}

// A folder moved out of the tree is reported Removed. Writes at its new place outside give
// nothing, as settle's empty list shows.
TEST_F(LiveTest, AFolderThatLeavesTheTreeIsNoLongerWatched) {
  TempDir outside;
  fs::create_directories(dir_ / "leaving/sub");
  until("leaving/sub", ChangeKind::Created);
  fs::rename(dir_ / "leaving", outside / "left");
  until("leaving", ChangeKind::Removed);

  outside.write("left/sub/after.md", "x");
  outside.write("left/after.md", "x");
  EXPECT_THAT(settle(), IsEmpty());
}

// A folder moved in is reported once as Renamed, and its existing subfolder is watched at once.
TEST_F(LiveTest, AFolderThatArrivesFromOutsideIsWatched) {
  TempDir outside;
  outside.write("incoming/sub/already.md", "x");
  fs::rename(outside / "incoming", dir_ / "incoming");
  until("incoming", ChangeKind::Renamed);
  dir_.write("incoming/sub/new.md", "x");
  until("incoming/sub/new.md", ChangeKind::Created);
}

TEST_F(LiveTest, HiddenAndNoiseNamesGiveNothing) {
  dir_.write(".git/objects/ab/cdef", "x");
  dir_.write(".hidden.md", "x");
  dir_.write("notes.md~", "x");
  dir_.write("Thumbs.db", "x");
  dir_.write("folder/.DS_Store", "x");
  const auto seen = settle();
  EXPECT_THAT(seen, ElementsAre(WatchEvent{"tree-1", root_ / "folder", ChangeKind::Created}))
      << describe(seen);
}

// Hidden to visible is reported as Renamed and the folder's contents become watched. Visible to
// hidden is reported as Removed under the old name, and later writes inside give nothing.
TEST_F(LiveTest, AHiddenFolderRenamedVisibleIsWatched) {
  dir_.write(".staging/sub/a.md", "x");
  fs::rename(dir_ / ".staging", dir_ / "staged");
  until("staged", ChangeKind::Renamed);
  dir_.write("staged/sub/b.md", "x");
  until("staged/sub/b.md", ChangeKind::Created);

  fs::rename(dir_ / "staged", dir_ / ".archived");
  until("staged", ChangeKind::Removed);
  dir_.write(".archived/sub/c.md", "x");
  EXPECT_THAT(settle(), IsEmpty());
}

TEST_F(LiveTest, NoMessageArrivesAfterTheHandleIsDropped) {
  dir_.write("before.md", "x");
  until("before.md");
  watch_.reset();
  // The watch's sender was the only one: once drained, the channel can
  // never deliver again, so nothing below can arrive.
  while (rx_->try_recv()) {
  }
  EXPECT_EQ(rx_->try_recv(), std::unexpected(channel::RecvError::Disconnected));
  dir_.write("after.md", "x");
  // A later write must produce Disconnected, not a timeout and not a message.
  EXPECT_EQ(rx_->recv_timeout(50ms), std::unexpected(channel::RecvError::Disconnected));
}

// The root is given through a directory link, and the event path must be under the link's resolved
// target.
TEST(LiveRootTest, ARootGivenThroughALinkIsWatchedAtItsRealPlace) {
  TempDir dir;
  dir.mkdir("real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto [tx, rx] = channel::make_channel<WatchEvent>();
  auto watch = watch_into(dir / "link", "t", std::move(tx));
  ASSERT_TRUE(watch) << watch.error().to_string();
  dir.write("link/a.md", "x");
  // No other change is made to the tree after the start, so the first event received is a.md's.
  const auto event = rx.recv_timeout(PATIENCE);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->path, real(dir / "real") / "a.md");
}

// ---- the platform layer under a lost queue ----

// A report function that holds the watcher's thread on its first report
// until released, so that the kernel's queue can overflow meanwhile.
class Gate {
 public:
  // Runs on the watcher's thread for each report. Error reports are not recorded but still mark
  // the gate as entered. Every call blocks until open(), and calls made after that pass straight
  // through.
  void operator()(const Report& report) {
    std::unique_lock lock(mutex_);
    if (report) reports_.push_back(*report);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // True if any report arrived within PATIENCE.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // checked starts at 0 on each call, so reports recorded before the call are also tested. The
  // result is true once a report matching MATCH is present within PATIENCE.
  bool wait_for(const std::function<bool(const Event&)>& match) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;  // each report is looked at once
    return changed_.wait_for(lock, PATIENCE, [&] {
      for (; checked < reports_.size(); ++checked)
        if (match(reports_[checked])) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> reports_;
  bool entered_ = false;
  bool open_ = false;
};

// Reads the kernel's inotify queue limit, giving 0 if the file cannot be read.
long max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  long n = 0;
  in >> n;
  return n;
}

TEST(OverflowTest, ALostQueueStillLeavesEveryFolderWatched) {
  const long limit = max_queued_events();
  if (limit <= 0 || limit > 200'000)
    GTEST_SKIP() << "inotify queue limit " << limit << " is too large to fill";
  TempDir dir;
  const fs::path root = real(dir.path());
  Gate gate;
  // std::ref makes the watcher call this gate and not a copy, so reports land where the test
  // waits.
  auto watcher = watch_recursive(root, std::ref(gate));
  ASSERT_TRUE(watcher) << watcher.error();
  // Dropped before the watcher, so that its thread is never left held.
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } open_on_exit{gate};

  // This write makes the watcher's thread enter the gate and stay there, so it reads no more
  // events while the queue fills.
  dir.write("first.md", "x");
  ASSERT_TRUE(gate.wait_entered());
  // Alternate between two files so the kernel cannot merge the events.
  const fs::path files[2] = {dir.write("one.md"), dir.write("two.md")};
  // utimensat with null times sets both times to now, producing a change event on every call.
  // limit + 16 calls go beyond what the queue can hold.
  for (long i = 0; i < limit + 16; ++i) ::utimensat(AT_FDCWD, files[i % 2].c_str(), nullptr, 0);
  // Created while the queue is full: its own event is lost.
  fs::create_directories(dir / "late/inner");
  // Releases the watcher's thread, which then reads the overflowed queue.
  gate.open();

  // Builds a matcher for a report of the given kind whose paths are exactly one path.
  const auto is = [](EventKind kind, fs::path path) {
    return [kind, path](const Event& e) {
      return e.kind == kind && e.paths == std::vector<fs::path>{path};
    };
  };
  // The overflow is expected to show up as a Modify report naming only the root.
  ASSERT_TRUE(gate.wait_for(is(EventKind::Modify, root)));
  // The creation of late/inner was lost in the overflow, so reporting found.md proves the watcher
  // rescanned and added watches for the new folders.
  dir.write("late/inner/found.md", "x");
  EXPECT_TRUE(gate.wait_for(is(EventKind::Create, root / "late/inner/found.md")));
}

}  // namespace
}  // namespace tovik_core::watch
