/*
 * Tests for carrying out plans, for tending passes and for undo, each run on a fresh temporary
 * tree. A test lays out files and builds planned actions with the test_support helpers. It then
 * calls apply_actions, apply_into, tend_pass, tend_pass_into or run_pass, and compares the
 * receipt's actions and a snapshot of the tree with what they should be. Most tests then undo the
 * receipt and compare the tree with its first snapshot. The tests that save receipts point
 * TOVIK_STATE_DIR at a temporary folder through ScopedEnv, so receipts land inside that folder.
 * Selection by mode is checked on plain action lists by address, because it hands back references
 * into the list it was given.
 */
#include "core/apply.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "core/digest.hpp"
#include "core/scan.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_core::error {
// Google Test finds PrintTo by argument-dependent lookup in the error's own namespace, so a
// failing comparison of two errors prints their text rather than raw bytes.
void PrintTo(const TovikError& error, std::ostream* os) {
  *os << error.to_string();
}
}  // namespace tovik_core::error

namespace tovik_core::apply {
namespace {

using engine::Confidence;
using engine::PlannedAction;
using testing::create_dir;
using testing::created;
using testing::move;
using testing::moved;
using testing::ScopedEnv;
using testing::snapshot;
using testing::TempDir;
using testing::wrote;

// A document entry as a pass records it: with the fingerprint of the text
// now at PATH under DIR, which the pass wrote.
AppliedAction wrote_in(const TempDir& dir, const char* path, std::optional<std::string> previous) {
  // Reads the document as it is now, so call it only after the pass has written it. Its hash then
  // matches the fingerprint the pass recorded for that write.
  return {AppliedAction::WroteDoc{path, std::move(previous), digest::sha256_hex(dir.read(path))}};
}
// A skip of a moved entry: `taken` stays empty for every reason but Taken, the error stays
// default, and `document` stays false.
UndoSkip skip(const char* path, UndoSkip::Reason reason, const char* taken = "") {
  return {path, reason, taken};
}
// A skip of a written document: no `taken` and no error, and `document` is true, which changes the
// wording of Gone.
UndoSkip doc_skip(const char* path, UndoSkip::Reason reason) {
  return {path, reason, {}, {}, true};
}

// Wraps each action by reference in its order, so ACTIONS must outlive the refs.
ActionRefs all(const std::vector<PlannedAction>& actions) {
  return ActionRefs(actions.begin(), actions.end());
}

// Paths are relative to the root; the empty path locks the whole tree, as the "whole tree locked"
// case below shows.
Locks locks_of(std::initializer_list<const char*> paths) {
  Locks locks;
  for (const char* p : paths) locks.relative.insert(p);
  return locks;
}

// Each case is carried out alone on the same tree, so each refusal must leave the tree exactly as
// the snapshot before it.
TEST(ApplyActions, RefusesActionsItMayNotCarryOut) {
  struct Case {
    const char* name;
    PlannedAction action;
    Locks locks;
    TovikError error;
  };
  // a.md is a source that exists, taken.md occupies a destination, and `file` is a regular file
  // for the cases that need a folder under it.
  TempDir dir;
  dir.write("a.md", "a");
  dir.write("taken.md", "t");
  dir.write("file", "f");
  // "locked destination" uses a missing source, so the lock error proves the destination's lock is
  // checked before the source is looked at. In both "under a file" cases the error names the
  // folder that had to be made (file/sub), not the file in its way.
  const std::vector<Case> cases = {
      {"locked folder", create_dir("keep/x"), locks_of({"keep"}),
       TovikError::locked_subtree("keep/x")},
      {"folder outside", create_dir("a/../../x"), {}, TovikError::outside_root("a/../../x")},
      {"absolute folder", create_dir("/tmp/x"), {}, TovikError::outside_root("/tmp/x")},
      {"locked source", move("keep/a.md", "b.md"), locks_of({"keep"}),
       TovikError::locked_subtree("keep/a.md")},
      {"locked destination, before the source is looked at", move("missing.md", "keep/a.md"),
       locks_of({"keep"}), TovikError::locked_subtree("keep/a.md")},
      {"whole tree locked", move("a.md", "b.md"), locks_of({""}),
       TovikError::locked_subtree("a.md")},
      {"source outside", move("../a.md", "b.md"), {}, TovikError::outside_root("../a.md")},
      {"destination outside", move("a.md", "/etc/a.md"), {}, TovikError::outside_root("/etc/a.md")},
      {"destination taken",
       move("a.md", "taken.md"),
       {},
       TovikError::destination_exists("taken.md")},
      {"source missing",
       move("missing.md", "new.md"),
       {},
       TovikError::io_at(dir / "missing.md", IoError::from_errno(ENOENT))},
      {"folder under a file",
       create_dir("file/sub"),
       {},
       TovikError::io_at(dir / "file/sub", IoError::from_errno(EEXIST))},
      {"destination folder under a file",
       move("a.md", "file/sub/a.md"),
       {},
       TovikError::io_at(dir / "file/sub", IoError::from_errno(EEXIST))},
  };
  // A single action per run, so the first failure is the only one.
  for (const auto& c : cases) {
    const std::vector<PlannedAction> actions = {c.action};
    const auto before = snapshot(dir.path());
    const auto result = apply_actions(dir.path(), all(actions), c.locks, "s", "t");
    ASSERT_FALSE(result) << c.name;
    // The system's own errno for a folder under a file may vary; the kind
    // and the path say which step refused.
    EXPECT_EQ(result.error().kind(), c.error.kind())
        << c.name << ": " << result.error().to_string();
    EXPECT_EQ(result.error().path(), c.error.path()) << c.name;
    // A refused action leaves nothing behind, not even the folders a move would have made.
    EXPECT_EQ(snapshot(dir.path()), before) << c.name;
  }
}

// Confidence has no effect here: apply_actions carries out whatever it is given, and only
// selection by mode looks at confidence.
TEST(ApplyActions, CarriesOutAPlanAndRecordsWhatItDid) {
  TempDir dir;
  dir.write("2024-01-08 standup.md", "1");
  dir.write("2024-01-15 standup.md", "2");
  dir.write("deck.key", "k");
  dir.write("b/old name.txt", "o");
  dir.mkdir("exists");
  dir.write("file-there", "f");
  // "./meetings/..." is kept as written, not tidied: the receipt below records that move's `to`
  // with the leading "./".
  const std::vector<PlannedAction> actions = {
      create_dir("meetings"),
      create_dir("exists"),      // a folder already there: nothing recorded
      create_dir("file-there"),  // so is a file
      move("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
      move("2024-01-15 standup.md", "./meetings/2024-01-15 standup.md", Confidence::Medium),
      {PlannedAction::Rename{"b/old name.txt", "b/new name.txt", "r", Confidence::Low}},
      {PlannedAction::Merge{{"x", "y"}, "z", "r", Confidence::High}},
      {PlannedAction::UpdateDoc{"AGENTS.md", "r", Confidence::High}},
      move("deck.key", "decks/2024/deck.key"),  // its folders are made, not recorded
  };
  // The summary and the time are copied into the receipt as given.
  const auto receipt =
      apply_actions(dir.path(), all(actions), {}, "gathering", "2026-01-02T03:04:05Z");
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  EXPECT_EQ(receipt->root, dir.path());
  EXPECT_EQ(receipt->summary, "gathering");
  EXPECT_EQ(receipt->at, "2026-01-02T03:04:05Z");
  // apply_actions sets no tree id, but it still gives the receipt a non-empty id.
  EXPECT_EQ(receipt->tree_id, std::nullopt);
  EXPECT_FALSE(receipt->id.empty());
  // Only what changed is recorded, in action order: the two create-dirs that met an existing
  // entry, the merge and the update-doc leave nothing. deck.key's move is recorded, but not the
  // two folders made for it.
  EXPECT_EQ(receipt->actions,
            (std::vector<AppliedAction>{
                created("meetings"),
                moved("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
                moved("2024-01-15 standup.md", "./meetings/2024-01-15 standup.md"),
                moved("b/old name.txt", "b/new name.txt"),
                moved("deck.key", "decks/2024/deck.key"),
            }));
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{
                                      {"b", "<dir>"},
                                      {"b/new name.txt", "o"},
                                      {"decks", "<dir>"},
                                      {"decks/2024", "<dir>"},
                                      {"decks/2024/deck.key", "k"},
                                      {"exists", "<dir>"},
                                      {"file-there", "f"},
                                      {"meetings", "<dir>"},
                                      {"meetings/2024-01-08 standup.md", "1"},
                                      {"meetings/2024-01-15 standup.md", "2"},
                                  }));

  // Undo puts every file back; the folders made for a move stay.
  ASSERT_TRUE(undo(*receipt));
  // meetings is gone because it was recorded as created and is empty again. decks and decks/2024
  // stay because no receipt entry names them.
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{
                                      {"2024-01-08 standup.md", "1"},
                                      {"2024-01-15 standup.md", "2"},
                                      {"b", "<dir>"},
                                      {"b/old name.txt", "o"},
                                      {"deck.key", "k"},
                                      {"decks", "<dir>"},
                                      {"decks/2024", "<dir>"},
                                      {"exists", "<dir>"},
                                      {"file-there", "f"},
                                  }));
}

