/*
 * Tests the lock and unlock tools against a real store kept in a temporary state folder named
 * through TOVIK_STATE_DIR. The fixture saves one tree, demo with id t-1, rooted in a temporary
 * project folder and already locking docs/old and src. stored_locks reads those locks back from
 * disk after each call. Cases cover which tool names the module owns and its schema text, how
 * subpaths are normalized and refused, and concurrent updates. They also cover exact-match
 * unlocking, the git heads-up, a missing root, and the message for each failure stage.
 */
#include "mcp/tools/locks.hpp"

#include <sys/resource.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "core/test_support.hpp"

namespace tovik_mcp::tools::locks {
namespace {

using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

class LockTools : public ::testing::Test {
 protected:
  // Members are built before this body runs, so env already points saving at the state folder.
  LockTools() {
    auto tree = tovik_core::Tree::create("demo", project.path());
    tree.id = "t-1";
    tree.locks.relative = {"docs/old", "src"};
    tovik_core::Store store;
    store.trees.push_back(tree);
    EXPECT_TRUE(store.save());
  }

  // Dereferences the outcome because every name passed here is one the module owns.
  ToolResult run(std::string_view name, Json arguments) { return *call(name, arguments); }

  std::vector<std::string> stored_locks() {
    auto store = tovik_core::Store::load();
    EXPECT_TRUE(store);
    std::vector<std::string> out;
    // Returned in stored order, which the tests expect to be sorted.
    for (const auto& path : store->get("t-1")->locks.relative) out.push_back(path.string());
    return out;
  }

  TempDir state, project;
  // Must stay declared after state, because its value reads state's path.
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().string()};
};

TEST_F(LockTools, OwnExactlyLockAndUnlock) {
  // Name matching is case sensitive and ignores tools owned by other modules.
  EXPECT_FALSE(call("Lock", Json::object()));
  EXPECT_FALSE(call("list_trees", Json::object()));
  const auto defs = definitions();
  // The dump pins the lock definition's exact wording, with keys sorted and additionalProperties
  // false.
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(
      defs[0].to_json().dump(),
      R"({"description":"mark a subtree off limits so tovik leaves it untouched. pass a subpath for one )"
      R"(folder or file, or omit it to lock the whole tree. the sibling unlock reverses this.","inputSchema":)"
      R"({"additionalProperties":false,"properties":{"subpath":{"description":"the path inside the tree to )"
      R"(lock, relative to its root. omit to lock the whole tree.","type":"string"},"tree":{"description":)"
      R"("which tree, by name, id, or folder path.","type":"string"}},"required":["tree"],"type":"object"},)"
      R"("name":"lock"})");
}

