// Steps inside a tree: no link, wherever it is placed and whenever it is
// swapped in, carries a read or a write out of the tree. Each test runs with
// openat2 and with the component walk used where the kernel lacks it.
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/test_support.hpp"

namespace tovik_core::files {
namespace {

using testing::snapshot;
using testing::TempDir;

class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  // A true parameter makes every step use openat2, false makes it walk each component with links
  // refused, as on a kernel that lacks openat2.
  Beneath() { use_openat2_for_testing(GetParam()); }
  // Restores openat2 afterwards, so that the walk chosen for one case does not carry into the
  // tests that follow.
  ~Beneath() override { use_openat2_for_testing(true); }

  Tree open_tree() {
    auto tree = Tree::open(dir.path());
    // EXPECT rather than ASSERT: ASSERT cannot return from a function that gives a Tree, so a
    // failed open is reported and the dereference below still runs.
    EXPECT_TRUE(tree) << tree.error().to_string();
    return std::move(*tree);
  }

  // Two separate temporary folders: the tree lives in dir, and outside is the place no step may
  // reach or change.
  TempDir outside, dir;
};

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, Beneath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

TEST_P(Beneath, NoStepGoesThroughALinkThatLeavesTheTree) {
  outside.write("secret.md", "outside");
  outside.mkdir("empty");
  dir.write("mine.md", "mine");
  // Three ways out: an absolute link to the outside folder, a relative link that climbs with "..",
  // and a link to a single outside file.
  fs::create_symlink(outside.path(), dir / "out");
  fs::create_symlink("../" + outside.path().filename().string(), dir / "up");
  fs::create_symlink(outside / "secret.md", dir / "secret-link.md");
  // Taken before the tree is opened; after every case the outside folder must still match it
  // exactly.
  const auto before = snapshot(outside.path());
  const Tree tree = open_tree();

  using Step = std::function<bool(const Tree&)>;
  const auto read = [](const char* rel) {
    return [rel](const Tree& t) { return t.read_prefix(rel, 100).has_value(); };
  };
  // Every case must fail, leave outside untouched and keep mine.md in the tree, so a move that got
  // out would be seen from either side.
  const std::pair<const char*, Step> cases[] = {
      {"read through a folder link", read("out/secret.md")},
      {"read through a relative folder link", read("up/secret.md")},
      {"read a file link", read("secret-link.md")},
      {"exists through a link", [](const Tree& t) { return t.exists("out/secret.md"); }},
      {"make folders",
       [](const Tree& t) { return t.create_dir_all("out/new/deeper").has_value(); }},
      {"make a folder", [](const Tree& t) { return t.create_dir("out/new").has_value(); }},
      {"remove a folder",
       [](const Tree& t) { return t.remove_empty_dir("out/empty").has_value(); }},
      {"write whole",
       [](const Tree& t) { return t.write_whole("out/secret.md", "x").has_value(); }},
      {"write new", [](const Tree& t) { return t.write_new("up/new.md", "x").has_value(); }},
      {"move out",
       [](const Tree& t) { return t.rename_no_replace("mine.md", "out/m.md").has_value(); }},
      {"move in",
       [](const Tree& t) { return t.rename_no_replace("out/secret.md", "s.md").has_value(); }},
      {"make folders to hold",
       [](const Tree& t) { return Folders(t).create_dir_all("up/new/deeper").has_value(); }},
      {"move out between held folders",
       [](const Tree& t) {
         // A fresh Folders for each call, so no folder held by one case helps or hinders another.
         return Folders(t).rename_no_replace("mine.md", "out/m.md").has_value();
       }},
      {"move in between held folders",
       [](const Tree& t) {
         return Folders(t).rename_no_replace("out/secret.md", "s.md").has_value();
       }},
  };
  for (const auto& [name, step] : cases) {
    EXPECT_FALSE(step(tree)) << name;
    EXPECT_EQ(snapshot(outside.path()), before) << name;
    EXPECT_EQ(dir.read("mine.md"), "mine") << name;
  }
  // Replacing a link inside the tree replaces the link, never its target.
  ASSERT_TRUE(tree.write_whole("secret-link.md", "new"));
  // Outside still matches the snapshot and the name now reads "new", so the write put a regular
  // file in place of the link instead of writing through it.
  EXPECT_EQ(snapshot(outside.path()), before);
  EXPECT_EQ(dir.read("secret-link.md"), "new");
}

TEST_P(Beneath, PlainStepsWorkAndKeepTheSystemsErrors) {
  const Tree tree = open_tree();
  ASSERT_TRUE(tree.create_dir_all("a/b/c"));
  ASSERT_TRUE(tree.write_new("a/b/c/n.md", "one"));
  // The system's own EEXIST comes back unchanged, not a generic failure.
  EXPECT_EQ(tree.write_new("a/b/c/n.md", "two").error().code, EEXIST);
  ASSERT_TRUE(tree.write_whole("a/b/c/n.md", "three"));
  ASSERT_TRUE(tree.rename_no_replace("a/b/c/n.md", "n.md"));
  // Three bytes of "three", moved up from a/b/c, give "thr".
  EXPECT_EQ(tree.read_prefix("n.md", 3).value(), "thr");
  EXPECT_EQ(tree.read_prefix("gone.md", 3).error().code, ENOENT);
  // n.md is a regular file, so no folder can be made below it and the system's ENOTDIR is kept.
  EXPECT_EQ(tree.create_dir_all("n.md/x").error().code, ENOTDIR);
  // The explicit length 6 keeps the NUL and the "x" after it; without it the string would end at
  // "n.md".
  EXPECT_EQ(tree.write_new(std::string("n.md\0x", 6), "cut").error().message,
            "file name contained an unexpected NUL byte");
  ASSERT_TRUE(tree.remove_empty_dir("a/b/c"));
  EXPECT_FALSE(dir.exists("a/b/c"));
  // Only a and a/b are left of the made folders, and n.md holds the text of the last whole write.
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{
                                      {"a", "<dir>"}, {"a/b", "<dir>"}, {"n.md", "three"}}));
}