// A directory moves as one entry with its contents, and the missing parent `archive` is made for
// it.
TEST(ApplyActions, MovesAWholeFolder) {
  TempDir dir;
  dir.write("proj/src/a.rs", "fn");
  const std::vector<PlannedAction> actions = {move("proj", "archive/proj")};
  ASSERT_TRUE(apply_actions(dir.path(), all(actions), {}, "s", "t"));
  EXPECT_EQ(dir.read("archive/proj/src/a.rs"), "fn");
  EXPECT_FALSE(dir.exists("proj"));
}

// An empty action list is not an error: the receipt carries the summary and no actions.
TEST(ApplyActions, NoActionsGiveAnEmptyReceipt) {
  TempDir dir;
  const auto receipt = apply_actions(dir.path(), {}, {}, "nothing", "t");
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->actions.empty());
  EXPECT_EQ(receipt->summary, "nothing");
}

// a.md and b.md move, c.md meets the existing done/c.md, and d.md is never tried. Only the error
// comes back, so nothing records the two moves that were made.
TEST(ApplyActions, AFailurePartWayKeepsWhatWasDoneWithoutAReceipt) {
  TempDir dir;
  dir.write("a.md", "a");
  dir.write("b.md", "b");
  dir.write("c.md", "c");
  dir.write("done/c.md", "already");
  dir.write("d.md", "d");
  const std::vector<PlannedAction> actions = {move("a.md", "done/a.md"), move("b.md", "done/b.md"),
                                              move("c.md", "done/c.md"), move("d.md", "done/d.md")};
  const auto result = apply_actions(dir.path(), all(actions), {}, "s", "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TovikError::destination_exists("done/c.md"));
  // done/c.md keeps its old text: the refused move did not replace it.
  EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{
                                      {"c.md", "c"},
                                      {"d.md", "d"},
                                      {"done", "<dir>"},
                                      {"done/a.md", "a"},
                                      {"done/b.md", "b"},
                                      {"done/c.md", "already"},
                                  }));
}

// The destination check and the rename are two calls: an entry that turns
// up in between must not be replaced. A dangling link passes the check (it
// follows links) and is still there for the rename.
TEST(ApplyActions, AMoveNeverReplacesAnEntryTheCheckDidNotSee) {
  TempDir dir;
  dir.write("a.md", "mine");
  // A link whose target does not exist: a check that follows links sees nothing at b.md, so only
  // the rename itself can refuse to replace it.
  fs::create_symlink("nowhere", dir / "b.md");
  const std::vector<PlannedAction> actions = {move("a.md", "b.md")};
  // The error is the same destination_exists a plain occupied destination gives.
  const auto result = apply_actions(dir.path(), all(actions), {}, "s", "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TovikError::destination_exists("b.md"));
  EXPECT_EQ(dir.read("a.md"), "mine");
  // The link still points where it did, and a.md has not moved.
  EXPECT_EQ(fs::read_symlink(dir / "b.md"), "nowhere");
}

// A pass that stops part way still holds what it did, so the caller can
// record it and undo it.
TEST(ApplyInto, AFailurePartWayLeavesWhatWasDoneInTheReceipt) {
  // Each file holds its own name, and done/c.md is already there to stop the third move.
  TempDir dir;
  for (const char* name : {"a.md", "b.md", "c.md"}) dir.write(name, name);
  dir.write("done/c.md", "already");
  const auto before = snapshot(dir.path());
  const std::vector<PlannedAction> actions = {move("a.md", "done/a.md"), move("b.md", "done/b.md"),
                                              move("c.md", "done/c.md")};
  Receipt receipt = Receipt::create(dir.path(), "s", "t");
  // apply_into returns only the error; what was done is read from the receipt passed in.
  EXPECT_EQ(apply_into(receipt, all(actions), {}).error(),
            TovikError::destination_exists("done/c.md"));
  EXPECT_EQ(receipt.actions,
            (std::vector<AppliedAction>{moved("a.md", "done/a.md"), moved("b.md", "done/b.md")}));
  // Undoing the partial receipt gives back the tree as it was, done/c.md included.
  ASSERT_TRUE(undo(receipt));
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A second thread swaps the destination folder for a link to outside and
// back during many passes: nothing lands outside, and every file that moved
// is in the receipt.
TEST(ApplyInto, AFolderSwappedForALinkMidPassMovesNothingOutAndNothingUnrecorded) {
  // `outside` holds a file that must never change; `dir` holds the files to move.
  TempDir outside, dir;
  outside.write("keep.md", "outside");
  const auto before = snapshot(outside.path());
  // Many separate one-move passes give the swapping thread many chances to act between the
  // destination check and the rename.
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) dir.write("in/f" + std::to_string(i) + ".md", "f");
  dir.mkdir("dest");
  Receipt receipt = Receipt::create(dir.path(), "s", "t");
  {
    // The swapper lives only for this block, so the checks below run after it is gone.
    const testing::LinkSwapper swapper(dir / "dest", outside.path());
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".md";
      const std::vector<PlannedAction> one = {
          move(("in/" + name).c_str(), ("dest/" + name).c_str())};
      (void)apply_into(receipt, all(one), {});
    }
  }

  // Nothing was added to, removed from or rewritten in the folder outside.
  EXPECT_EQ(snapshot(outside.path()), before);
  // The swapping may leave the folder under another name: count by file name.
  std::set<std::string> left_in, anywhere, recorded;
  // recursive_directory_iterator does not follow directory links by default, so `anywhere` counts
  // only files inside the tree itself.
  for (const auto& entry : fs::directory_iterator(dir / "in"))
    left_in.insert(entry.path().filename().string());
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file()) anywhere.insert(entry.path().filename().string());
  // Every entry here is a move (no create-dirs, no documents), so std::get cannot throw.
  for (const auto& action : receipt.actions)
    recorded.insert(std::get<AppliedAction::Moved>(action.value).to.filename().string());
  // All 300 files are still somewhere in the tree.
  EXPECT_EQ(anywhere.size(), static_cast<std::size_t>(kFiles));
  // Each file is either still in `in` or recorded as moved, never both and never neither.
  for (const auto& name : anywhere)
    EXPECT_NE(left_in.contains(name), recorded.contains(name)) << name;
}

