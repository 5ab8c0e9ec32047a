#include "core/apply.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "core/scan.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_core::error {
void PrintTo(const TovikError& error, std::ostream* os) {
  *os << error.to_string();
}
}  // namespace tovik_core::error

namespace tovik_core::apply {
namespace {

using engine::Confidence;
using engine::PlannedAction;
using testing::created;
using testing::moved;
using testing::ScopedEnv;
using testing::snapshot;
using testing::TempDir;
using testing::wrote;

PlannedAction create_dir(const char* path) {
  return {PlannedAction::CreateDir{path, "r"}};
}
PlannedAction move(const char* from, const char* to, Confidence c = Confidence::High) {
  return {PlannedAction::Move{from, to, "r", c}};
}

ActionRefs all(const std::vector<PlannedAction>& actions) {
  return ActionRefs(actions.begin(), actions.end());
}

Locks locks_of(std::initializer_list<const char*> paths) {
  Locks locks;
  for (const char* p : paths) locks.relative.insert(p);
  return locks;
}

TEST(ApplyActions, RefusesActionsItMayNotCarryOut) {
  struct Case {
    const char* name;
    PlannedAction action;
    Locks locks;
    TovikError error;
  };
  TempDir dir;
  dir.write("a.md", "a");
  dir.write("taken.md", "t");
  dir.write("file", "f");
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
    EXPECT_EQ(snapshot(dir.path()), before) << c.name;
  }
}

TEST(ApplyActions, CarriesOutAPlanAndRecordsWhatItDid) {
  TempDir dir;
  dir.write("2024-01-08 standup.md", "1");
  dir.write("2024-01-15 standup.md", "2");
  dir.write("deck.key", "k");
  dir.write("b/old name.txt", "o");
  dir.mkdir("exists");
  dir.write("file-there", "f");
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
  const auto receipt =
      apply_actions(dir.path(), all(actions), {}, "gathering", "2026-01-02T03:04:05Z");
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  EXPECT_EQ(receipt->root, dir.path());
  EXPECT_EQ(receipt->summary, "gathering");
  EXPECT_EQ(receipt->at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(receipt->tree_id, std::nullopt);
  EXPECT_FALSE(receipt->id.empty());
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

TEST(ApplyActions, MovesAWholeFolder) {
  TempDir dir;
  dir.write("proj/src/a.rs", "fn");
  const std::vector<PlannedAction> actions = {move("proj", "archive/proj")};
  ASSERT_TRUE(apply_actions(dir.path(), all(actions), {}, "s", "t"));
  EXPECT_EQ(dir.read("archive/proj/src/a.rs"), "fn");
  EXPECT_FALSE(dir.exists("proj"));
}

TEST(ApplyActions, NoActionsGiveAnEmptyReceipt) {
  TempDir dir;
  const auto receipt = apply_actions(dir.path(), {}, {}, "nothing", "t");
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->actions.empty());
  EXPECT_EQ(receipt->summary, "nothing");
}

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
  fs::create_symlink("nowhere", dir / "b.md");
  const std::vector<PlannedAction> actions = {move("a.md", "b.md")};
  const auto result = apply_actions(dir.path(), all(actions), {}, "s", "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TovikError::destination_exists("b.md"));
  EXPECT_EQ(dir.read("a.md"), "mine");
  EXPECT_EQ(fs::read_symlink(dir / "b.md"), "nowhere");
}

// A pass that stops part way still holds what it did, so the caller can
// record it and undo it.
TEST(ApplyInto, AFailurePartWayLeavesWhatWasDoneInTheReceipt) {
  TempDir dir;
  for (const char* name : {"a.md", "b.md", "c.md"}) dir.write(name, name);
  dir.write("done/c.md", "already");
  const auto before = snapshot(dir.path());
  const std::vector<PlannedAction> actions = {move("a.md", "done/a.md"), move("b.md", "done/b.md"),
                                              move("c.md", "done/c.md")};
  Receipt receipt = Receipt::create(dir.path(), "s", "t");
  EXPECT_EQ(apply_into(receipt, all(actions), {}).error(),
            TovikError::destination_exists("done/c.md"));
  EXPECT_EQ(receipt.actions,
            (std::vector<AppliedAction>{moved("a.md", "done/a.md"), moved("b.md", "done/b.md")}));
  ASSERT_TRUE(undo(receipt));
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A second thread swaps the destination folder for a link to outside and
// back during many passes: nothing lands outside, and every file that moved
// is in the receipt.
TEST(ApplyInto, AFolderSwappedForALinkMidPassMovesNothingOutAndNothingUnrecorded) {
  TempDir outside, dir;
  outside.write("keep.md", "outside");
  const auto before = snapshot(outside.path());
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) dir.write("in/f" + std::to_string(i) + ".md", "f");
  dir.mkdir("dest");
  Receipt receipt = Receipt::create(dir.path(), "s", "t");
  {
    const testing::LinkSwapper swapper(dir / "dest", outside.path());
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".md";
      const std::vector<PlannedAction> one = {
          move(("in/" + name).c_str(), ("dest/" + name).c_str())};
      (void)apply_into(receipt, all(one), {});
    }
  }

  EXPECT_EQ(snapshot(outside.path()), before);
  // The swapping may leave the folder under another name: count by file name.
  std::set<std::string> left_in, anywhere, recorded;
  for (const auto& entry : fs::directory_iterator(dir / "in"))
    left_in.insert(entry.path().filename().string());
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file()) anywhere.insert(entry.path().filename().string());
  for (const auto& action : receipt.actions)
    recorded.insert(std::get<AppliedAction::Moved>(action.value).to.filename().string());
  EXPECT_EQ(anywhere.size(), static_cast<std::size_t>(kFiles));
  for (const auto& name : anywhere)
    EXPECT_NE(left_in.contains(name), recorded.contains(name)) << name;
}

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
  const std::vector<bool> sure = {true, true, false, false, true, false, true};
  for (std::size_t i = 0; i < actions.size(); ++i)
    EXPECT_EQ(is_sure_action(actions[i]), sure[i]) << i;

  const auto picked = is_sure_action(actions);
  ASSERT_EQ(picked.size(), 4u);
  EXPECT_EQ(&picked[0].get(), &actions[0]);
  EXPECT_EQ(&picked[1].get(), &actions[1]);
  EXPECT_EQ(&picked[2].get(), &actions[4]);
  EXPECT_EQ(&picked[3].get(), &actions[6]);
}

