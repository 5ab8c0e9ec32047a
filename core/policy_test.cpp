/*
 * Exercises the lock policy against real temporary trees: which folders count as projects or git
 * repositories, which repositories a code check reports, the first locks each policy gives an
 * adopted tree, and which arriving paths it locks. Most tests are tables of cases run in a loop,
 * each expectation tagged with its case so a failing row names itself.
 */
#include "core/policy.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

namespace tovik_core::policy {
namespace {

using testing::TempDir;

// Copies the lock set into a vector in the set's own iteration order, so each expectation below
// lists the locks in the order the set yields them.
std::vector<fs::path> locked(const Locks& locks) {
  return {locks.relative.begin(), locks.relative.end()};
}

TEST(Policy, EveryMarkerMakesAProject) {
  for (const std::string_view marker : PROJECT_MARKERS) {
    // A fresh tree for each marker, so a marker written in an earlier round cannot make the folder
    // a project.
    TempDir dir;
    dir.write(fs::path("p") / marker);
    EXPECT_TRUE(is_project_dir(dir / "p")) << marker;
    // AGENTS.md is the one marker that counts for a folder but not for a tree's root.
    EXPECT_EQ(is_project_root(dir / "p"), marker != "AGENTS.md") << marker;
  }
  TempDir dir;
  dir.mkdir("p/.git");
  dir.mkdir("plain");
  dir.write("plain/README.md");
  fs::create_symlink("missing", dir / "dangling");
  dir.mkdir("dangling-git");
  // A .git link whose target does not exist is not counted by either check.
  fs::create_symlink("nowhere", dir / "dangling-git/.git");
  EXPECT_TRUE(is_project_dir(dir / "p"));
  EXPECT_FALSE(is_project_dir(dir / "plain"));
  // A folder that does not exist is simply not a project; no error is raised.
  EXPECT_FALSE(is_project_dir(dir / "absent"));
  EXPECT_FALSE(is_git_repo(dir / "dangling-git"));
  EXPECT_FALSE(is_project_dir(dir / "dangling-git"));
}

TEST(Policy, GitRepositoriesAndCodeCheck) {
  TempDir dir;
  dir.mkdir(".git");
  dir.mkdir("a/.git");
  dir.write("a/b/.git", "gitdir: elsewhere\n");  // a linked worktree
  dir.mkdir("ab/.git");
  dir.mkdir("c/d");
  dir.mkdir("e");
  // e/.git is a dangling link, so e is no repository and its code check below comes back empty.
  fs::create_symlink("nowhere", dir / "e/.git");
  const auto tree = scan::scan(dir.path());

  // The root appears as the empty path and comes first; "a/b" follows "a" and precedes "ab", while
  // "c" (no .git) and "e" are left out.
  EXPECT_EQ(find_git_repos(tree), (std::vector<fs::path>{"", "a", "a/b", "ab"}));
  struct Case {
    const char* subpath;
    std::optional<CodeCheck> result;
  };
  // A trailing slash in the subpath is kept as given in the result but still matches "a/b"; "a"
  // does not pick up "ab", so matching is by whole components.
  const std::vector<Case> cases = {
      {"", CodeCheck{"", {"", "a", "a/b", "ab"}}},
      {"a", CodeCheck{"a", {"a", "a/b"}}},
      {"a/b/", CodeCheck{"a/b/", {"a/b"}}},
      {"c", std::nullopt},
      {"e", std::nullopt},
      {"zzz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(code_check(tree, c.subpath), c.result) << c.subpath;

  TempDir plain;
  plain.mkdir("x");
  // A tree with no repository anywhere gives no result, even for the whole tree.
  EXPECT_EQ(code_check(scan::scan(plain.path()), ""), std::nullopt);
}

// A tree with a Rust project, a loose script, a nested folder with its own
// AGENTS.md, and notes.
void lay_out(const TempDir& dir) {
  dir.write("src/Cargo.toml");
  dir.write("src/main.rs");
  dir.write("docs/tool.py");
  dir.write("docs/sub/AGENTS.md");
  dir.write("docs/guide.md");
  dir.write("notes.md");
}

TEST(Policy, InitialLocks) {
  struct Case {
    const char* name;
    LockPolicy policy;
    const char* root_marker;  // written into the root when set
    std::vector<fs::path> locks;
  };
  // With a root marker, auto-configure also locks every top-level entry, the marker file included,
  // beside the project folders and code files it locks anyway.
  const std::vector<Case> cases = {
      {"all-locked: every top-level entry",
       LockPolicy::AllLocked,
       nullptr,
       {"docs", "notes.md", "src"}},
      {"all-unlocked: none", LockPolicy::AllUnlocked, nullptr, {}},
      {"auto-configure: project folders and code files",
       LockPolicy::AutoConfigure,
       nullptr,
       {"docs/sub", "docs/tool.py", "src", "src/main.rs"}},
      {"auto-configure: a project root locks every top-level entry too",
       LockPolicy::AutoConfigure,
       "Makefile",
       {"Makefile", "docs", "docs/sub", "docs/tool.py", "notes.md", "src", "src/main.rs"}},
      {"auto-configure: the root's own AGENTS.md does not make it a project",
       LockPolicy::AutoConfigure,
       "AGENTS.md",
       {"docs/sub", "docs/tool.py", "src", "src/main.rs"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    lay_out(dir);
    if (c.root_marker) dir.write(c.root_marker);
    EXPECT_EQ(locked(initial_locks(scan::scan(dir.path()), c.policy)), c.locks) << c.name;
  }
}

TEST(Policy, IncomingUnderAutoConfigure) {
  TempDir dir;
  lay_out(dir);
  // proj gets a marker but no scan is made; the checks below are given only the root path, and
  // "proj/x.md" is still locked.
  dir.write("proj/package.json");
  struct Case {
    const char* rel;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"new.py", true},            // a code name, wherever it lands
      {"deep/down/lib.rs", true},  //
      {"weird.rs", true},          // a folder named like code counts by its name
      {"src/readme.md", true},     // inside a project
      {"src/a/b/c.md", true},      // below one, folders not there yet
      {"docs/sub/x.md", true},     // AGENTS.md below the root counts
      {"docs/x.md", false},        //
      {"notes2.md", false},        //
      {"proj", false},             // a folder is not tested itself
      {"proj/x.md", true},         //
      {"", false},                 // the root has no folder inside the tree
  };
  for (const auto& c : cases)
    EXPECT_EQ(incoming_is_locked(LockPolicy::AutoConfigure, c.rel, dir.path()), c.locked) << c.rel;

  // Once the root is tended it holds AGENTS.md; arrivals stay unlocked.
  dir.write("AGENTS.md", "# p\n");
  // AGENTS.md alone does not make the root a project, so a loose arrival stays unlocked; go.mod
  // does, and then every arrival is locked, however deep.
  EXPECT_FALSE(incoming_is_locked(LockPolicy::AutoConfigure, "later.md", dir.path()));
  dir.write("go.mod");
  EXPECT_TRUE(incoming_is_locked(LockPolicy::AutoConfigure, "later.md", dir.path()));
  EXPECT_TRUE(incoming_is_locked(LockPolicy::AutoConfigure, "a/b/later.md", dir.path()));
}

TEST(Policy, IncomingByFixedPolicy) {
  // A root that does not exist still gives each fixed policy's answer, whatever the name: a .md
  // locked, a .py not.
  EXPECT_TRUE(incoming_is_locked(LockPolicy::AllLocked, "a.md", "/nowhere"));
  EXPECT_FALSE(incoming_is_locked(LockPolicy::AllUnlocked, "a.py", "/nowhere"));
}

TEST(Policy, LockIncoming) {
  TempDir dir;
  Tree tree = Tree::create("t", dir.path());

  tree.lock_policy = LockPolicy::AllLocked;
  // "folder/inside.md" arrives in the same call as its locked folder and is not added on its own.
  EXPECT_TRUE(lock_incoming(tree, {"new.md", "folder", "folder/inside.md"}));
  EXPECT_EQ(locked(tree.locks), (std::vector<fs::path>{"folder", "new.md"}));
  // A later arrival under a locked folder adds nothing, so the call reports false.
  EXPECT_FALSE(lock_incoming(tree, {"folder/later.md"}));
  EXPECT_EQ(tree.locks.relative.size(), 2u);

  tree.lock_policy = LockPolicy::AllUnlocked;
  // AllUnlocked adds nothing, code names included.
  EXPECT_FALSE(lock_incoming(tree, {"x.py", "y"}));

  tree.lock_policy = LockPolicy::AutoConfigure;
  dir.write("app/package.json");
  // a.md stays unlocked, app/index.md is locked because app now holds package.json, and tool.sh by
  // its code extension; the earlier locks remain.
  EXPECT_TRUE(lock_incoming(tree, {"a.md", "app/index.md", "tool.sh"}));
  EXPECT_EQ(locked(tree.locks),
            (std::vector<fs::path>{"app/index.md", "folder", "new.md", "tool.sh"}));
}

}  // namespace
}  // namespace tovik_core::policy
