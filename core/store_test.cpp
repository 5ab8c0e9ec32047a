/*
 * Tests for the store, each run against a temporary state directory named by TOVIK_STATE_DIR:
 * loading and saving trees.json and settings.json, lookups by id and by root, in-memory edits, and
 * the read-modify-write of update(). The update tests check that a change is applied to what is on
 * disk, that a failed change or save leaves disk and memory as the tests expect, and how an
 * unreadable or missing file is handled. refresh_trees() is tested for which files it takes up and
 * that it creates none. One test runs four writer threads at once to show that no update is lost
 * under the lock. The helpers names(), add() and tree() build and compare trees briefly.
 */
#include "core/store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_core::store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  TempDir state;
  // Declared after state so that state already exists when its path is read; destroyed first,
  // which restores the variable's previous value before the folder is removed.
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().native()};
};

TEST(StateDir, EnvironmentThenHomeThenDot) {
  {
    ScopedEnv dir("TOVIK_STATE_DIR", "rel/state");
    EXPECT_EQ(storage::state_dir(), "rel/state");
  }
  {
    ScopedEnv dir("TOVIK_STATE_DIR", std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(storage::state_dir(), "/home/u/Library/Application Support/Tovik");
  }
  {
    // A value that is not text is ignored as if unset, so with HOME also unset the fallback is the
    // current directory.
    ScopedEnv dir("TOVIK_STATE_DIR", "not\xFFtext");
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(storage::state_dir(), "./Library/Application Support/Tovik");
  }
}

// With no files present, load succeeds with no trees and default settings, and save writes the
// empty list in compact form.
TEST_F(StoreTest, FirstRunIsEmptyAndSaveWritesTheFiles) {
  auto store = Store::load();
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_TRUE(store->trees.empty());
  EXPECT_EQ(store->settings, Settings{});
  ASSERT_TRUE(store->save());
  EXPECT_EQ(state.read("trees.json"), "[]");
  ASSERT_TRUE(store->settings.save());
  EXPECT_EQ(state.read("settings.json"),
            "{\n  \"default_mode\": \"auto-tidy\",\n  \"default_lock_policy\": \"all-unlocked\",\n"
            "  \"default_settle_secs\": 600,\n  \"notify\": true\n}");
}

TEST_F(StoreTest, SaveCreatesTheStateDirectoryAndRoundTrips) {
  // This overrides the fixture's variable for this test only, pointing two levels below the
  // temporary folder so that save has to create both levels.
  ScopedEnv nested("TOVIK_STATE_DIR", (state / "a/b").native());
  Store store;
  store.trees.push_back(Tree::create("one", "/r1"));
  store.trees.push_back(Tree::create("two", "/r2"));
  ASSERT_TRUE(store.save());
  auto loaded = Store::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->trees, store.trees);
  // Nothing is left behind beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(state / "a/b"), fs::directory_iterator()), 1);
}

// Settings are read field by field: absent fields keep their defaults, so a file with only notify
// still gives 600 for the settle time.
TEST_F(StoreTest, LoadFailures) {
  state.write("settings.json", R"({"notify": false})");
  auto partial = Store::load();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->settings.notify);
  EXPECT_EQ(partial->settings.default_settle_secs, 600u);

  // An empty trees.json is a parse error, unlike a missing file, which loads as no trees.
  state.write("trees.json", "");
  auto empty = Store::load();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "serialization error: EOF while parsing a value at line 1 column 0");

  state.write("trees.json", "[\"\xFF\"]");
  auto not_utf8 = Store::load();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(), "io error at " + (state / "trees.json").native() +
                                              ": stream did not contain valid UTF-8");

  fs::remove(state / "trees.json");
  state.mkdir("trees.json");
  auto folder = Store::load();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(),
            "io error at " + (state / "trees.json").native() + ": Is a directory (os error 21)");

  // trees.json is still a folder here, yet the error is of the Json kind: settings.json is loaded
  // before trees.json, so a bad settings file is reported first.
  state.write("settings.json", R"({"default_mode": "later"})");
  auto bad_settings = Store::load();
  ASSERT_FALSE(bad_settings);
  EXPECT_EQ(bad_settings.error().kind(), TovikError::Kind::Json);
}