TEST(SureActions, SelectForMode) {
  engine::Plan plan{
      "/t", {create_dir("x"), move("a", "x/a"), move("b", "x/b", Confidence::Low)}, "s"};
  const auto addresses = [](const ActionRefs& refs) {
    std::vector<const PlannedAction*> out;
    for (const auto& r : refs) out.push_back(&r.get());
    return out;
  };
  const PlannedAction* a = plan.actions.data();
  EXPECT_TRUE(select_for_mode(plan, Mode::AskFirst).empty());
  EXPECT_EQ(addresses(select_for_mode(plan, Mode::AutoTidy)),
            (std::vector<const PlannedAction*>{a, a + 1}));
  EXPECT_EQ(addresses(select_for_mode(plan, Mode::FreeRein)),
            (std::vector<const PlannedAction*>{a, a + 1, a + 2}));
}

class TendPass : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir state;
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().string()};

  Result<Receipt> pass(const std::vector<PlannedAction>& actions, const Locks& locks = {},
                       const std::vector<LinkedResource>& linked = {}) {
    return pass_actions(all(actions), locks, linked);
  }
  Result<Receipt> pass_actions(const ActionRefs& actions, const Locks& locks,
                               const std::vector<LinkedResource>& linked = {}) {
    return tend_pass(dir.path(), actions, locks, linked, "the summary", "2026-12-14T15:00:00Z",
                     "tree-1");
  }
};

TEST_F(TendPass, FirstPassWritesBothDocumentsAndUndoKeepsThem) {
  dir.mkdir("briefs");
  const auto receipt = pass({});
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  EXPECT_EQ(receipt->tree_id, "tree-1");
  EXPECT_EQ(receipt->actions, (std::vector<AppliedAction>{wrote("AGENTS.md", std::nullopt),
                                                          wrote("CLAUDE.md", std::nullopt)}));
  const std::string agents = dir.read("AGENTS.md");
  EXPECT_EQ(agents,
            "# " + dir.path().filename().string() +
                "\n\n## Where things live\n\n- `briefs/` (current, forward-looking notes)\n");
  EXPECT_EQ(dir.read("CLAUDE.md"), "@AGENTS.md\n");

  ASSERT_TRUE(undo(*receipt));
  EXPECT_EQ(dir.read("AGENTS.md"), agents);
  EXPECT_EQ(dir.read("CLAUDE.md"), "@AGENTS.md\n");
}

TEST_F(TendPass, ASettledTreeIsLeftUntouched) {
  dir.write("notes.md", "n");
  ASSERT_TRUE(pass({}));
  const auto before = snapshot(dir.path());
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
  const auto receipt = pass({}, locks_of({"AGENTS.md"}));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->actions, (std::vector<AppliedAction>{wrote("CLAUDE.md", "rules\n")}));
  EXPECT_EQ(dir.read("AGENTS.md"), "mine\n");
  EXPECT_EQ(dir.read("CLAUDE.md"), "@AGENTS.md\n\nrules\n");

  const auto locked_all = pass({}, locks_of({""}));
  ASSERT_TRUE(locked_all);
  EXPECT_TRUE(locked_all->actions.empty());
}