// Sure means a create-dir at any confidence or any other action of high confidence. That makes the
// high merge sure, while the medium update-doc and the medium and low moves are not.
TEST(SureActions, AutoTidyKeepsCreateDirsAndHighConfidence) {
  const std::vector<PlannedAction> actions = {
      create_dir("meetings"),
      move("a", "meetings/a"),
      move("b", "meetings/b", Confidence::Medium),
      {PlannedAction::Rename{"c", "d", "r", Confidence::Low}},
      {PlannedAction::Merge{{"e"}, "f", "r", Confidence::High}},
      {PlannedAction::UpdateDoc{"AGENTS.md", "r", Confidence::Medium}},
      move("g", "meetings/g"),
  };
  // One flag per action above, in order.
  const std::vector<bool> sure = {true, true, false, false, true, false, true};
  for (std::size_t i = 0; i < actions.size(); ++i)
    EXPECT_EQ(is_sure_action(actions[i]), sure[i]) << i;

  // The list overload keeps the sure actions in their order and skips the rest: indices 0, 1, 4
  // and 6.
  const auto picked = is_sure_action(actions);
  ASSERT_EQ(picked.size(), 4u);
  // Compared by address, which proves the refs point into `actions` and are not copies.
  EXPECT_EQ(&picked[0].get(), &actions[0]);
  EXPECT_EQ(&picked[1].get(), &actions[1]);
  EXPECT_EQ(&picked[2].get(), &actions[4]);
  EXPECT_EQ(&picked[3].get(), &actions[6]);
}

// Auto-tidy carries out a group (a folder and the moves that fill it) only
// when every move of it is sure, and never makes a folder nothing fills.
TEST(SureActions, SelectForMode) {
  // Groups: x with a and b; y with c and d; y/z with e, because y/z is the deepest folder above e;
  // w with f; `empty` alone; h alone; j alone. Auto-tidy keeps y (3, 4, 5), y/z (6, 7) and j (12).
  // It drops x because b is low, w because f is medium, and h because it is medium. It drops
  // `empty` because no kept move fills it, although a create-dir on its own is sure.
  engine::Plan plan{"/t",
                    {create_dir("x"), move("a", "x/a"), move("b", "x/b", Confidence::Low),
                     create_dir("y"), move("c", "y/c"), move("d", "y/d"),
                     create_dir("y/z"), move("e", "y/z/e"),
                     create_dir("w"), move("f", "w/f", Confidence::Medium),
                     create_dir("empty"), move("g/h", "h", Confidence::Medium),
                     move("i/j", "j")},
                    "s"};
  const auto addresses = [](const ActionRefs& refs) {
    std::vector<const PlannedAction*> out;
    for (const auto& r : refs) out.push_back(&r.get());
    return out;
  };
  // The expected addresses are offsets into the plan's own action array.
  const PlannedAction* a = plan.actions.data();
  EXPECT_TRUE(select_for_mode(plan, Mode::AskFirst).empty());
  EXPECT_EQ(addresses(select_for_mode(plan, Mode::AutoTidy)),
            (std::vector<const PlannedAction*>{a + 3, a + 4, a + 5, a + 6, a + 7, a + 12}));
  // Free rein carries out every action, whatever its confidence.
  EXPECT_EQ(addresses(select_for_mode(plan, Mode::FreeRein)).size(), plan.actions.size());
}

// Members are built in declaration order, so `state` exists before `env` reads its path.
class TendPass : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir state;
  // Receipts saved during a test land in the temporary state folder.
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().string()};

  // For actions given as a list; pass_actions takes refs already chosen, such as
  // select_for_mode's.
  Result<Receipt> pass(const std::vector<PlannedAction>& actions, const Locks& locks = {},
                       const std::vector<LinkedResource>& linked = {}) {
    return pass_actions(all(actions), locks, linked);
  }
  Result<Receipt> pass_actions(const ActionRefs& actions, const Locks& locks,
                               const std::vector<LinkedResource>& linked = {}) {
    // Every pass in this fixture has the same summary, time and tree id, so receipts differ only
    // in their actions.
    return tend_pass(dir.path(), actions, locks, linked, "the summary", "2026-12-14T15:00:00Z",
                     "tree-1");
  }
};

// With no actions, the pass still writes both documents, each with no old text because neither
// existed.
TEST_F(TendPass, FirstPassWritesBothDocumentsAndUndoKeepsThem) {
  dir.mkdir("briefs");
  const auto receipt = pass({});
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  EXPECT_EQ(receipt->tree_id, "tree-1");
  EXPECT_EQ(receipt->actions, (std::vector<AppliedAction>{wrote_in(dir, "AGENTS.md", std::nullopt),
                                                          wrote_in(dir, "CLAUDE.md", std::nullopt)}));
  const std::string agents = dir.read("AGENTS.md");
  // The title is the root folder's own name. The section lists `briefs/` with the description the
  // pass gave it.
  EXPECT_EQ(agents,
            "# " + dir.path().filename().string() +
                "\n\n## Where things live\n\n- `briefs/` (current, forward-looking notes)\n");
  // With nothing of the user's to keep, CLAUDE.md holds only the import line.
  EXPECT_EQ(dir.read("CLAUDE.md"), "@AGENTS.md\n");

  // Undo keeps both documents the pass created: they had no old text to give back, and nothing is
  // deleted.
  ASSERT_TRUE(undo(*receipt));
  EXPECT_EQ(dir.read("AGENTS.md"), agents);
  EXPECT_EQ(dir.read("CLAUDE.md"), "@AGENTS.md\n");
}

TEST_F(TendPass, ASettledTreeIsLeftUntouched) {
  dir.write("notes.md", "n");
  // The first pass writes the documents, so the second finds them current.
  ASSERT_TRUE(pass({}));
  const auto before = snapshot(dir.path());
  // Nothing to write gives a receipt with no actions that still carries the tree id and the
  // summary.
  const auto receipt = pass({});
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->actions.empty());
  EXPECT_EQ(receipt->tree_id, "tree-1");
  EXPECT_EQ(receipt->summary, "the summary");
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(TendPass, LockedDocumentsAreNeitherWrittenNorRecorded) {
  dir.write("AGENTS.md", "mine\n");
  dir.write("CLAUDE.md", "rules\n");
  // AGENTS.md is locked and CLAUDE.md is not.
  const auto receipt = pass({}, locks_of({"AGENTS.md"}));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(dir.read("AGENTS.md"), "mine\n");
  // The import line goes before the user's own text, which is kept.
  EXPECT_EQ(dir.read("CLAUDE.md"), "@AGENTS.md\n\nrules\n");
  EXPECT_EQ(receipt->actions, (std::vector<AppliedAction>{wrote_in(dir, "CLAUDE.md", "rules\n")}));

  // Locking the empty path locks both documents, so nothing is written.
  const auto locked_all = pass({}, locks_of({""}));
  ASSERT_TRUE(locked_all);
  EXPECT_TRUE(locked_all->actions.empty());
}