// Serialization fails on the second tree's path, and the test expects the earlier file to be left
// byte for byte as it was.
TEST_F(StoreTest, SaveLeavesTheFileAsItWasWhenAPathIsNotUtf8) {
  Store store;
  store.trees.push_back(Tree::create("kept", "/r"));
  ASSERT_TRUE(store.save());
  const std::string before = state.read("trees.json");
  store.trees.push_back(Tree::create("bad", "/r\xFF"));
  auto saved = store.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            "serialization error: path contains invalid UTF-8 characters");
  EXPECT_EQ(state.read("trees.json"), before);
}

TEST_F(StoreTest, SaveFailsWhenTheStateDirectoryCannotBeMade) {
  // A plain file stands where a folder must be, so the state directory under it cannot be created,
  // and the error names that directory.
  state.write("blocker", "file");
  ScopedEnv blocked("TOVIK_STATE_DIR", (state / "blocker/sub").native());
  auto saved = Store{}.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            "io error at " + (state / "blocker/sub").native() + ": Not a directory (os error 20)");
}

TEST_F(StoreTest, GetByRootResolvesLinksButNotSubfolders) {
  state.mkdir("real/inner");
  fs::create_directory_symlink(state / "real", state / "link");
  Store store;
  // The trailing slash and the symlink both resolve to the same folder, so looking up the link
  // finds "first", the earliest in list order; the subfolder matches no tree.
  store.trees.push_back(Tree::create("first", (state / "real").native() + "/"));
  store.trees.push_back(Tree::create("second", state / "link"));
  store.trees.push_back(Tree::create("gone", "/no/such//root"));
  ASSERT_NE(store.get_by_root(state / "link"), nullptr);
  EXPECT_EQ(store.get_by_root(state / "link")->name, "first");
  EXPECT_EQ(store.get_by_root(state / "real/inner"), nullptr);
  // "gone" has no folder on disk and a doubled slash in its stored root, and the test expects it
  // to be found by the single-slash spelling.
  ASSERT_NE(store.get_by_root("/no/such/root"), nullptr);
  EXPECT_EQ(store.get_by_root("/no/such/root")->name, "gone");
}

TEST_F(StoreTest, EditsReportMissingTreesAndLinks) {
  Store store;
  Tree tree = Tree::create("t", "/t");
  auto link = LinkedResource::create("x", {ResourceIdentity::Url{"https://x"}});
  // The same link appears twice so that one detach_link can be seen to remove every entry with
  // that id; two of the three entries go and only "y" remains.
  tree.linked = {link, LinkedResource::create("y", {ResourceIdentity::Tree{"z"}}), link};
  store.trees.push_back(tree);

  EXPECT_EQ(store.detach_link("nope", link.id).error().to_string(), "tree nope not found");
  // An empty link id is an ordinary miss reported with link_not_found, and the message ends with
  // the empty id.
  EXPECT_EQ(store.detach_link(tree.id, "").error().to_string(), "no linked resource with id ");
  ASSERT_TRUE(store.detach_link(tree.id, link.id));
  ASSERT_EQ(store.trees[0].linked.size(), 1u);
  EXPECT_EQ(store.trees[0].linked[0].label, "y");

  meetings::MeetingSourceConfig source{true, {meetings::MeetingSourceKind::Folder{"/notes"}}};
  EXPECT_EQ(store.set_meeting_source("", source).error().to_string(), "tree  not found");
  ASSERT_TRUE(store.set_meeting_source(tree.id, source));
  EXPECT_EQ(store.trees[0].meeting_source, source);
  ASSERT_TRUE(store.set_meeting_source(tree.id, std::nullopt));
  EXPECT_FALSE(store.trees[0].meeting_source);

  auto released = store.release(tree.id);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->id, tree.id);
  EXPECT_TRUE(store.trees.empty());
  // The tree has been moved out of the list, so a second release of the same id fails with
  // TreeNotFound.
  EXPECT_EQ(store.release(tree.id).error().kind(), TovikError::Kind::TreeNotFound);
  ASSERT_TRUE(store.save());
  EXPECT_EQ(state.read("trees.json"), "[]");
}