TEST_F(LockTools, LockWithoutSubpathLocksTheWholeTree) {
  // A blank subpath trims to empty, which locks the whole tree and is stored as an empty entry.
  const auto result = run("lock", {{"tree", "demo"}, {"subpath", "   "}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text,
            "locked the whole tree. tovik will leave it untouched (unlock reopens it).");
  EXPECT_EQ(*result->structured,
            (Json{{"locked", "the whole tree"}, {"tree", "t-1"}, {"whole_tree", true}}));
  // The empty entry sorts ahead of the fixture's two locks.
  EXPECT_EQ(stored_locks(), (std::vector<std::string>{"", "docs/old", "src"}));
}

TEST_F(LockTools, LockTakesTheTrimmedSubpathAsWrittenOnce) {
  for (int i = 0; i < 2; ++i) {
    // The tree query is trimmed too, so " t-1 " finds the tree by id; repeating the call adds
    // nothing.
    const auto result = run("lock", {{"tree", " t-1 "}, {"subpath", " notes/new "}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "locked notes/new. tovik will leave it untouched (unlock reopens it).");
    EXPECT_EQ(*result->structured,
              (Json{{"locked", "notes/new"}, {"tree", "t-1"}, {"whole_tree", false}}));
  }
  // Doubled and trailing slashes normalize to notes/new, so three locks still leave one entry.
  ASSERT_TRUE(run("lock", {{"tree", "demo"}, {"subpath", "notes//new/"}}));
  EXPECT_EQ(stored_locks(), (std::vector<std::string>{"docs/old", "notes/new", "src"}));
}

TEST_F(LockTools, SubpathsAreTakenAsPathsInsideTheTree) {
  project.mkdir("deep");
  // The link lives in the state folder and points at the project, checking that a path reached
  // through it still maps into the tree.
  std::filesystem::create_directory_symlink(project.path(), state / "via-link");
  const std::string root = project.path().string();
  // Each case pairs a spelling with the subpath it must be stored as; folded dot-dot segments may
  // pass through folders that do not exist, like old and new.
  const struct {
    std::string given;
    std::string stored;  // "" is the whole tree
  } cases[] = {
      {"./deep", "deep"},
      {"deep/./inner/.", "deep/inner"},
      {"old/../deep", "deep"},
      {root + "/deep", "deep"},
      {(state / "via-link/deep").string(), "deep"},
      {root + "/new/../deep/", "deep"},
      {".", ""},
      {root, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto locked = run("lock", {{"tree", "demo"}, {"subpath", c.given}});
    ASSERT_TRUE(locked) << locked.error();
    const std::string label = c.stored.empty() ? "the whole tree" : c.stored;
    EXPECT_EQ(locked->text, "locked " + label + ". tovik will leave it untouched (unlock reopens it).");
    EXPECT_EQ((*locked->structured)["locked"], label);
    auto store = tovik_core::Store::load();
    // A lock on the stored subpath covers paths below it, and a whole-tree lock covers any path.
    EXPECT_TRUE(store->get("t-1")->locks.is_locked(c.stored.empty() ? "any" : c.stored + "/x"));

    // Unlocking with the same spelling removes the same entry, leaving only the fixture's locks.
    const auto unlocked = run("unlock", {{"tree", "demo"}, {"subpath", c.given}});
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ((*unlocked->structured)["unlocked"], label);
    EXPECT_EQ(stored_locks(), (std::vector<std::string>{"docs/old", "src"}));
  }

  // Each of these resolves outside the root, including a sibling folder whose name only starts
  // with the root's path; both tools refuse it and echo the spelling back.
  for (const std::string& outside : std::vector<std::string>{"..", "../other", "deep/../../other", "/etc",
                                    root + "/../other", root + "-sibling/x"}) {
    for (const char* tool : {"lock", "unlock"}) {
      const auto refused = run(tool, {{"tree", "demo"}, {"subpath", outside}});
      ASSERT_FALSE(refused) << tool << " " << outside;
      EXPECT_EQ(refused.error(), "the subpath " + outside +
                                     " leaves the tree; pass a path inside it, relative to its root.");
    }
  }
  // Refused calls left the stored locks unchanged.
  EXPECT_EQ(stored_locks(), (std::vector<std::string>{"docs/old", "src"}));
}

// Each thread locks forty subpaths in its own tree; if either update saved a store read before the
// other's change, locks would be lost and the counts would fall short.
TEST_F(LockTools, LockKeepsWhatAnotherProgramSavedSinceTheStoreWasRead) {
  // Calls racing in two threads stand in for two programs: each one's change
  // is made to the file as it is when that change is saved.
  {
    auto store = tovik_core::Store::load();
    auto second = tovik_core::Tree::create("other", project.path() / "other");
    second.id = "t-2";
    store->trees.push_back(second);
    ASSERT_TRUE(store->save());
  }
  constexpr int kEach = 40;
  const auto locker = [this](std::string tree) {
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(run("lock", {{"tree", tree}, {"subpath", "n" + std::to_string(i)}}));
  };
  std::thread first(locker, "t-1"), second(locker, "t-2");
  first.join();
  second.join();
  auto store = tovik_core::Store::load();
  // t-1 holds its two fixture locks plus forty new ones; t-2 only its forty.
  EXPECT_EQ(store->get("t-1")->locks.relative.size(), std::size_t{kEach + 2});
  EXPECT_EQ(store->get("t-2")->locks.relative.size(), std::size_t{kEach});
}

TEST_F(LockTools, UnlockRemovesOnlyTheEqualEntry) {
  struct Case {
    std::string subpath;
    std::string text;
    std::vector<std::string> left;
  };
  // docs and the empty subpath match no stored entry, so each removes nothing even though docs/old
  // lies under both; docs/old/ removes docs/old while the reply echoes it with its slash.
  const Case cases[] = {
      {"docs", "unlocked docs. tovik may tend it now (lock reverses this).", {"docs/old", "src"}},
      {"",
       "unlocked the whole tree. tovik may tend it now (lock reverses this).",
       {"docs/old", "src"}},
      {"docs/old/", "unlocked docs/old/. tovik may tend it now (lock reverses this).", {"src"}},
  };
  for (const auto& c : cases) {
    const auto result = run("unlock", {{"tree", "demo"}, {"subpath", c.subpath}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, c.text);
    // The project holds no repos, so the warning is false and no repos key appears.
    EXPECT_EQ((*result->structured)["code_warning"], false);
    EXPECT_FALSE(result->structured->contains("repos"));
    EXPECT_EQ(stored_locks(), c.left) << c.subpath;
  }
}

TEST_F(LockTools, UnlockGivesAHeadsUpForGitRepositories) {
  // Both a .git folder and a .git file mark a repository, as apps/two shows.
  project.mkdir("apps/one/.git");
  project.write("apps/two/.git", "gitdir: elsewhere");
  project.mkdir("tools/.git");
  struct Case {
    std::string subpath;
    std::string heads_up;
    Json repos;
  };
  const std::string tail =
      "). tovik is for context, not code, so keep the code locked and unlock just the context "
      "beside it.";
  // apps holds two repos, tools one, and the whole tree all three, listed in sorted order.
  const Case cases[] = {
      {"apps", " heads up: apps holds code (2 git repos" + tail, {"apps/one", "apps/two"}},
      {"tools", " heads up: tools holds code (1 git repo" + tail, {"tools"}},
      {"",
       " heads up: this tree holds code (3 git repos" + tail,
       {"apps/one", "apps/two", "tools"}},
  };
  for (const auto& c : cases) {
    const auto result = run("unlock", {{"tree", "demo"}, {"subpath", c.subpath}});
    ASSERT_TRUE(result) << result.error();
    const std::string label = c.subpath.empty() ? "the whole tree" : c.subpath;
    EXPECT_EQ(result->text,
              "unlocked " + label + ". tovik may tend it now (lock reverses this)." + c.heads_up);
    EXPECT_EQ(*result->structured, (Json{{"code_warning", true},
                                         {"repos", c.repos},
                                         {"tree", "t-1"},
                                         {"unlocked", label},
                                         {"whole_tree", c.subpath.empty()}}));
  }

  // A repo at the project root is skipped for the subpath src, but the whole-tree unlock lists it
  // first as the empty path and counts four.
  project.mkdir(".git");
  const auto root_repo = run("unlock", {{"tree", "demo"}, {"subpath", "src"}});
  ASSERT_TRUE(root_repo);
  EXPECT_EQ((*root_repo->structured)["code_warning"], false);
  const auto whole = run("unlock", {{"tree", "demo"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole->structured)["repos"], (Json{"", "apps/one", "apps/two", "tools"}));
  EXPECT_NE(whole->text.find("this tree holds code (4 git repos)"), std::string::npos)
      << whole->text;
}

TEST_F(LockTools, UnlockOfATreeWhoseFolderIsGoneStillUnlocks) {
  // With the root gone the scan finds nothing, and the lock still comes off without a heads-up.
  std::filesystem::remove_all(project.path());
  const auto result = run("unlock", {{"tree", "t-1"}, {"subpath", "src"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "unlocked src. tovik may tend it now (lock reverses this).");
  EXPECT_EQ(stored_locks(), std::vector<std::string>{"docs/old"});
}

TEST_F(LockTools, FailuresChangeNothing) {
  for (const char* tool : {"lock", "unlock"}) {
    // A non-string tree and an argument list that is not an object both count as no tree.
    EXPECT_EQ(run(tool, {{"tree", 5}}).error(), "this tool needs a tree.");
    EXPECT_EQ(run(tool, Json::array({"demo"})).error(), "this tool needs a tree.");
    EXPECT_EQ(run(tool, {{"tree", "nope"}, {"subpath", "x"}}).error(),
              "no tree matches nope. see list_trees, or adopt it in tovik first.");
  }
  EXPECT_EQ(stored_locks(), (std::vector<std::string>{"docs/old", "src"}));

  // A store file of the wrong shape fails at the read stage, and the file is left as it was.
  state.write("trees.json", "[1]");
  const auto broken = run("lock", {{"tree", "demo"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(
      "tovik could not read its trees: serialization error: invalid type"))
      << broken.error();
  EXPECT_EQ(state.read("trees.json"), "[1]");
}

TEST_F(LockTools, ASaveThatFailsIsReported) {
  // No file may grow past zero bytes (EFBIG, even as root) while the tools run.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit no_growth = old_limit;
  no_growth.rlim_cur = 0;
  // With the soft limit at zero, reading the store still works but saving trees.json fails, so
  // both calls reach the save stage.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &no_growth), 0);
  const auto locked = run("lock", {{"tree", "demo"}, {"subpath", "notes"}});
  const auto unlocked = run("unlock", {{"tree", "demo"}, {"subpath", "src"}});
  // Limits are restored before any assertion, since a failing ASSERT returns early and would
  // otherwise leave writes blocked.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  const std::string failure =
      "tovik could not save: io error at " + (state.path() / "trees.json").string() + ": ";
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with(failure)) << locked.error();
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(unlocked.error().starts_with(failure)) << unlocked.error();
  // Neither failed save changed the stored locks.
  EXPECT_EQ(stored_locks(), (std::vector<std::string>{"docs/old", "src"}));
}

}  // namespace
}  // namespace tovik_mcp::tools::locks
