/*
 * Checks the gate's verdicts against one root with vault locked, in a table that covers each way a
 * change is passed over and the first change that decides; a second test locks the whole tree.
 */
#include "core/gate.hpp"

#include <gtest/gtest.h>

namespace tovik_core::gate {
namespace {

using watch::ChangeKind;

TEST(Gate, Verdicts) {
  const fs::path root = "/home/me/Project";
  Locks locks;
  // Locks hold tree-relative paths, so vault/k.md below the root is covered by this entry.
  locks.relative.insert("vault");
  struct Case {
    const char* name;
    std::vector<Change> changes;
    GateVerdict verdict;
  };
  const GateVerdict ignored{"only ignored or locked changes", std::nullopt, false};
  // In the deciding case the locked and removed changes are passed over and a/b.md decides, so
  // c.md is never reached; the lone byte \xe9 is not UTF-8 and shows as the replacement character,
  // while the trigger keeps the raw name.
  const std::vector<Case> cases = {
      {"no changes", {}, {"no changes", std::nullopt, false}},
      {"removals only",
       {{"/home/me/Project/a.md", ChangeKind::Removed},
        {"/home/me/Project/b", ChangeKind::Removed}},
       ignored},
      {"outside the root, also a sibling that shares its name's start",
       {{"/home/me/other.md", ChangeKind::Created},
        {"/home/me/Project2/x.md", ChangeKind::Modified}},
       ignored},
      {"noise names",
       {{"/home/me/Project/.DS_Store", ChangeKind::Created},
        {"/home/me/Project/a/notes.md~", ChangeKind::Modified},
        {"/home/me/Project/a/.x.swp", ChangeKind::Modified}},
       ignored},
      {"locked paths", {{"/home/me/Project/vault/k.md", ChangeKind::Created}}, ignored},
      {"the first change that passes decides",
       {{"/home/me/Project/vault/k.md", ChangeKind::Created},
        {"/home/me/Project/gone.md", ChangeKind::Removed},
        {"/home/me/Project/a/b.md", ChangeKind::Renamed},
        {"/home/me/Project/c.md", ChangeKind::Created}},
       {"a/b.md changed", fs::path("a/b.md"), true}},
      {"the root itself",
       {{"/home/me/Project", ChangeKind::Modified}},
       {" changed", fs::path(), true}},
      {"a path given with extra separators is taken by components",
       {{"/home/me//Project/./new.md", ChangeKind::Created}},
       {"new.md changed", fs::path("new.md"), true}},
      {"a name that is not UTF-8 is shown with a replacement character",
       {{"/home/me/Project/caf\xe9.md", ChangeKind::Modified}},
       {"caf\xef\xbf\xbd.md changed", fs::path("caf\xe9.md"), true}},
  };
  // Each case's name is printed with a failing verdict, so the table shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(gate(root, locks, c.changes), c.verdict) << c.name;
}

TEST(Gate, AWholeTreeLockIgnoresEverything) {
  Locks all;
  // The empty path locks the whole tree, so even the change to the root itself, which strips to an
  // empty path, is passed over.
  all.relative.insert("");
  EXPECT_EQ(gate("/t", all, {{"/t", ChangeKind::Created}, {"/t/a.md", ChangeKind::Created}}),
            (GateVerdict{"only ignored or locked changes", std::nullopt, false}));
}

}  // namespace
}  // namespace tovik_core::gate