// A second thread swaps a folder of the tree for a link to outside and back,
// over and over, while the steps run: none may ever reach outside.
TEST_P(Beneath, AFolderSwappedForALinkMidPassNeverLetsAStepOut) {
  outside.write("secret.md", "outside");
  dir.write("a/secret.md", "inside");
  const auto before = snapshot(outside.path());
  // The tree is opened while a is still a real folder.
  const Tree tree = open_tree();
  {
    // The swapper exists only inside this block, so the final snapshot below is taken after the
    // swapping.
    const testing::LinkSwapper swapper(dir / "a", outside.path());
    Folders folders(tree);
    // The round number goes into every new name, so a write_new or move is never refused merely
    // because an earlier round made that name.
    for (int round = 0; round < 1000; ++round) {
      const std::string n = std::to_string(round);
      // A step may fail while a is a link; one that succeeds must have read the inside file, never
      // "outside".
      if (auto text = tree.read_prefix("a/secret.md", 100)) {
        EXPECT_EQ(*text, "inside");
      }
      (void)tree.write_whole("a/secret.md", "inside");
      (void)tree.create_dir_all("a/made/" + n);
      (void)tree.write_new("a/new-" + n + ".md", "x");
      (void)tree.rename_no_replace("a/new-" + n + ".md", "a/moved-" + n + ".md");
      (void)folders.create_dir_all("a/held/" + n);
      (void)folders.rename_no_replace("a/moved-" + n + ".md", "a/held/" + n + "/moved.md");
    }
  }
  // Writes, folders, moves and held-folder moves across 1000 rounds have left the outside folder
  // exactly as before.
  EXPECT_EQ(snapshot(outside.path()), before);
}