TEST_F(TendPass, AFailedMoveStopsThePassWithoutTouchingTheDocuments) {
  dir.write("a.md", "a");
  dir.write("b.md", "b");
  // The first move succeeds and makes x; the second fails on its missing source.
  const auto result = pass({move("a.md", "x/a.md"), move("missing.md", "x/m.md")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TovikError::Kind::IoAt);
  // The error carries the absolute path of the missing source.
  EXPECT_EQ(result.error().path(), dir / "missing.md");
  // The first move stays done, and the documents are never reached.
  EXPECT_TRUE(dir.exists("x/a.md"));
  EXPECT_FALSE(dir.exists("AGENTS.md"));
  EXPECT_FALSE(dir.exists("CLAUDE.md"));
}

// A messy tree, its pass, the saved receipt, and undo restoring every file,
// the user's own documents included, with the created folders gone.
TEST_F(TendPass, UndoRestoresTheTreeExactly) {
  dir.write("2024-01-08 standup.md", "one");
  dir.write("2024-01-15 standup.md", "two");
  dir.write("2024-01-22 standup.md", "three");
  dir.write("notes/a/x.md", "lone");
  // A document with CRLF line endings: the sections the pass adds use CRLF too, as the expected
  // text below shows.
  dir.write("AGENTS.md", "# Mine\r\n\r\nHands off the vault.\r\n");
  dir.write("CLAUDE.md", "Be brief.\n");
  // vault is locked below, yet its folder is still listed in the document.
  dir.write("vault/secret.md", "s");
  const auto before = snapshot(dir.path());

  const std::vector<PlannedAction> actions = {
      create_dir("meetings"),
      move("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
      move("2024-01-15 standup.md", "meetings/2024-01-15 standup.md"),
      move("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"),
      move("notes/a/x.md", "notes/x.md", Confidence::Medium),
  };
  // One linked resource, which appears under its own section in AGENTS.md.
  const auto receipt =
      pass(actions, locks_of({"vault"}),
           {{"l1", "site", ResourceIdentity{ResourceIdentity::Url{"https://x.test"}}}});
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  // Moves come first in plan order, then the two documents, each with its old text.
  EXPECT_EQ(receipt->actions, (std::vector<AppliedAction>{
                                  created("meetings"),
                                  moved("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
                                  moved("2024-01-15 standup.md", "meetings/2024-01-15 standup.md"),
                                  moved("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"),
                                  moved("notes/a/x.md", "notes/x.md"),
                                  wrote_in(dir, "AGENTS.md", "# Mine\r\n\r\nHands off the vault.\r\n"),
                                  wrote_in(dir, "CLAUDE.md", "Be brief.\n"),
                              }));
  EXPECT_EQ(dir.read("AGENTS.md"),
            "# Mine\r\n\r\nHands off the vault.\r\n\r\n## Where things live\r\n\r\n"
            "- `meetings/` (meeting notes)\r\n- `notes/`\r\n- `vault/`\r\n"
            "\r\n## Linked resources\r\n\r\n- `site` (url): https://x.test\r\n");
  // The import line goes before the user's text, with a blank line between them.
  EXPECT_EQ(dir.read("CLAUDE.md"), "@AGENTS.md\n\nBe brief.\n");
  EXPECT_EQ(dir.read("meetings/2024-01-22 standup.md"), "three");

  // Undo runs on the receipt loaded back from storage, so the saved form must carry everything
  // undo needs.
  ASSERT_TRUE(storage::save_receipt(*receipt));
  const auto loaded = storage::load_receipt(receipt->id);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The old texts come back byte for byte, CRLF included, and meetings is removed because it is
  // empty again.
  const auto undone = undo(*loaded);
  ASSERT_TRUE(undone);
  EXPECT_TRUE(undone->complete()) << undone->outcome();
  EXPECT_EQ(snapshot(dir.path()), before);

  // The receipt stays and can be undone again: everything is back already,
  // so nothing changes and nothing is reported.
  const auto again = undo(*loaded);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->complete()) << again->outcome();
  EXPECT_EQ(snapshot(dir.path()), before);
}

// The whole road: a messy tree, the rule-based plan, the actions each mode
// carries out, the pass, and undo taking the tree back to where it was (the
// documents the pass created stay).
TEST_F(TendPass, PlannedPassAndUndoByMode) {
  dir.write("2024-01-08 standup.md", "1");
  dir.write("2024-01-15 standup.md", "2");
  dir.write("2024-01-22 standup.md", "3");
  dir.write("report-q1.txt", "q1");
  dir.write("report-q2.txt", "q2");
  dir.write("Report final.txt", "final");
  dir.write("old/lonely.pdf", "pdf");
  dir.write("src/Cargo.toml", "[package]");
  dir.write("src/a/b/c/x.rs", "fn");
  // .git and the locked src are left alone by the plan.
  dir.write(".git/config", "[core]");
  const Locks locks = locks_of({"src"});
  const auto before = snapshot(dir.path());

  engine::HeuristicTender tender;
  // A plan made by the rule-based tender from a fresh scan of the tree.
  const engine::Plan plan = tender.plan(scan::scan(dir.path()), {}, locks);
  // The nine are the free-rein receipt's entries below: two create-dirs and seven moves.
  ASSERT_EQ(plan.actions.size(), 9u);

  struct Case {
    Mode mode;
    std::vector<AppliedAction> moves;  // the receipt before its two documents
  };
  // In auto-tidy, lonely.pdf's move is not sure either: only the meetings group is carried out.
  const std::vector<Case> cases = {
      {Mode::AskFirst, {}},
      // The report family is not sure: its folder is proposed with it.
      {Mode::AutoTidy,
       {created("meetings"), moved("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
        moved("2024-01-15 standup.md", "meetings/2024-01-15 standup.md"),
        moved("2024-01-22 standup.md", "meetings/2024-01-22 standup.md")}},
      {Mode::FreeRein,
       {created("meetings"), moved("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
        moved("2024-01-15 standup.md", "meetings/2024-01-15 standup.md"),
        moved("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"), created("report"),
        moved("Report final.txt", "report/Report final.txt"),
        moved("report-q1.txt", "report/report-q1.txt"),
        moved("report-q2.txt", "report/report-q2.txt"), moved("old/lonely.pdf", "lonely.pdf")}},
  };
  for (const auto& c : cases) {
    // Each case starts from the same tree, since the previous case was undone and its documents
    // removed.
    const auto receipt = pass_actions(select_for_mode(plan, c.mode), locks);
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    // The documents come last, with no old text, because each case starts without them.
    auto expected = c.moves;
    expected.push_back(wrote_in(dir, "AGENTS.md", std::nullopt));
    expected.push_back(wrote_in(dir, "CLAUDE.md", std::nullopt));
    EXPECT_EQ(receipt->actions, expected) << types::to_string(c.mode);
    // Every moved file holds the text its source held.
    for (const auto& action : c.moves) {
      if (const auto* m = std::get_if<AppliedAction::Moved>(&action.value)) {
        EXPECT_EQ(dir.read(m->to), before.at(m->from.string())) << m->to;
      }
    }
    // old/ is still listed because moving lonely.pdf out leaves the folder in place. src/ is
    // listed although locked. Loose files come after the folders.
    if (c.mode == Mode::FreeRein) {
      EXPECT_EQ(dir.read("AGENTS.md"),
                "# " + dir.path().filename().string() +
                    "\n\n## Where things live\n\n- `meetings/` (meeting notes)\n- `old/`\n"
                    "- `report/`\n- `src/`\n- `lonely.pdf`\n");
    }

    // Saved and loaded, as in the full pass, before undoing.
    ASSERT_TRUE(storage::save_receipt(*receipt));
    const auto loaded = storage::load_receipt(receipt->id);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(undo(*loaded));
    auto after = snapshot(dir.path());
    // erase returns how many entries it removed, so 2 means both documents were still there after
    // undo.
    EXPECT_EQ(after.erase("AGENTS.md") + after.erase("CLAUDE.md"), 2u);
    EXPECT_EQ(after, before) << types::to_string(c.mode);
    // Removed by hand so the next case writes them afresh with no old text.
    fs::remove(dir / "AGENTS.md");
    fs::remove(dir / "CLAUDE.md");
  }
}

// A pass that starts from the scan its plan came from does what a pass that
// scans afresh does: the same receipt and the same documents; and the scan
// it leaves is a fresh scan of the tree it left.
TEST(TendPassFromItsScan, MatchesAPassThatScansAfresh) {
  // Makes the parent folders first, and writes in binary so CRLF text reaches the file unchanged.
  const auto put = [](const fs::path& root, const std::string& rel, std::string_view content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay_out;
    Locks locks;
    std::vector<LinkedResource> linked;
  };
  const std::vector<LinkedResource> site = {
      {"l1", "site", ResourceIdentity{ResourceIdentity::Url{"https://x.test"}}}};
  // The third case adds locked folders, a locked CLAUDE.md, a link to a folder named like a review
  // file, and a dangling link.
  const std::vector<Case> cases = {
      {"meetings and a family",
       [&](const fs::path& root) {
         for (const char* day : {"08", "15", "22"})
           put(root, std::string("2024-01-") + day + " standup.md", day);
         put(root, "report-q1.txt", "q1");
         put(root, "report-q2.txt", "q2");
         put(root, "Report final.txt", "final");
       },
       {},
       {}},
      {"a lone file lifted out of nested folders, the user's documents kept",
       [&](const fs::path& root) {
         put(root, "old/deep/lonely.pdf", "pdf");
         put(root, "AGENTS.md", "# Mine\r\n\r\nHands off.\r\n");
         put(root, "CLAUDE.md", "Be brief.\n");
       },
       {},
       site},
      {"locks and links",
       [&](const fs::path& root) {
         for (const char* day : {"08", "15", "22"})
           put(root, std::string("vault/2024-01-") + day + " standup.md", day);
         for (const char* day : {"01", "02", "03"})
           put(root, std::string("2024-02-") + day + " review.md", day);
         put(root, "src/Cargo.toml", "[package]");
         put(root, "src/a/b/c/x.rs", "fn");
         put(root, ".git/config", "[core]");
         put(root, "real/inside.md", "i");
         fs::create_symlink(root / "real", root / "2024-02-04 review.md");
         fs::create_symlink("missing", root / "dangling.md");
       },
       locks_of({"vault", "src", "CLAUDE.md"}), site},
  };
  // Each case lays out two identical trees and passes over one from a fresh scan and over the
  // other from the scan its plan came from.
  for (const auto& c : cases) {
    // Two copies of one tree, of one name, which AGENTS.md carries as its title.
    TempDir afresh_side, from_scan_side;
    // Both roots are named "project", so the AGENTS.md titles match.
    const fs::path afresh = afresh_side.mkdir("project");
    const fs::path from_scan = from_scan_side.mkdir("project");
    c.lay_out(afresh);
    c.lay_out(from_scan);
    // One tender for both plans, so both come from the same rules.
    engine::HeuristicTender tender;
    const engine::Plan afresh_plan = tender.plan(scan::scan(afresh), {}, c.locks);
    // `seen` is passed into the pass, which brings it up to date.
    scan::Scan seen = scan::scan(from_scan);
    const engine::Plan plan = tender.plan(seen, {}, c.locks);
    ASSERT_FALSE(plan.actions.empty()) << c.name;

    // The pass that scans afresh gives the expected receipt.
    Receipt expected = Receipt::create(afresh, "s", "at");
    ASSERT_TRUE(tend_pass_into(expected, all(afresh_plan.actions), c.locks, c.linked)) << c.name;
    Receipt receipt = Receipt::create(from_scan, "s", "at");
    ASSERT_TRUE(tend_pass_into(receipt, all(plan.actions), c.locks, c.linked, seen)) << c.name;

    // The same entries in the same order, fingerprints included, since both trees end with the
    // same text.
    EXPECT_EQ(receipt.actions, expected.actions) << c.name;
    EXPECT_EQ(snapshot(from_scan), snapshot(afresh)) << c.name;
    // After the pass, the scan describes the tree as it is now.
    EXPECT_EQ(seen.entries, scan::scan(from_scan).entries) << c.name;
  }
}

TEST(TendPassFromItsScan, AFailedPassLeavesAFreshScan) {
  TempDir dir;
  dir.write("a.md", "a");
  scan::Scan seen = scan::scan(dir.path());
  // The first move makes x/y and succeeds; the second makes z and then fails on its missing
  // source.
  const std::vector<PlannedAction> actions = {move("a.md", "x/y/a.md"), move("gone.md", "z/g.md")};
  Receipt receipt = Receipt::create(dir.path(), "s", "at");
  // The pass fails part-way, so the scan is taken afresh rather than patched.
  ASSERT_FALSE(tend_pass_into(receipt, all(actions), {}, {}, seen));
  // The second move made its folder before it failed; no receipt entry names it.
  EXPECT_TRUE(dir.exists("z"));
  // The fresh scan includes z and x/y/a.md, which no receipt entry names.
  EXPECT_EQ(seen.entries, scan::scan(dir.path()).entries);
}

// A folder the pass made but the user has since filled is kept; only the move out of it is undone.
TEST(Undo, KeepsACreatedFolderThatGainedAFile) {
  TempDir dir;
  dir.write("a.md", "a");
  const std::vector<PlannedAction> actions = {create_dir("new"), move("a.md", "new/a.md")};
  const auto receipt = apply_actions(dir.path(), all(actions), {}, "s", "t");
  ASSERT_TRUE(receipt);
  // A file of the user's, added after the pass.
  dir.write("new/user.md", "u");
  ASSERT_TRUE(undo(*receipt));
  EXPECT_EQ(dir.read("a.md"), "a");
  EXPECT_EQ(dir.read("new/user.md"), "u");
}

// A file's old place is rebuilt even after its whole folder chain was removed.
TEST(Undo, RecreatesTheFolderAFileCameFrom) {
  TempDir dir;
  dir.write("deep/er/a.md", "a");
  const std::vector<PlannedAction> actions = {move("deep/er/a.md", "a.md")};
  const auto receipt = apply_actions(dir.path(), all(actions), {}, "s", "t");
  ASSERT_TRUE(receipt);
  // deep and deep/er go, so undo has to make both again.
  fs::remove_all(dir / "deep");
  ASSERT_TRUE(undo(*receipt));
  EXPECT_EQ(dir.read("deep/er/a.md"), "a");
}

// Whatever the user changed since the pass is left as it is and named;
// every other change is still undone.
TEST(Undo, GoesPastWhatChangedSinceAndNamesIt) {
  using R = UndoSkip::Reason;
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> since;
    std::vector<UndoSkip> skipped;
    std::map<std::string, std::string> after;
  };
  // Each case moves a, b and deep/c into x, then changes something. Where every file goes back, x
  // is empty and is removed; where one stays in x, x stays.
  const std::vector<Case> cases = {
      {"nothing changed", [](const TempDir&) {}, {},
       {{"a.md", "a"}, {"b.md", "b"}, {"deep", "<dir>"}, {"deep/c.md", "c"}}},
      {"a moved file moved on",
       [](const TempDir& d) { fs::rename(d / "x/b.md", d / "mine.md"); },
       {skip("x/b.md", R::Gone)},
       {{"a.md", "a"}, {"mine.md", "b"}, {"deep", "<dir>"}, {"deep/c.md", "c"}}},
      {"a file's old place taken",
       [](const TempDir& d) { d.write("b.md", "new b"); },
       {skip("x/b.md", R::Taken, "b.md")},
       {{"a.md", "a"}, {"b.md", "new b"}, {"x", "<dir>"}, {"x/b.md", "b"}, {"deep", "<dir>"},
        {"deep/c.md", "c"}}},
      {"a dangling link in a file's old place",
       [](const TempDir& d) { fs::create_symlink("nowhere", d / "b.md"); },
       {skip("x/b.md", R::Taken, "b.md")},
       {{"a.md", "a"}, {"b.md", "-> nowhere"}, {"x", "<dir>"}, {"x/b.md", "b"}, {"deep", "<dir>"},
        {"deep/c.md", "c"}}},
      {"a file in place of a folder a file came from",
       [](const TempDir& d) {
         fs::remove(d / "deep");
         d.write("deep", "a file");
       },
       {{"x/c.md", R::Failed, "", IoError::from_errno(EEXIST)}},
       {{"a.md", "a"}, {"b.md", "b"}, {"deep", "a file"}, {"x", "<dir>"}, {"x/c.md", "c"}}},
      {"moved on and taken, each named in the receipt's order",
       [](const TempDir& d) {
         fs::rename(d / "x/a.md", d / "mine.md");
         d.write("b.md", "new b");
       },
       {skip("x/a.md", R::Gone), skip("x/b.md", R::Taken, "b.md")},
       {{"mine.md", "a"}, {"b.md", "new b"}, {"x", "<dir>"}, {"x/b.md", "b"}, {"deep", "<dir>"},
        {"deep/c.md", "c"}}},
  };
  // A fresh tree for each case, so the cases do not affect one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("a.md", "a");
    dir.write("b.md", "b");
    dir.write("deep/c.md", "c");
    // create_dir x first, so x is recorded as created and undo may remove it.
    const std::vector<PlannedAction> actions = {create_dir("x"), move("a.md", "x/a.md"),
                                                move("b.md", "x/b.md"), move("deep/c.md", "x/c.md")};
    const auto receipt = apply_actions(dir.path(), all(actions), {}, "s", "t");
    ASSERT_TRUE(receipt);
    // The change made since the pass, before undo runs.
    c.since(dir);
    const auto report = undo(*receipt);
    ASSERT_TRUE(report) << report.error().to_string();
    // The system's own errno for a folder under a file may vary; the path
    // and the reason say what was met.
    ASSERT_EQ(report->skipped.size(), c.skipped.size()) << report->outcome();
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_EQ(report->skipped[i].path, c.skipped[i].path);
      EXPECT_EQ(report->skipped[i].reason, c.skipped[i].reason);
      EXPECT_EQ(report->skipped[i].taken, c.skipped[i].taken);
    }
    EXPECT_EQ(snapshot(dir.path()), c.after);

    // Undone again, what is back is passed over; what was in the way still is.
    const auto again = undo(*receipt);
    ASSERT_TRUE(again);
    // The whole skips are compared here, the error included, since both runs meet the same
    // failure.
    EXPECT_EQ(again->skipped, report->skipped);
    EXPECT_EQ(snapshot(dir.path()), c.after);
  }
}

// A document goes back to its old text only while it still holds exactly
// what the pass wrote; receipts made before the fingerprint was kept give
// the old text back as they always did.
TEST(Undo, GivesADocumentItsOldTextOnlyWhileItHoldsThePassesText) {
  using R = UndoSkip::Reason;
  struct Case {
    const char* name;
    bool fingerprinted;
    std::function<void(const TempDir&)> since;
    std::vector<UndoSkip> skipped;
    std::string agents;  // AGENTS.md afterwards; "" when it is not there
  };
  // Each case writes over AGENTS.md ("mine\n") and CLAUDE.md ("rules\n"), then changes AGENTS.md
  // or not. CLAUDE.md is left alone, so it always gets its old text back.
  const std::vector<Case> cases = {
      {"untouched", true, [](const TempDir&) {}, {}, "mine\n"},
      {"edited since",
       true,
       [](const TempDir& d) { std::ofstream(d / "AGENTS.md", std::ios::app) << "my note\n"; },
       {doc_skip("AGENTS.md", R::Edited)},
       "<written>my note\n"},
      {"removed since",
       true,
       [](const TempDir& d) { fs::remove(d / "AGENTS.md"); },
       {doc_skip("AGENTS.md", R::Gone)},
       ""},
      {"a link in its place",
       true,
       [](const TempDir& d) {
         // Even one to the very text the pass wrote is not written through.
         fs::rename(d / "AGENTS.md", d / "kept.md");
         fs::create_symlink("kept.md", d / "AGENTS.md");
       },
       {doc_skip("AGENTS.md", R::Edited)},
       "<link>"},
      {"an older receipt, edited since",
       false,
       [](const TempDir& d) { std::ofstream(d / "AGENTS.md", std::ios::app) << "my note\n"; },
       {},
       "mine\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("AGENTS.md", "mine\n");
    dir.write("CLAUDE.md", "rules\n");
    // No actions, so the receipt holds only the two document writes.
    auto receipt = tend_pass(dir.path(), {}, {}, {}, "s", "t", std::nullopt);
    ASSERT_TRUE(receipt);
    ASSERT_EQ(receipt->actions.size(), 2u);
    // The text the pass wrote, which "<written>" stands for below.
    const std::string written = dir.read("AGENTS.md");
    // Dropping the fingerprints makes the receipt look like one made before fingerprints were
    // kept.
    if (!c.fingerprinted)
      for (auto& action : receipt->actions)
        std::get<AppliedAction::WroteDoc>(action.value).written_sha256.reset();
    // The change made since the pass.
    c.since(dir);

    const auto report = undo(*receipt);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->skipped, c.skipped) << report->outcome();
    // "" means the document should be gone, "<link>" that a link is still in its place, and
    // "<written>" that the written text is followed by the rest.
    std::string expected = c.agents;
    // "<written>" has 9 characters, so substr(9) keeps only what follows it.
    if (expected.starts_with("<written>")) expected = written + expected.substr(9);
    if (expected == "<link>")
      EXPECT_TRUE(fs::is_symlink(dir / "AGENTS.md"));
    else if (expected.empty())
      EXPECT_FALSE(dir.exists("AGENTS.md"));
    else
      EXPECT_EQ(dir.read("AGENTS.md"), expected);
    // CLAUDE.md was untouched since, so it gets its old text in every case.
    EXPECT_EQ(dir.read("CLAUDE.md"), "rules\n");

    // Undone again: what is back stays, and the same things are named.
    const auto again = undo(*receipt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->skipped, c.skipped);
    EXPECT_EQ(dir.read("CLAUDE.md"), "rules\n");
  }
}

TEST(Undo, ASkipNamesThePathAndWhyInTheUsersWords) {
  using R = UndoSkip::Reason;
  // Every reason as the user reads it. Gone reads "moved" for a file and "removed" for a document,
  // and a Failed skip ends with the system's message.
  const struct {
    UndoSkip skip;
    const char* text;
  } cases[] = {
      {skip("launch brief.md", R::Gone), "launch brief.md (you moved it since)"},
      {doc_skip("notes.md", R::Gone), "notes.md (you removed it since)"},
      {doc_skip("AGENTS.md", R::Edited), "AGENTS.md (you edited it since)"},
      {skip("references/a.pdf", R::Taken, "a.pdf"),
       "references/a.pdf (something else is at a.pdf now)"},
      {{"x/c.md", R::Failed, "", IoError::from_errno(EACCES)},
       "x/c.md (could not put it back: Permission denied (os error 13))"},
      {skip("caf\xC3.md", R::Gone), "caf\uFFFD.md (you moved it since)"},
  };
  // The last case is a name whose bytes are not valid UTF-8; it comes out with U+FFFD in their
  // place.
  for (const auto& c : cases) EXPECT_EQ(c.skip.to_string(), c.text);
}

TEST(Undo, TheOutcomeTellsWhatWasPutBackRestoredLeftAndKept) {
  using R = UndoSkip::Reason;
  // N copies of one move; only their count matters to the outcome.
  const auto moves = [](std::size_t n) {
    return std::vector<AppliedAction::Moved>(n, AppliedAction::Moved{"a.md", "x/a.md"});
  };
  // Each report lists skipped, put_back, restored and kept in that order, and already_back last.
  // Parts join with "; " in the order put back, restored, left, stays. Lists join with commas and
  // a final "and". One file reads "one file", and one document "stays".
  const struct {
    UndoReport report;
    const char* outcome;
  } cases[] = {
      {{}, "everything was back already"},
      {{{}, moves(1), {}, {}}, "put back one file"},
      {{{}, moves(24), {}, {}}, "put back 24 files"},
      {{{skip("launch brief.md", R::Gone), doc_skip("AGENTS.md", R::Edited)}, moves(23), {}, {}},
       "put back 23 files; left launch brief.md (you moved it since), AGENTS.md (you edited it "
       "since)"},
      {{{}, moves(3), {}, {"AGENTS.md", "CLAUDE.md"}},
       "put back 3 files; AGENTS.md and CLAUDE.md stay"},
      {{{}, {}, {"AGENTS.md"}, {}}, "restored AGENTS.md"},
      {{{}, {}, {"AGENTS.md", "CLAUDE.md"}, {"notes.md"}},
       "restored AGENTS.md and CLAUDE.md; notes.md stays"},
      {{{}, moves(1), {}, {"a.md", "b.md", "c.md"}}, "put back one file; a.md, b.md and c.md stay"},
      {{{skip("references/a.pdf", R::Taken, "a.pdf")}, moves(2), {"AGENTS.md"}, {"CLAUDE.md"}},
       "put back 2 files; restored AGENTS.md; left references/a.pdf (something else is at a.pdf "
       "now); CLAUDE.md stays"},
      {{{doc_skip("notes.md", R::Gone)}, {}, {}, {}}, "left notes.md (you removed it since)"},
      // A second undo: the documents that stay were named by the first.
      {{{}, {}, {}, {"AGENTS.md", "CLAUDE.md"}, 3}, "everything was back already"},
      // A change that only created documents.
      {{{}, {}, {}, {"AGENTS.md", "CLAUDE.md"}},
       "nothing to put back; AGENTS.md and CLAUDE.md stay"},
  };
  // The outcome is checked for each report on its own, with no undo run.
  for (const auto& c : cases) {
    EXPECT_EQ(c.report.outcome(), c.outcome);
    // complete() depends on nothing but `skipped`.
    EXPECT_EQ(c.report.complete(), c.report.skipped.empty());
  }
}

// What an undo reports is what it did on disk, in the receipt's order; a
// second undo does nothing and reports only what still stands in its way
// and the documents that stay.
TEST(Undo, TheReportSaysWhatWasPutBackRestoredLeftAndKept) {
  using R = UndoSkip::Reason;
  using Moves = std::vector<AppliedAction::Moved>;
  using Paths = std::vector<fs::path>;
  // Where the three moves of the pass put each file.
  const AppliedAction::Moved a{"a.md", "x/a.md"}, b{"b.md", "x/b.md"}, c{"c.md", "x/c.md"};
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> since;
    Moves put_back;
    Paths restored;
    Paths kept;
    std::vector<UndoSkip> skipped;
    const char* outcome;
    const char* again;  // the outcome of a second undo
  };
  // The pass writes AGENTS.md over "mine\n" and creates CLAUDE.md. So undo restores AGENTS.md and
  // keeps CLAUDE.md, which had no old text. In the third case CLAUDE.md is removed, so it is
  // neither kept nor skipped, because it had no old text to give back.
  const std::vector<Case> cases = {
      {"nothing changed",
       [](const TempDir&) {},
       {a, b, c},
       {"AGENTS.md"},
       {"CLAUDE.md"},
       {},
       "put back 3 files; restored AGENTS.md; CLAUDE.md stays",
       "everything was back already"},
      {"a file moved on and a document edited",
       [](const TempDir& d) {
         fs::rename(d / "x/b.md", d / "mine.md");
         std::ofstream(d / "AGENTS.md", std::ios::app) << "my note\n";
       },
       {a, c},
       {},
       {"CLAUDE.md"},
       {skip("x/b.md", R::Gone), doc_skip("AGENTS.md", R::Edited)},
       "put back 2 files; left x/b.md (you moved it since), AGENTS.md (you edited it since); "
       "CLAUDE.md stays",
       "left x/b.md (you moved it since), AGENTS.md (you edited it since); CLAUDE.md stays"},
      {"both documents removed",
       [](const TempDir& d) {
         fs::remove(d / "AGENTS.md");
         fs::remove(d / "CLAUDE.md");
       },
       {a, b, c},
       {},
       {},
       {doc_skip("AGENTS.md", R::Gone)},
       "put back 3 files; left AGENTS.md (you removed it since)",
       "left AGENTS.md (you removed it since)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    for (const char* name : {"a.md", "b.md", "c.md"}) dir.write(name, name);
    dir.write("AGENTS.md", "mine\n");
    const std::vector<PlannedAction> actions = {create_dir("x"), move("a.md", "x/a.md"),
                                                move("b.md", "x/b.md"), move("c.md", "x/c.md")};
    // One create-dir, three moves and the two document writes, all in one receipt.
    const auto receipt = tend_pass(dir.path(), all(actions), {}, {}, "s", "t", std::nullopt);
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    // Created x, three moves, AGENTS.md with its old text, and CLAUDE.md with none.
    ASSERT_EQ(receipt->actions.size(), 6u);
    k.since(dir);

    // The report lists moves, restores and skips in the receipt's order.
    const auto report = undo(*receipt);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->put_back, k.put_back);
    EXPECT_EQ(report->restored, k.restored);
    EXPECT_EQ(report->kept, k.kept);
    EXPECT_EQ(report->skipped, k.skipped);
    EXPECT_EQ(report->outcome(), k.outcome);
    // Each file put back sits at its `from` again with its own text.
    for (const auto& m : report->put_back) EXPECT_EQ(dir.read(m.from), m.from.string());
    if (!k.restored.empty()) {
      EXPECT_EQ(dir.read("AGENTS.md"), "mine\n");
    }

    // The second undo puts back and restores nothing, and still names the kept documents and the
    // same skips.
    const auto again = undo(*receipt);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->put_back, Moves{});
    EXPECT_EQ(again->restored, Paths{});
    EXPECT_EQ(again->kept, k.kept);
    EXPECT_EQ(again->skipped, k.skipped);
    EXPECT_EQ(again->outcome(), k.again);
  }
}

