/*
 * Tests find_conflicts against real temporary trees: each case writes its files into a fresh
 * directory, then compares the whole reported vector, order included, with the expected one. The
 * cases cover each naming rule, case sensitivity, Unicode spaces and digits, the need for a base
 * beside numbered names, lookup in the copy's own folder among files only, and skipped hidden and
 * noise names. Further tests check empty trees, a missing root, the component ordering of results
 * and links to folders. PrintTo makes failing comparisons readable.
 */
#include "core/conflicts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/test_support.hpp"

namespace tovik_core::conflicts {

// gtest finds this printer by argument-dependent lookup; the table index relies on the enum's
// declared order, giving values 0, 1 and 2.
void PrintTo(const Conflict& c, std::ostream* os) {
  static const char* const kKinds[] = {"SyncConflict", "DuplicateCopy", "NumberedDuplicate"};
  *os << "{" << c.copy << " -> " << c.base << (c.base_exists ? " (present) " : " (absent) ")
      << kKinds[static_cast<int>(c.kind)] << "}";
}

namespace {

using testing::TempDir;

constexpr auto kSync = ConflictKind::SyncConflict;
constexpr auto kCopy = ConflictKind::DuplicateCopy;
constexpr auto kNumbered = ConflictKind::NumberedDuplicate;

// A failed search records a test failure and yields an empty list, so the caller's comparison
// still runs.
std::vector<Conflict> conflicts_in(const TempDir& tree) {
  auto found = find_conflicts(tree.path());
  EXPECT_TRUE(found.has_value());
  return found ? *found : std::vector<Conflict>{};
}

// Each case is a tree of its own: the files in it, then what is reported.
TEST(FindConflictsTest, Rules) {
  struct Case {
    std::vector<std::string> files;
    std::vector<Conflict> expected;
  };
  // Used both as a file to write and as the copy expected back.
  const std::string sync = "report.sync-conflict-20240101-120000-ABCDEFG.md";
  // Each expected entry is {copy, base, base_exists, kind}. Several cases pin down edges: the
  // upper-case marker is not matched, "Notes.md" is no base for "notes copy.md" because lookup is
  // case-sensitive, "notes copy copy.md" loses only its last suffix, "Chapter 2.md" alone reports
  // nothing, and in the last case "notes copy 2.md" is expected before "notes copy.md".
  const std::vector<Case> cases = {
      // The sync marker.
      {{sync}, {{sync, "report.md", false, kSync}}},
      {{sync, "report.md"}, {{sync, "report.md", true, kSync}}},
      {{"x.sync-conflict-1 copy.txt"}, {{"x.sync-conflict-1 copy.txt", "x.txt", false, kSync}}},
      {{"r.SYNC-CONFLICT-1.md"}, {}},
      // A copy of a file without extension pairs with that file, not itself.
      {{"Makefile", "Makefile.sync-conflict-20240101-120000-ABCDEFG"},
       {{"Makefile.sync-conflict-20240101-120000-ABCDEFG", "Makefile", true, kSync}}},
      {{"a.sync-conflict-1.sync-conflict-2", "b.sync-conflict-1.sync-conflict-2.md"},
       {{"a.sync-conflict-1.sync-conflict-2", "a", false, kSync},
        {"b.sync-conflict-1.sync-conflict-2.md", "b.md", false, kSync}}},
      // Conflicted copies.
      {{"notes (conflicted copy 2024-01-01).md"},
       {{"notes (conflicted copy 2024-01-01).md", "notes.md", false, kCopy}}},
      {{"notes (Conflicted Copy).md", "notes.md"},
       {{"notes (Conflicted Copy).md", "notes.md", true, kCopy}}},
      {{"a (conflicted copy) copy.txt"},
       {{"a (conflicted copy) copy.txt", "a copy.txt", false, kCopy}}},
      {{"notes\u2003(conflicted copy).md"},
       {{"notes\u2003(conflicted copy).md", "notes.md", false, kCopy}}},
      {{"notes (Ann's conflicted copy 2024).md"}, {}},
      {{"(conflicted copy).txt"}, {}},
      // Copy suffixes.
      {{"Budget copy.xlsx", "Budget.xlsx"}, {{"Budget copy.xlsx", "Budget.xlsx", true, kCopy}}},
      {{"Budget COPY 2.xlsx"}, {{"Budget COPY 2.xlsx", "Budget.xlsx", false, kCopy}}},
      {{"notes copy copy.md"}, {{"notes copy copy.md", "notes copy.md", false, kCopy}}},
      {{"photo copy"}, {{"photo copy", "photo", false, kCopy}}},
      {{"Plan\u3000 copy.md"}, {{"Plan\u3000 copy.md", "Plan.md", false, kCopy}}},
      {{"Report copy \u0663.md"}, {{"Report copy \u0663.md", "Report.md", false, kCopy}}},
      {{"notes copy.md", "Notes.md"}, {{"notes copy.md", "notes.md", false, kCopy}}},
      {{"Budget copy2.xlsx"}, {}},
      {{"archive copy.tar.gz"}, {}},
      {{"Report copyedit.md"}, {}},
      // Numbered names, reported only beside their base.
      {{"Chapter 2.md"}, {}},
      {{"Chapter 2.md", "Chapter.md"}, {{"Chapter 2.md", "Chapter.md", true, kNumbered}}},
      {{"Chapter \u0662.md", "Chapter.md"}, {{"Chapter \u0662.md", "Chapter.md", true, kNumbered}}},
      {{"Chapter\u00a0 2.md", "Chapter\u00a0.md"}, {}},
      {{"Chapter \u06621.md", "Chapter.md"},
       {{"Chapter \u06621.md", "Chapter.md", true, kNumbered}}},
      {{"x123.md", "x.md"}, {}},
      {{"Deck Copy.key"}, {{"Deck Copy.key", "Deck.key", false, kCopy}}},
      {{" copy 3.md"}, {}},
      {{" copy 3.md", " copy.md"}, {{" copy 3.md", " copy.md", true, kNumbered}}},
      // Bases are looked up in the copy's own folder, among files only.
      {{"docs/plan copy.md", "plan.md"}, {{"docs/plan copy.md", "docs/plan.md", false, kCopy}}},
      {{"docs/plan copy.md", "docs/plan.md"}, {{"docs/plan copy.md", "docs/plan.md", true, kCopy}}},
      {{"Chapter 2.md", "Chapter.md/inside.txt"}, {}},
      {{"notes copy/inside.txt"}, {}},
      // Hidden and noise names are never scanned.
      {{".notes copy.md", "x.md~"}, {}},
      {{"notes copy.md", "notes copy 2.md"},
       {{"notes copy 2.md", "notes.md", false, kCopy},
        {"notes copy.md", "notes.md", false, kCopy}}},
  };
  // A fresh tree per case keeps one case's files from serving as another's base; the first file
  // name labels a failure.
  for (const auto& c : cases) {
    TempDir tree;
    for (const auto& file : c.files) tree.write(file);
    EXPECT_EQ(conflicts_in(tree), c.expected) << c.files.front();
  }
}

// Folders, even ones named like copies, are never reported, and a missing root yields an empty
// list rather than an error.
TEST(FindConflictsTest, EmptyTreesAndMissingRootsReportNothing) {
  TempDir tree;
  EXPECT_EQ(conflicts_in(tree), std::vector<Conflict>{});
  tree.mkdir("a copy/b copy");
  EXPECT_EQ(conflicts_in(tree), std::vector<Conflict>{});
  const auto missing = find_conflicts(tree / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// The expected order puts "a/a copy.md" and "a/b copy.txt" before "a b copy.txt" and "a-b
// copy.txt", although '/' sorts after ' ' and '-' as a byte, so paths are ordered by component,
// not as raw strings.
TEST(FindConflictsTest, ComesOutInComponentOrderOfTheCopy) {
  TempDir tree;
  for (const char* file :
       {"a-b copy.txt", "a/b copy.txt", "a b copy.txt", "Z copy.md", "a/a copy.md"})
    tree.write(file);
  std::vector<std::string> copies;
  for (const auto& c : conflicts_in(tree)) copies.push_back(c.copy.native());
  EXPECT_EQ(copies, (std::vector<std::string>{"Z copy.md", "a/a copy.md", "a/b copy.txt",
                                              "a b copy.txt", "a-b copy.txt"}));
}

// The link named "photos copy" is reported, but its base is a directory, and bases are looked up
// among files only, so base_exists is false.
TEST(FindConflictsTest, ALinkToAFolderIsTestedLikeAFile) {
  TempDir tree;
  tree.mkdir("photos");
  std::filesystem::create_symlink(tree / "photos", tree / "photos copy");
  EXPECT_EQ(conflicts_in(tree), (std::vector<Conflict>{{"photos copy", "photos", false, kCopy}}));
}

}  // namespace
}  // namespace tovik_core::conflicts