// A held folder stays the folder it was opened as: once a move takes it
// elsewhere, its old path is opened afresh.
TEST_P(Beneath, HeldFoldersFollowTheMovesMadeThroughThem) {
  dir.write("f.md", "f");
  dir.write("g.md", "g");
  const Tree tree = open_tree();
  Folders folders(tree);
  // Makes x and x/y and holds them, so the move below is one rename into the held x/y.
  ASSERT_TRUE(folders.create_dir_all("x/y"));
  ASSERT_TRUE(folders.rename_no_replace("f.md", "x/y/f.md"));
  // Moving x to z lets go of what was held below x; the held x/y now lies at z/y.
  ASSERT_TRUE(folders.rename_no_replace("x", "z"));
  // Opened afresh as a new x/y, not the folder that moved to z/y.
  ASSERT_TRUE(folders.create_dir_all("x/y"));
  // g.md lands in the new x/y; if the held folder were still used it would land in z/y beside
  // f.md.
  ASSERT_TRUE(folders.rename_no_replace("g.md", "x/y/g.md"));
  // g.md already stands at x/y/g.md, so the move is refused instead of replacing it.
  EXPECT_EQ(folders.rename_no_replace("z/y/f.md", "x/y/g.md").error().code, EEXIST);
  // A missing source keeps the system's ENOENT.
  EXPECT_EQ(folders.rename_no_replace("gone.md", "x/gone.md").error().code, ENOENT);
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"x", "<dir>"},
                                                                      {"x/y", "<dir>"},
                                                                      {"x/y/g.md", "g"},
                                                                      {"z", "<dir>"},
                                                                      {"z/y", "<dir>"},
                                                                      {"z/y/f.md", "f"}}));
}

TEST(Files, AFailedFolderKeepsTheSystemsOwnError) {
  // /sys refuses new folders (EPERM) while a status call there says ENOENT:
  // the error told must be the refusal.
  const char* probe = "/sys/tovik-probe";
  // A successful probe means /sys accepts folders here, so it is removed and the test cannot show
  // anything.
  if (::mkdir(probe, 0777) == 0) {
    ::rmdir(probe);
    GTEST_SKIP() << "folders can be made in /sys here";
  }
  // Saved straight after mkdir, before any other call can change errno.
  const int refused = errno;
  // ENOENT from mkdir means there is no refusing /sys to test against.
  if (refused == ENOENT) GTEST_SKIP() << "no folder refuses here";
  // The refusal from making the first missing folder must be reported, not the ENOENT a status
  // call there would give.
  EXPECT_EQ(create_dir_all("/sys/tovik-probe/state/receipts").error().code, refused);
  // The writability check likewise must not report the folder as missing.
  EXPECT_EQ(check_writable_dir("/sys").error().code == ENOENT, false);
}

TEST(Files, ALockedFileAppearsWholeAndLockedUntilItsWriterLetsGo) {
  TempDir dir;
  auto held = create_locked(dir / "j", "first\n");
  ASSERT_TRUE(held) << held.error().to_string();
  // Right after creation the file is already there with its whole first line.
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"j", "first\n"}}));
  ASSERT_TRUE(append_durably(held->get(), "second\n"));
  EXPECT_EQ(dir.read("j"), "first\nsecond\n");
  // While held holds the lock, another try to take it fails at once instead of waiting.
  EXPECT_EQ(open_locked(dir / "j").error().code, EWOULDBLOCK);
  // An existing file is never created over, even by the same kind of call.
  EXPECT_EQ(create_locked(dir / "j", "other").error().code, EEXIST);
  // Closing the descriptor ends the flock, so the next open_locked can take it.
  held->reset();
  EXPECT_TRUE(open_locked(dir / "j"));
  EXPECT_EQ(open_locked(dir / "missing").error().code, ENOENT);
}

TEST(Files, AWritableFolderCheckLeavesNothingBehind) {
  TempDir dir;
  ASSERT_TRUE(check_writable_dir(dir.path()));
  // The probe file made to check writability leaves no name in the folder.
  EXPECT_TRUE(snapshot(dir.path()).empty());
  dir.write("file");
  // A regular file is not a folder to write in, and the system's ENOTDIR is kept.
  EXPECT_EQ(check_writable_dir(dir / "file").error().code, ENOTDIR);
}

TEST(Files, AFolderStateNeverFollowsALink) {
  TempDir dir;
  dir.mkdir("folder");
  dir.write("file");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
  // A link to a name that does not exist still counts as a link, since the link is never followed.
  std::filesystem::create_directory_symlink(dir / "gone", dir / "dangling");
  const std::pair<const char*, FolderState> cases[] = {
      {"folder", FolderState::Folder}, {"link", FolderState::Link},
      {"dangling", FolderState::Link}, {"file", FolderState::Missing},
      {"nothing", FolderState::Missing},
  };
  for (const auto& [name, state] : cases) EXPECT_EQ(folder_state(dir / name), state) << name;
}

}  // namespace
}  // namespace tovik_core::files