// A root swapped for a link since the pass is refused, whatever the link
// leads to: nothing moves there, and nothing in the real folder either.
TEST(RunPass, StartsNothingAtTheSystemsRootOrInASystemFolder) {
  // A temporary state folder, so the check that no receipts folder was made looks only there.
  TempDir state;
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().native()};
  // The entries at the top of "/" before the passes, compared again at the end.
  const auto top = testing::top_listing("/");
  const std::vector<PlannedAction> plan = {create_dir("kept-out")};
  const ActionRefs actions(plan.begin(), plan.end());
  // The actions alone at "/" (nothing to write even if let through); the
  // actions and the documents where the system would refuse the writes.
  const Pass root = run_pass(Receipt::create("/..", "s", "t"), {}, {});
  const Pass proc = run_pass(Receipt::create("/proc", "s", "t"), actions, {}, {});
  const Pass dev = run_pass(Receipt::create("/dev/../sys/kernel", "s", "t"), actions, {}, {});
  // All three are refused.
  ASSERT_TRUE(root.error && proc.error && dev.error);
  EXPECT_EQ(root.error->to_string(),
            "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)");
  EXPECT_EQ(proc.error->to_string(), "tovik does not tidy /proc: it is a system folder");
  EXPECT_EQ(dev.error->to_string(), "tovik does not tidy /sys/kernel: it is a system folder");
  // Each refused pass returns an empty receipt beside its error.
  for (const Pass* pass : {&root, &proc, &dev}) EXPECT_TRUE(pass->receipt.actions.empty());
  // Nothing appeared at the top of "/", not even the kept-out folder.
  EXPECT_EQ(testing::top_listing("/"), top);
  // The refusal comes before the receipts folder is made.
  EXPECT_FALSE(fs::exists(state / "receipts"));
}

