// The journal of a pass: what it writes ahead, and how the receipt of a pass
// cut short is completed at the next start from the journal and the disk.
#include "core/journal.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/apply.hpp"
#include "core/digest.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_core::journal {
namespace {

namespace fs = std::filesystem;
using testing::created;
using testing::moved;
using testing::ScopedEnv;
using testing::snapshot;
using testing::TempDir;
using testing::wrote;

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() {
    // Members are built before this body runs, so the receipt is created first and its tree_id is
    // set afterwards. The tree gets four notes and an AGENTS.md holding "old", which the write
    // intents below expect.
    receipt.tree_id = "tree-1";
    tree.write("a.md", "a");
    tree.write("b.md", "b");
    tree.write("c.md", "c");
    tree.write("d.md", "d");
    tree.write("AGENTS.md", "old");
  }

  // This is the same file that state.read reaches as "receipts/<id>.journal", as the first test
  // checks.
  fs::path journal_file() const { return storage::journal_path(receipt.id); }

  // Writes INTENTS ahead as one batch; the caller then plays the pass.
  void write_ahead(Journal& journal, const std::vector<Intent>& intents) {
    // A failed ASSERT here returns only from this helper, and the test goes on.
    for (const auto& intent : intents) ASSERT_TRUE(journal.add(intent));
    ASSERT_TRUE(journal.write_ahead());
  }

  // Renames inside the tree directly, as the pass itself would move a file.
  void rename(const char* from, const char* to) { fs::rename(tree / from, tree / to); }

  // The order of these members matters: env needs state's path, and receipt needs tree's path.
  TempDir state, tree;
  // Sends the state files into the temporary folder for the fixture's lifetime.
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().native()};
  Receipt receipt = Receipt::create(tree.path(), "gathering 4 files", "2026-01-01T00:00:00Z");
};

TEST_F(JournalTest, WritesTheReceiptAheadOfEachBatchAndWhatTheBatchDid) {
  Journal journal(receipt);
  // A move intent leaves its second part empty; a write intent carries the sha256 of the text it
  // will write.
  ASSERT_TRUE(journal.add({moved("a.md", "docs/a.md"), {}}));
  // Nothing is on disk before the first batch is written ahead.
  EXPECT_FALSE(fs::exists(journal_file()));
  ASSERT_TRUE(journal.add({wrote("AGENTS.md", "old"), digest::sha256_hex("new")}));
  // pending counts the intents added since the last batch was written ahead.
  EXPECT_EQ(journal.pending(), 2u);
  ASSERT_TRUE(journal.write_ahead());
  // Notes that 2 intents were carried out, and lists index 1, the AGENTS.md write, as unchanged.
  ASSERT_TRUE(journal.settle(2, {1}));

  // The header is the receipt on one line with an empty action list; actions are added only from
  // batches.
  const std::string head =
      R"({"id":")" + receipt.id + R"(","tree_id":"tree-1","root":")" + tree.path().native() +
      R"(","at":"2026-01-01T00:00:00Z","summary":"gathering 4 files","actions":[]})";
  EXPECT_EQ(state.read("receipts/" + receipt.id + ".journal"),
            head + "\n" +
                R"({"batch":[{"op":"moved","from":"a.md","to":"docs/a.md"},)"
                R"({"op":"wrote-doc","path":"AGENTS.md","previous":"old","sha256":")" +
                digest::sha256_hex("new") + R"("}]})" + "\n" + R"({"done":2,"unchanged":[1]})" +
                "\n");
  // Held while its pass runs: no one takes it for a crashed pass's.
  EXPECT_EQ(files::open_locked(journal_file()).error().code, EWOULDBLOCK);
  // discard removes the journal file.
  journal.discard();
  EXPECT_FALSE(fs::exists(journal_file()));
}

TEST_F(JournalTest, AnIntentNoReceiptCouldHoldIsRefusedAndLeavesTheBatchAsItWas) {
  Journal journal(receipt);
  ASSERT_TRUE(journal.add({moved("a.md", "docs/a.md"), {}}));
  // The 0xff byte makes the path invalid UTF-8. The writer refuses it with the same text
  // PrettyWriter::finish gives, and the batch keeps its one intent.
  EXPECT_EQ(journal.add({moved("bad\xff.md", "docs/bad.md"), {}}).error().to_string(),
            "serialization error: path contains invalid UTF-8 characters");
  EXPECT_EQ(journal.pending(), 1u);
}