// update(): a read-modify-write of trees.json under the state directory's lock.

std::vector<std::string> names(const std::vector<Tree>& trees) {
  std::vector<std::string> out;
  for (const auto& t : trees) out.push_back(t.name);
  return out;
}

// Returns success so it can serve directly as an update() change.
Result<void> add(Store& s, const std::string& name) {
  s.trees.push_back(Tree::create(name, "/r/" + name));
  return {};
}

// The held tree never reaches disk: update() starts from the file another store saved, then makes
// this store hold the result, while this store's own settings stay as they were.
TEST_F(StoreTest, UpdateChangesWhatIsOnDiskNotWhatThisStoreHeld) {
  Store stale;
  stale.settings.notify = false;
  stale.trees.push_back(Tree::create("only in memory", "/m"));
  Store other;
  ASSERT_TRUE(add(other, "saved by another program"));
  ASSERT_TRUE(other.save());

  ASSERT_TRUE(stale.update([](Store& s) { return add(s, "mine"); }));
  EXPECT_EQ(names(stale.trees), (std::vector<std::string>{"saved by another program", "mine"}));
  EXPECT_FALSE(stale.settings.notify);
  EXPECT_EQ(names(Store::load()->trees), names(stale.trees));
  // The lock file is left in place after the update finishes.
  EXPECT_TRUE(state.exists("trees.json.lock"));
}