// The pass runs on the real folder, which is then renamed aside, and a link takes its name.
TEST(Undo, RefusesARootThatIsALinkNow) {
  TempDir side, elsewhere;
  const fs::path root = side.mkdir("project");
  side.write("project/a.md", "a");
  const std::vector<PlannedAction> actions = {move("a.md", "x/a.md")};
  const auto receipt = apply_actions(root, all(actions), {}, "s", "t");
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  // The link leads to a folder that looks just like the tree did.
  elsewhere.write("x/a.md", "not yours");
  // The tree the receipt was made for is now at project.real.
  fs::rename(root, side / "project.real");
  // The link leads to `elsewhere`, which holds x/a.md just as the tree did after the pass.
  fs::create_symlink(elsewhere.path(), root);
  const auto there = snapshot(elsewhere.path());
  const auto real = snapshot(side / "project.real");

  // Tried with and without a trailing separator, and each spelling is refused.
  for (const fs::path& given : {root, root / ""}) {
    Receipt r = *receipt;
    r.root = given;
    const auto result = undo(r);
    ASSERT_FALSE(result) << given;
    // The error names the root as the receipt gives it, with ELOOP.
    EXPECT_EQ(result.error(), TovikError::io_at(given, IoError::from_errno(ELOOP)));
  }
  EXPECT_EQ(snapshot(elsewhere.path()), there);
  EXPECT_EQ(snapshot(side / "project.real"), real);
}