// 300 moves into a folder that is there already, written ahead in batches
// of 256 and then the rest; the 281st is refused.
TEST_F(JournalTest, APassKeepsItsJournalUntilItsReceiptIsSaved) {
  using engine::PlannedAction;
  // The docs folder is created below by the write of docs/f280.md, so this step finds it in place.
  std::vector<PlannedAction> plan = {{PlannedAction::CreateDir{"docs", "r"}}};
  std::vector<AppliedAction> done;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "f" + std::to_string(i) + ".md";
    tree.write(name, name);
    plan.push_back({PlannedAction::Move{name, "docs/" + name, "r", engine::Confidence::High}});
    // The move of f280 meets an existing file and stops the pass, so only the first 280 moves are
    // expected in the receipt.
    if (i < 280) done.push_back({AppliedAction::Moved{name, "docs/" + name}});
  }
  tree.write("docs/f280.md", "already there");
  apply::Pass pass = apply::run_pass(receipt, apply::ActionRefs(plan.begin(), plan.end()), {});
  ASSERT_TRUE(pass.error);
  EXPECT_EQ(pass.error->to_string(), "destination already exists: docs/f280.md");
  EXPECT_EQ(pass.receipt.actions, done);
  std::vector<std::string> notes;
  std::istringstream lines(state.read("receipts/" + receipt.id + ".journal"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("{\"done\"")) notes.push_back(line);
  // The two notes add up to 256 + 24 = 280, as many as the moves in the receipt, so the cut-short
  // batch is noted before the error comes back.
  EXPECT_EQ(notes, (std::vector<std::string>{R"({"done":256,"unchanged":[]})",
                                             R"({"done":24,"unchanged":[]})"}));

  // Saving the receipt is what removes the journal.
  ASSERT_TRUE(storage::save_receipt(pass.receipt));
  EXPECT_FALSE(fs::exists(journal_file()));
  EXPECT_EQ(*storage::load_receipt(receipt.id), pass.receipt);

  // A pass that changes nothing leaves nothing behind.
  const std::vector<PlannedAction> nothing = {{PlannedAction::CreateDir{"docs", "r"}}};
  const auto idle = apply::run_pass(Receipt::create(tree.path(), "s", "t"),
                                    apply::ActionRefs(nothing.begin(), nothing.end()), {});
  ASSERT_FALSE(idle.error);
  EXPECT_FALSE(fs::exists(storage::journal_path(idle.receipt.id)));
}

// A pass that was killed: the journal, the moves of a settled batch, and a
// batch that was written ahead and carried out only in part.
TEST_F(JournalTest, RecoveryTakesSettledBatchesAsNotedAndJudgesTheLastFromTheDisk) {
  {
    Journal journal(receipt);
    write_ahead(journal, {{created("docs"), {}},
                          {moved("a.md", "docs/a.md"), {}},
                          {created("there"), {}},
                          {moved("b.md", "docs/b.md"), {}}});
    // The first batch is carried out in full on disk before it is settled.
    fs::create_directory(tree / "docs");
    rename("a.md", "docs/a.md");
    tree.mkdir("there");  // made by the user before the pass came to it
    rename("b.md", "docs/b.md");
    // Index 2, the folder "there", is noted as unchanged, so it never appears in the receipt.
    ASSERT_TRUE(journal.settle(4, {2}));
    write_ahead(journal, {{moved("c.md", "docs/c.md"), {}},
                          {moved("d.md", "docs/d.md"), {}},
                          {moved("gone.md", "docs/gone.md"), {}},
                          {created("new"), {}},
                          {wrote("AGENTS.md", "old"), digest::sha256_hex("new")},
                          {wrote("CLAUDE.md", std::nullopt), digest::sha256_hex("@AGENTS.md")}});
    // Of the second batch, only c.md moves and AGENTS.md gets its expected text. CLAUDE.md gets
    // text whose digest differs from the intent's, while d.md, gone.md and "new" are left
    // untouched.
    rename("c.md", "docs/c.md");
    tree.write("AGENTS.md", "new");
    tree.write("CLAUDE.md", "edited by hand");
  }  // killed: no note of the second batch, no receipt
  // Recovery must not touch the tree; it only writes the receipt.
  const auto before = snapshot(tree.path());

  const Recovery recovery = recover_unfinished();
  EXPECT_EQ(recovery.completed, std::vector<std::string>{receipt.id});
  EXPECT_TRUE(recovery.warnings.empty());
  EXPECT_EQ(snapshot(tree.path()), before);
  EXPECT_FALSE(fs::exists(journal_file()));
  const auto saved = storage::load_receipt(receipt.id);
  ASSERT_TRUE(saved) << saved.error().to_string();
  Receipt expected = receipt;
  // Expected: the first batch without "there", and from the unsettled batch only what the disk
  // shows done: the c.md move and the AGENTS.md write.
  expected.actions = {created("docs"), moved("a.md", "docs/a.md"), moved("b.md", "docs/b.md"),
                      moved("c.md", "docs/c.md"), wrote("AGENTS.md", "old")};
  EXPECT_EQ(*saved, expected);

  // Undo puts back every move the pass made; recovering again finds nothing.
  ASSERT_TRUE(apply::undo(*saved));
  for (const char* name : {"a.md", "b.md", "c.md", "d.md"}) EXPECT_TRUE(tree.exists(name)) << name;
  EXPECT_EQ(tree.read("AGENTS.md"), "old");
  // The first recovery removed the journal, so there is nothing left to complete.
  const Recovery again = recover_unfinished();
  EXPECT_TRUE(again.completed.empty());
  EXPECT_TRUE(again.warnings.empty());
}