TEST_F(TendPass, AFailedMoveStopsThePassWithoutTouchingTheDocuments) {
  dir.write("a.md", "a");
  dir.write("b.md", "b");
  const auto result = pass({move("a.md", "x/a.md"), move("missing.md", "x/m.md")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TovikError::Kind::IoAt);
  EXPECT_EQ(result.error().path(), dir / "missing.md");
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
  dir.write("AGENTS.md", "# Mine\r\n\r\nHands off the vault.\r\n");
  dir.write("CLAUDE.md", "Be brief.\n");
  dir.write("vault/secret.md", "s");
  const auto before = snapshot(dir.path());

  const std::vector<PlannedAction> actions = {
      create_dir("meetings"),
      move("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
      move("2024-01-15 standup.md", "meetings/2024-01-15 standup.md"),
      move("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"),
      move("notes/a/x.md", "notes/x.md", Confidence::Medium),
  };
  const auto receipt =
      pass(actions, locks_of({"vault"}),
           {{"l1", "site", ResourceIdentity{ResourceIdentity::Url{"https://x.test"}}}});
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  EXPECT_EQ(receipt->actions, (std::vector<AppliedAction>{
                                  created("meetings"),
                                  moved("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
                                  moved("2024-01-15 standup.md", "meetings/2024-01-15 standup.md"),
                                  moved("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"),
                                  moved("notes/a/x.md", "notes/x.md"),
                                  wrote("AGENTS.md", "# Mine\r\n\r\nHands off the vault.\r\n"),
                                  wrote("CLAUDE.md", "Be brief.\n"),
                              }));
  EXPECT_EQ(dir.read("AGENTS.md"),
            "# Mine\r\n\r\nHands off the vault.\r\n\r\n## Where things live\r\n\r\n"
            "- `meetings/` (meeting notes)\r\n- `notes/`\r\n- `vault/`\r\n"
            "\r\n## Linked resources\r\n\r\n- `site` (url): https://x.test\r\n");
  EXPECT_EQ(dir.read("CLAUDE.md"), "@AGENTS.md\n\nBe brief.\n");
  EXPECT_EQ(dir.read("meetings/2024-01-22 standup.md"), "three");

  ASSERT_TRUE(storage::save_receipt(*receipt));
  const auto loaded = storage::load_receipt(receipt->id);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(undo(*loaded));
  EXPECT_EQ(snapshot(dir.path()), before);

  // The receipt stays and can be undone again: its last move meets its own
  // file back in place.
  const auto again = undo(*loaded);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TovikError::destination_exists("notes/a/x.md"));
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
  dir.write(".git/config", "[core]");
  const Locks locks = locks_of({"src"});
  const auto before = snapshot(dir.path());

  engine::HeuristicTender tender;
  const engine::Plan plan = tender.plan(scan::scan(dir.path()), {}, locks);
  ASSERT_EQ(plan.actions.size(), 9u);

  struct Case {
    Mode mode;
    std::vector<AppliedAction> moves;  // the receipt before its two documents
  };
  const std::vector<Case> cases = {
      {Mode::AskFirst, {}},
      {Mode::AutoTidy,
       {created("meetings"), moved("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
        moved("2024-01-15 standup.md", "meetings/2024-01-15 standup.md"),
        moved("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"), created("report")}},
      {Mode::FreeRein,
       {created("meetings"), moved("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
        moved("2024-01-15 standup.md", "meetings/2024-01-15 standup.md"),
        moved("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"), created("report"),
        moved("Report final.txt", "report/Report final.txt"),
        moved("report-q1.txt", "report/report-q1.txt"),
        moved("report-q2.txt", "report/report-q2.txt"), moved("old/lonely.pdf", "lonely.pdf")}},
  };
  for (const auto& c : cases) {
    const auto receipt = pass_actions(select_for_mode(plan, c.mode), locks);
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    auto expected = c.moves;
    expected.push_back(wrote("AGENTS.md", std::nullopt));
    expected.push_back(wrote("CLAUDE.md", std::nullopt));
    EXPECT_EQ(receipt->actions, expected) << types::to_string(c.mode);
    for (const auto& action : c.moves) {
      if (const auto* m = std::get_if<AppliedAction::Moved>(&action.value)) {
        EXPECT_EQ(dir.read(m->to), before.at(m->from.string())) << m->to;
      }
    }
    if (c.mode == Mode::FreeRein) {
      EXPECT_EQ(dir.read("AGENTS.md"),
                "# " + dir.path().filename().string() +
                    "\n\n## Where things live\n\n- `meetings/` (meeting notes)\n- `old/`\n"
                    "- `report/`\n- `src/`\n- `lonely.pdf`\n");
    }

    ASSERT_TRUE(storage::save_receipt(*receipt));
    const auto loaded = storage::load_receipt(receipt->id);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(undo(*loaded));
    auto after = snapshot(dir.path());
    EXPECT_EQ(after.erase("AGENTS.md") + after.erase("CLAUDE.md"), 2u);
    EXPECT_EQ(after, before) << types::to_string(c.mode);
    fs::remove(dir / "AGENTS.md");
    fs::remove(dir / "CLAUDE.md");
  }
}

TEST(Undo, KeepsACreatedFolderThatGainedAFile) {
  TempDir dir;
  dir.write("a.md", "a");
  const std::vector<PlannedAction> actions = {create_dir("new"), move("a.md", "new/a.md")};
  const auto receipt = apply_actions(dir.path(), all(actions), {}, "s", "t");
  ASSERT_TRUE(receipt);
  dir.write("new/user.md", "u");
  ASSERT_TRUE(undo(*receipt));
  EXPECT_EQ(dir.read("a.md"), "a");
  EXPECT_EQ(dir.read("new/user.md"), "u");
}

TEST(Undo, RecreatesTheFolderAFileCameFrom) {
  TempDir dir;
  dir.write("deep/er/a.md", "a");
  const std::vector<PlannedAction> actions = {move("deep/er/a.md", "a.md")};
  const auto receipt = apply_actions(dir.path(), all(actions), {}, "s", "t");
  ASSERT_TRUE(receipt);
  fs::remove_all(dir / "deep");
  ASSERT_TRUE(undo(*receipt));
  EXPECT_EQ(dir.read("deep/er/a.md"), "a");
}

TEST(Undo, StopsAtAMovedFileThatIsGone) {
  TempDir dir;
  dir.write("a.md", "a");
  dir.write("b.md", "b");
  const std::vector<PlannedAction> actions = {move("a.md", "x/a.md"), move("b.md", "x/b.md")};
  const auto receipt = apply_actions(dir.path(), all(actions), {}, "s", "t");
  ASSERT_TRUE(receipt);
  fs::remove(dir / "x/a.md");
  const auto result = undo(*receipt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TovikError::io_at(dir / "x/a.md", IoError::from_errno(ENOENT)));
  EXPECT_EQ(dir.read("b.md"), "b");  // undone before the failure, and stays undone
}

// Undo's check of the way back follows links, as apply's does: a dangling
// link that took the file's old place must not be replaced either.
TEST(Undo, NeverReplacesAnEntryTheCheckDidNotSee) {
  TempDir dir;
  dir.write("a.md", "mine");
  const std::vector<PlannedAction> actions = {move("a.md", "x/a.md")};
  const auto receipt = apply_actions(dir.path(), all(actions), {}, "s", "t");
  ASSERT_TRUE(receipt);
  fs::create_symlink("nowhere", dir / "a.md");
  const auto result = undo(*receipt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TovikError::destination_exists("a.md"));
  EXPECT_EQ(dir.read("x/a.md"), "mine");
  EXPECT_EQ(fs::read_symlink(dir / "a.md"), "nowhere");
}

// A receipt file is input from disk: a path in it that leaves the root must
// not move or write anything, anywhere.
TEST(Undo, RefusesAReceiptThatReachesOutsideItsRoot) {
  TempDir outside;
  const fs::path victim = outside.write("victim.txt", "keep me");
  TempDir dir;
  dir.write("moved.md", "m");
  const std::vector<std::vector<AppliedAction>> cases = {
      {moved("back.md", "moved.md"), moved(victim.c_str(), "x.md")},
      {moved("back.md", "moved.md"), moved("x.md", "../victim.txt")},
      {moved("back.md", "moved.md"), wrote("../victim.txt", "overwritten")},
      {moved("back.md", "moved.md"), wrote(victim.c_str(), "overwritten")},
      {moved("back.md", "moved.md"), created("a/../../x")},
  };
  for (const auto& actions : cases) {
    Receipt receipt = Receipt::create(dir.path(), "s", "t");
    receipt.actions = actions;
    const auto result = undo(receipt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TovikError::Kind::OutsideRoot);
    EXPECT_EQ(outside.read("victim.txt"), "keep me");
    EXPECT_TRUE(dir.exists("moved.md"));  // nothing at all was undone
  }
}

TEST(Undo, RestoresADocumentThatWasRemovedMeanwhile) {
  TempDir dir;
  Receipt receipt = Receipt::create(dir.path(), "s", "t");
  receipt.actions = {wrote("AGENTS.md", "old text\n"), wrote("CLAUDE.md", std::nullopt)};
  ASSERT_TRUE(undo(receipt));
  EXPECT_EQ(dir.read("AGENTS.md"), "old text\n");
  EXPECT_FALSE(dir.exists("CLAUDE.md"));
}

}  // namespace
}  // namespace tovik_core::apply