// A receipt file is input from disk: a path in it that leaves the root must
// not move or write anything, anywhere.
TEST(Undo, RefusesAReceiptThatReachesOutsideItsRoot) {
  // A file outside the tree that must keep its text.
  TempDir outside;
  const fs::path victim = outside.write("victim.txt", "keep me");
  TempDir dir;
  dir.write("moved.md", "m");
  // Each receipt pairs a move inside the root with one entry that leaves it: an absolute source, a
  // `to` that climbs out, a document write outside given as ".." or as an absolute path, or a
  // created folder that climbs out.
  const std::vector<std::vector<AppliedAction>> cases = {
      {moved("back.md", "moved.md"), moved(victim.c_str(), "x.md")},
      {moved("back.md", "moved.md"), moved("x.md", "../victim.txt")},
      {moved("back.md", "moved.md"), wrote("../victim.txt", "overwritten")},
      {moved("back.md", "moved.md"), wrote(victim.c_str(), "overwritten")},
      {moved("back.md", "moved.md"), created("a/../../x")},
  };
  // Entries set by hand, as a receipt read from disk might hold them.
  for (const auto& actions : cases) {
    Receipt receipt = Receipt::create(dir.path(), "s", "t");
    receipt.actions = actions;
    const auto result = undo(receipt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TovikError::Kind::OutsideRoot);
    EXPECT_EQ(outside.read("victim.txt"), "keep me");
    // The move inside the root was not undone either: the whole receipt was refused before any
    // change.
    EXPECT_TRUE(dir.exists("moved.md"));  // nothing at all was undone
  }
}

// An older receipt, without fingerprints, gives the old text back whatever.
TEST(Undo, AnOlderReceiptRestoresADocumentThatWasRemovedMeanwhile) {
  // An empty tree: neither document exists when undo runs.
  TempDir dir;
  Receipt receipt = Receipt::create(dir.path(), "s", "t");
  // wrote() entries here carry no fingerprint: AGENTS.md had an old text, and CLAUDE.md had none.
  receipt.actions = {wrote("AGENTS.md", "old text\n"), wrote("CLAUDE.md", std::nullopt)};
  ASSERT_TRUE(undo(receipt).value().complete());
  // Without a fingerprint the old text is written back even though the document is gone.
  EXPECT_EQ(dir.read("AGENTS.md"), "old text\n");
  // A document with no old text is not created by undo.
  EXPECT_FALSE(dir.exists("CLAUDE.md"));
}

}  // namespace
}  // namespace tovik_core::apply