TEST_F(JournalTest, RecoveryCountsNothingOfABatchCutShortBeforeItReachedTheDisk) {
  {
    Journal journal(receipt);
    write_ahead(journal, {{moved("a.md", "x.md"), {}}});
    rename("a.md", "x.md");
    ASSERT_TRUE(journal.settle(1, {}));
  }
  const fs::path file = journal_file();
  // Appends a batch line with no closing bracket and no line break, as if the write were cut off.
  std::ofstream(file, std::ios::app) << R"({"batch":[{"op":"moved","from":"b.md","to":"y.md"})";
  rename("b.md", "y.md");  // not the pass's doing: its batch never reached the disk

  EXPECT_EQ(recover_unfinished().completed, std::vector<std::string>{receipt.id});
  // Only the settled batch counts; the torn batch line adds nothing, although y.md exists.
  EXPECT_EQ(storage::load_receipt(receipt.id)->actions, std::vector{moved("a.md", "x.md")});
}

TEST_F(JournalTest, RecoveryFinishesNothingThatItCannotReadOrThatIsNotYetOver) {
  const fs::path folder = storage::receipts_dir();
  // Set aside as they are.
  const std::string header = *receipt::to_json(receipt, true);
  const struct {
    const char* name;
    std::string text;
  } unreadable[] = {
      {"no-header", "not json\n"},
      {"torn-header", R"({"id":")"},
      {"bad-record", header + "\n{\"batch\":[{\"op\":\"dropped\"}]}\n"},
      {"not-text", header + "\n\xff\n"},
  };
  for (const auto& c : unreadable)
    state.write("receipts/" + std::string(c.name) + ".journal", c.text);
  // A pass still at work, and a pass whose tree is not there now.
  Journal live(receipt);
  write_ahead(live, {{moved("a.md", "x.md"), {}}});
  // The root of this receipt is a folder that does not exist.
  Receipt elsewhere = Receipt::create(tree / "unplugged", "s", "t");
  {
    // Its scope ends before recovery, so only the missing folder keeps it from being completed.
    Journal journal(elsewhere);
    write_ahead(journal, {{moved("a.md", "x.md"), {}}});
  }
  const auto trees_before = snapshot(tree.path());

  const Recovery recovery = recover_unfinished();
  EXPECT_TRUE(recovery.completed.empty());
  EXPECT_EQ(snapshot(tree.path()), trees_before);
  EXPECT_TRUE(fs::exists(journal_file()));
  EXPECT_TRUE(fs::exists(storage::journal_path(elsewhere.id)));
  for (const auto& c : unreadable) {
    const std::string journal = std::string(c.name) + ".journal";
    EXPECT_FALSE(state.exists("receipts/" + journal)) << c.name;
    bool aside = false;
    for (const auto& [path, text] : snapshot(folder))
      aside |= path.starts_with(journal + ".unreadable-") && text == c.text;
    EXPECT_TRUE(aside) << c.name;
  }
  // The test checks the number of warnings, and the exact text of the one for the missing folder.
  EXPECT_EQ(recovery.warnings.size(), 5u);
  const std::string later = "tovik left the receipt journal " +
                            storage::journal_path(elsewhere.id).native() +
                            " for a later start: its folder " + (tree / "unplugged").native() +
                            " cannot be opened: No such file or directory (os error 2)";
  EXPECT_NE(std::find(recovery.warnings.begin(), recovery.warnings.end(), later),
            recovery.warnings.end())
      << ::testing::PrintToString(recovery.warnings);
}

TEST_F(JournalTest, AJournalBesideItsSavedReceiptIsDropped) {
  {
    Journal journal(receipt);
    write_ahead(journal, {{moved("a.md", "x.md"), {}}});
  }
  // The move is made after the journal is closed, so the disk shows the intent done. Even so, the
  // saved receipt stands as written and nothing is completed.
  rename("a.md", "x.md");
  Receipt finished = receipt;
  finished.summary = "as the pass saved it";
  state.write("receipts/" + receipt.id + ".json", *receipt::to_json(finished));

  const Recovery recovery = recover_unfinished();
  EXPECT_TRUE(recovery.completed.empty());
  EXPECT_FALSE(fs::exists(journal_file()));
  EXPECT_EQ(storage::load_receipt(receipt.id)->summary, "as the pass saved it");
}

}  // namespace
}  // namespace tovik_core::journal