TEST_F(StoreTest, UpdateThatFailsChangesNothing) {
  Store disk;
  ASSERT_TRUE(add(disk, "kept"));
  ASSERT_TRUE(disk.save());
  const std::string before = state.read("trees.json");

  Store store;
  ASSERT_TRUE(add(store, "held"));
  // The change empties its copy and then fails; update() applied it to a separate Store, so the
  // held trees and the file stay as they were.
  auto failed = store.update([](Store& s) -> Result<void> {
    s.trees.clear();
    return std::unexpected(TovikError::tree_not_found("x"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "tree x not found");
  EXPECT_EQ(names(store.trees), std::vector<std::string>{"held"});
  EXPECT_EQ(state.read("trees.json"), before);
}

TEST_F(StoreTest, UpdateWhoseSaveFailsKeepsTheChangeInMemory) {
  Store store;
  // With no trees.json, the change starts from an empty list, adds a tree whose path cannot be
  // serialized, and the save fails before any file is written, yet memory holds "bad".
  auto saved = store.update([](Store& s) {
    s.trees.push_back(Tree::create("bad", "/r\xFF"));
    return Result<void>{};
  });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            "serialization error: path contains invalid UTF-8 characters");
  EXPECT_EQ(names(store.trees), std::vector<std::string>{"bad"});
  EXPECT_FALSE(state.exists("trees.json"));
}

TEST_F(StoreTest, UpdateOfAnUnreadableFileFailsOrSetsItAsideAndChangesTheHeldTrees) {
  const std::string folder_error =
      "io error at " + (state / "trees.json").native() + ": Is a directory (os error 21)";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"not json", [&] { state.write("trees.json", "[{"); },
       "serialization error: EOF while parsing an object at line 1 column 2"},
      {"not utf-8", [&] { state.write("trees.json", "[\"\xFF\"]"); },
       "io error at " + (state / "trees.json").native() + ": stream did not contain valid UTF-8"},
      {"a folder", [&] { state.mkdir("trees.json/inside"); }, folder_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty state directory so that set-aside files from earlier cases do
    // not affect the count.
    fs::remove_all(state.path());
    fs::create_directory(state.path());
    c.make();
    // Names already taken this second and the next two: the set-aside copy adds "-2".
    const auto now = std::chrono::system_clock::now();
    // Creates the plain set-aside names for now, now plus one second and now plus two; if the
    // set-aside happens during any of those seconds, its plain name is taken and "-2" is added.
    for (int s = 0; s < 3; ++s) {
      const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
      state.write(std::string("trees.json.unreadable-") + stamp, "older");
    }

    Store store;
    ASSERT_TRUE(add(store, "held"));
    // The default, Unreadable::Fail, returns the load error, keeps the held trees and leaves the
    // damaged file where it is.
    auto failed = store.update([](Store& s) { return add(s, "new"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.error);
    EXPECT_EQ(names(store.trees), std::vector<std::string>{"held"});
    EXPECT_TRUE(state.exists("trees.json"));

    // The running program's trees stand in for the damaged file.
    ASSERT_TRUE(store.update([](Store& s) { return add(s, "new"); }, Unreadable::UseHeld));
    EXPECT_EQ(names(store.trees), (std::vector<std::string>{"held", "new"}));
    EXPECT_EQ(names(Store::load()->trees), (std::vector<std::string>{"held", "new"}));
    // Counts the pre-made files, which must still hold "older", separately from the single new
    // set-aside copy with the "-2" suffix.
    int older = 0, set_aside = 0;
    for (const auto& entry : fs::directory_iterator(state.path())) {
      const std::string name = entry.path().filename().native();
      if (!name.starts_with("trees.json.unreadable-")) continue;
      if (name.ends_with("-2")) {
        ++set_aside;
      } else {
        EXPECT_EQ(state.read(name), "older");
        ++older;
      }
    }
    EXPECT_EQ(older, 3);
    EXPECT_EQ(set_aside, 1);
  }
}

TEST_F(StoreTest, UpdateOfAMissingFileChangesNoTreesOrTheHeldOnes) {
  // A missing file is not an error in either mode; Fail starts from no trees, dropping "held",
  // while UseHeld starts from the held trees.
  for (const auto unreadable : {Unreadable::Fail, Unreadable::UseHeld}) {
    fs::remove(state / "trees.json");
    Store store;
    ASSERT_TRUE(add(store, "held"));
    ASSERT_TRUE(store.update([](Store& s) { return add(s, "new"); }, unreadable));
    const auto expected = unreadable == Unreadable::Fail
                              ? std::vector<std::string>{"new"}
                              : std::vector<std::string>{"held", "new"};
    EXPECT_EQ(names(store.trees), expected);
    EXPECT_EQ(names(Store::load()->trees), expected);
  }
}

TEST_F(StoreTest, RefreshTakesUpOnlyAFileThatCanBeRead) {
  Store held;
  ASSERT_TRUE(add(held, "held"));
  held.settings.notify = false;
  const struct {
    const char* name;
    std::function<void()> make;
    bool fails;
    std::vector<std::string> after;
  } cases[] = {
      {"missing", [&] { fs::remove_all(state / "trees.json"); }, false, {"held"}},
      {"not json", [&] { state.write("trees.json", "[{"); }, true, {"held"}},
      {"a folder", [&] { state.mkdir("trees.json/inside"); }, true, {"held"}},
      {"the same trees", [&] { ASSERT_TRUE(held.save()); }, false, {"held"}},
      {"saved by another program",
       [&] {
         // Copies held, so this case's file holds "held" and "theirs".
         Store other = held;
         ASSERT_TRUE(add(other, "theirs"));
         ASSERT_TRUE(other.save());
       },
       false, {"held", "theirs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state / "trees.json");
    c.make();
    // Each case starts from a fresh copy of held, so every refresh is compared against the same
    // trees.
    Store store = held;
    const auto refreshed = store.refresh_trees();
    ASSERT_EQ(refreshed.has_value(), !c.fails);
    if (refreshed) {
      // True is expected only when the trees taken up differ from the held ones; "the same trees"
      // therefore gives false even though a file was read.
      EXPECT_EQ(*refreshed, c.after != names(held.trees));
    }
    EXPECT_EQ(names(store.trees), c.after);
    // Refreshing touches only the trees, so the held settings value stays false in every case.
    EXPECT_FALSE(store.settings.notify);
  }
}

TEST(StoreRefresh, ReadsWithoutMakingAnyFileOrNeedingTheLockFile) {
  TempDir dir;
  {
    ScopedEnv env("TOVIK_STATE_DIR", (dir / "state").native());
    Store store;
    ASSERT_TRUE(add(store, "held"));
    // With the state directory absent, refresh reads nothing and creates neither the directory
    // nor, once it exists, the lock file.
    EXPECT_EQ(store.refresh_trees(), false);
    EXPECT_FALSE(dir.exists("state"));
    dir.mkdir("state");
    EXPECT_EQ(store.refresh_trees(), false);
    EXPECT_FALSE(dir.exists("state/trees.json.lock"));
  }
  // A lock file that cannot be opened: the file is read all the same.
  ScopedEnv env("TOVIK_STATE_DIR", dir.path().native());
  // A folder in place of the lock file means the shared lock cannot be taken, and refresh still
  // reads and takes up the saved trees.
  dir.mkdir("trees.json.lock");
  Store other;
  ASSERT_TRUE(add(other, "theirs"));
  ASSERT_TRUE(other.save());
  Store store;
  EXPECT_EQ(store.refresh_trees(), true);
  EXPECT_EQ(names(store.trees), std::vector<std::string>{"theirs"});
}

TEST_F(StoreTest, ConcurrentUpdatesKeepEveryChange) {
  // 4 threads times 25 updates make 100 distinct trees; the final count is expected to equal that
  // product, so no change is lost between writers.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      Store store;  // each writer has its own store, as two programs would
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(store.update(
            [&](Store& s) { return add(s, std::to_string(t) + "-" + std::to_string(i)); }));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Store::load()->trees.size(), std::size_t{kThreads * kEach});
}

// Lookups and lock removal used by the tool server.

types::Tree tree(std::string id, std::string name) {
  types::Tree t = types::Tree::create(std::move(name), "/somewhere");
  // Sets the id by hand so that a test can put two trees with the same id into one list.
  t.id = std::move(id);
  return t;
}

// Matching is on id alone, exact and case-sensitive, with no prefix match and no match on the
// name; with a duplicate id, the earlier tree wins.
TEST(StoreGet, FindsTheFirstTreeWithTheIdExactly) {
  Store store;
  store.trees = {tree("a1", "first"), tree("b2", "second"), tree("b2", "hand-edited twin")};

  ASSERT_NE(store.get("b2"), nullptr);
  EXPECT_EQ(store.get("b2")->name, "second");
  EXPECT_EQ(store.get("B2"), nullptr);
  EXPECT_EQ(store.get("b"), nullptr);
  EXPECT_EQ(store.get("first"), nullptr);
  EXPECT_EQ(Store{}.get("a1"), nullptr);
}

TEST(StoreGet, GetMutChangesTheStoredTree) {
  Store store;
  store.trees = {tree("a1", "first"), tree("b2", "second")};

  // The pointer refers to the element held in the list, so an edit made through it is seen in
  // store.trees; the test expects a lock on "docs" to cover "docs/x".
  types::Tree* found = store.get_mut("b2");
  ASSERT_NE(found, nullptr);
  found->locks.relative.insert("docs");
  EXPECT_TRUE(store.trees[1].locks.is_locked("docs/x"));
  EXPECT_EQ(store.get_mut("zz"), nullptr);
}

}  // namespace
}  // namespace tovik_core::store
