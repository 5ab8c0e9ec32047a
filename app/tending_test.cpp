/*
 * Tests the daemon's tending functions by calling them directly with a DaemonContext built over
 * the fixture's shell, clock, store, proposals, tending switch and status. Each test lays out
 * files, puts a tree straight into the store, and calls tend_tree or one of its helpers. It then
 * checks the disk, the activity log, the shell's event records and the proposal list. The fixed
 * clock makes created_at, receipt times and the log's time of day exact. Blocked receipt and index
 * paths, a failing notifier and poisoned locks show that each failure stays local to what needs
 * it.
 */
#include "app/tending.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "app/daemon_test_support.hpp"
#include "core/index.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"
#include "llm/planning.hpp"

namespace tovik_app_lib::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tovik_core::Mode;
using tovik_core::testing::TempDir;

// Three PDF files (gathered into references/ with high confidence) and three
// notes of one family (gathered into recipe/ with medium confidence).
void lay_out_mixed(const TempDir& dir) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir.write(name, "%PDF");
  for (const char* name : {"recipe-one.md", "recipe-two.md", "recipe-three.md"})
    dir.write(name, "a note\n");
}

class TendingTest : public ::testing::Test, public DaemonWorld {
 protected:
  TendingTest() {
    auto [tx, rx] = tovik_core::channel::make_channel<tovik_core::watch::WatchEvent>();
    // tend_tree and the helpers write through this context, and the tests read the same store,
    // proposals and status back through context_.
    context_.emplace(DaemonContext{.shell = shell_,
                                   .clock = clock_,
                                   .watch_tx = std::move(tx),
                                   .store = store_,
                                   .proposals = proposals_,
                                   .tending = tending_,
                                   .status = status_});
  }

  // Puts the tree straight into the store with the given mode and returns its generated id, so no
  // earlier pass has touched the folder.
  std::string add_tree(const std::string& name, const fs::path& root, Mode mode) {
    auto tree = tovik_core::Tree::create(name, root);
    tree.mode = mode;
    (*context_->store->lock())->trees.push_back(tree);
    return tree.id;
  }

  std::optional<DaemonContext> context_;
};

struct ModeCase {
  Mode mode;
  std::vector<const char*> moved;  // now in their folders
  std::vector<const char*> stayed;
  // 0 means the seeded "p-old" proposal must survive, because the mode left nothing to propose.
  std::size_t proposed;  // 0: the earlier proposal stays
  std::vector<std::string> activity;
  // The names of the shell's records in the order they were emitted, events and notifications
  // alike.
  std::vector<std::string> records;
};

TEST_F(TendingTest, EachModeCarriesOutItsShareAndProposesTheRest) {
  // Plan: 2 new folders and 6 moves. Ask-first proposes all 8; auto-tidy moves the 3 PDFs and
  // proposes 4, the recipe folder and its 3 moves; free-rein moves all 6 and proposes nothing.
  const std::vector<ModeCase> cases = {
      {Mode::AskFirst,
       {},
       {"a.pdf", "recipe-one.md"},
       8,
       {"tended: gathering 6 files into 2 folders. moved 0, kept everything",
        "proposal: gathering 6 files into 2 folders"},
       {"tovik://activity", "tovik://tended", "tovik://changed", "tovik://activity", "notify",
        "tovik://proposal"}},
      {Mode::AutoTidy,
       {"references/a.pdf", "references/c.pdf"},
       {"recipe-one.md", "recipe-three.md"},
       4,  // the recipe family with its folder, which is not made empty
       {"tended: gathering 6 files into 2 folders. moved 3, kept everything",
        "proposal: gathering 6 files into 2 folders"},
       {"tovik://activity", "tovik://tended", "tovik://changed", "tovik://activity", "notify",
        "tovik://proposal"}},
      {Mode::FreeRein,
       {"references/b.pdf", "recipe/recipe-two.md"},
       {},
       0,
       {"tended: gathering 6 files into 2 folders. moved 6, kept everything"},
       {"tovik://activity", "tovik://tended", "tovik://changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tovik_core::types::to_string(c.mode)));
    TempDir dir;
    lay_out_mixed(dir);
    const fs::path root = real(dir.path());
    // Each case clears trees, activity and shell records so its checks see only its own pass.
    context_->store->lock().value()->trees.clear();
    (*context_->status->lock())->activity.clear();
    shell_->take();
    const std::string id = add_tree("Mixed", root, c.mode);
    (*context_->proposals->lock())->assign({Proposal{.id = "p-old", .tree_id = id}});

    tend_tree(*context_, id);

    for (const char* rel : c.moved) EXPECT_TRUE(dir.exists(rel)) << rel;
    for (const char* rel : c.stayed) EXPECT_TRUE(dir.exists(rel)) << rel;
    // Only free-rein makes recipe/; auto-tidy does not create a folder it would leave empty.
    EXPECT_EQ(dir.exists("recipe"), c.mode == Mode::FreeRein);
    EXPECT_TRUE(dir.exists("AGENTS.md"));
    EXPECT_EQ(activity(), c.activity);
    EXPECT_EQ(records(), c.records);
    const auto list = proposals();
    ASSERT_EQ(list.size(), 1u);
    if (c.proposed == 0) {
      EXPECT_EQ(list[0].id, "p-old");
    } else {
      EXPECT_NE(list[0].id, "p-old");
      EXPECT_EQ(list[0].actions.size(), c.proposed);
      EXPECT_EQ(list[0].tree_name, "Mixed");
      EXPECT_EQ(list[0].root, root);
      EXPECT_EQ(list[0].summary, "gathering 6 files into 2 folders");
      // The fixed test clock's time.
      EXPECT_EQ(list[0].created_at, "2026-12-14T09:05:03Z");
    }
  }
}

TEST_F(TendingTest, TheTendedEventCarriesTheSavedReceiptsView) {
  lay_out_mixed(dir_);
  const std::string id = add_tree("Mixed", root_, Mode::FreeRein);
  tend_tree(*context_, id);

  // Record 0 is the activity event, so the tended event comes second.
  const auto tended = shell_->records().at(1);
  ASSERT_EQ(tended["event"], "tovik://tended");
  const auto& view = tended["payload"];
  EXPECT_EQ(view["tree_id"], id);
  EXPECT_EQ(view["summary"], "gathering 6 files into 2 folders");
  EXPECT_EQ(view["moved"], 6);
  EXPECT_EQ(view["dirs_created"], 2);
  EXPECT_EQ(view["docs_written"], 2);
  EXPECT_EQ(view["at"], "2026-12-14T09:05:03Z");
  const auto saved = tovik_core::storage::load_receipt(view["id"].get<std::string>());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->tree_id, id);
  // 10 actions: 6 moves, 2 folders made and 2 documents written, as the view's counts above give.
  EXPECT_EQ(saved->actions.size(), 10u);
}

TEST_F(TendingTest, NothingMovesWhenNoReceiptCouldRecordIt) {
  // A file where the receipts folder belongs.
  state_.write("receipts", "not a folder");
  lay_out_mixed(dir_);
  const std::string id = add_tree("Mixed", root_, Mode::FreeRein);
  // With no receipt possible, not even AGENTS.md is written, and the only record is the error's
  // activity event.
  tend_tree(*context_, id);

  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "recipe-one.md"})
    EXPECT_TRUE(dir_.exists(name)) << name;
  EXPECT_FALSE(dir_.exists("AGENTS.md"));
  EXPECT_THAT(records(), ElementsAre("tovik://activity"));
  ASSERT_EQ(activity().size(), 1u);
  EXPECT_THAT(activity()[0], ::testing::StartsWith("error: tend failed for Mixed: "));
}

TEST_F(TendingTest, ATreeWithoutItsFolderIsNotTended) {
  TempDir elsewhere;
  lay_out_mixed(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // what stands at the root
    std::string entry;
    tovik_core::files::FolderState noted;
  };
  const Case cases[] = {
      {"Gone", [](const fs::path&) {},
       "gone: the folder of Gone is missing; tovik tends it again once " +
           (root_ / "Gone").string() + " is back",
       tovik_core::files::FolderState::Missing},
      {"Linked",
       [&](const fs::path& root) { fs::create_directory_symlink(real(elsewhere.path()), root); },
       "error: the folder of Linked is now a link; tovik leaves it alone",
       tovik_core::files::FolderState::Link},
  };
  const auto before = tovik_core::testing::snapshot(elsewhere.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*context_->status->lock())->activity.clear();
    shell_->take();
    c.make(root_ / c.name);
    const std::string id = add_tree(c.name, root_ / c.name, Mode::FreeRein);
    // Set so the test can see tend_tree clear it for a missing or linked folder.
    context_->settle[id].deadline = Instant{};

    tend_tree(*context_, id);

    EXPECT_THAT(activity(), ElementsAre(c.entry));
    EXPECT_THAT(records(), ElementsAre("tovik://activity"));
    // away remembers why the tree was skipped.
    EXPECT_EQ(context_->away.at(id), c.noted);
    EXPECT_EQ(context_->settle[id].deadline, std::nullopt);
  }
  // The link's target is left exactly as it was.
  EXPECT_EQ(tovik_core::testing::snapshot(elsewhere.path()), before);
  EXPECT_THAT(proposals(), IsEmpty());
  // Neither a missing nor a linked folder gets a conflict row.
  refresh_conflicts(*context_);
  EXPECT_THAT((*context_->status->lock())->conflicts, IsEmpty());
}

TEST_F(TendingTest, APassWhoseReceiptCannotBeSavedIsNotOfferedForUndo) {
  lay_out_mixed(dir_);
  const std::string id = add_tree("Mixed", root_, Mode::FreeRein);
  const auto tree = find_tree(store_, id).value();
  const auto plan = tovik_core::plan_folder_auto(tree.root, {}, {}, std::nullopt).value();
  const tovik_core::apply::ActionRefs all(plan.actions.begin(), plan.actions.end());
  // The pass runs and moves files first; the receipt's file name is blocked only afterwards, so
  // only the save in announce_tending fails.
  const Pass pass = run_pass(tree, all, plan.summary, "2026-12-14T09:05:03Z");
  ASSERT_FALSE(pass.error.has_value()) << *pass.error;
  // The receipt's own file name is taken by a folder, so saving it fails.
  state_.mkdir("receipts/" + pass.receipt.id + ".json");

  LogCapture warnings;
  announce_tending(*context_, tree, pass.receipt);

  // No tended event: a receipt that was not saved cannot be undone, yet the change is still logged
  // and announced.
  EXPECT_THAT(records(), ElementsAre("tovik://activity", "tovik://changed"));
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_THAT(warnings.lines()[0], ::testing::StartsWith("could not save receipt: "));
  const auto log = activity();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::StartsWith(
                          "tended: gathering 6 files into 2 folders. moved 6, kept everything, "
                          "but its receipt could not be saved: "));
}

TEST_F(TendingTest, ANewProposalReplacesTheTreesEarlierOneAtTheEnd) {
  TempDir other;
  other.write("x.pdf");
  lay_out_mixed(dir_);
  const std::string mixed = add_tree("Mixed", root_, Mode::AskFirst);
  const std::string second = add_tree("Other", real(other.path()), Mode::AskFirst);
  (*context_->proposals->lock())
      ->assign({Proposal{.id = "p-mixed", .tree_id = mixed},
                Proposal{.id = "p-other", .tree_id = second}});

  // Only Mixed is tended, so Other's proposal keeps its place and Mixed's new one is appended.
  tend_tree(*context_, mixed);

  const auto list = proposals();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "p-other");
  EXPECT_EQ(list[1].tree_id, mixed);
  // Proposal ids are "p-", then nanoseconds and a counter; see ProposalIds below.
  EXPECT_THAT(list[1].id, ::testing::MatchesRegex("p-[0-9]+-[0-9]+"));
}

TEST_F(TendingTest, NotificationsFollowTheSetting) {
  for (const bool notify : {true, false}) {
    SCOPED_TRACE(notify);
    TempDir dir;
    lay_out_mixed(dir);
    auto store = context_->store->lock();
    (*store)->trees.clear();
    (*store)->settings.notify = notify;
    // The guard is released before add_tree takes the store lock again.
    store.reset();
    shell_->take();
    const std::string id = add_tree("Mixed", real(dir.path()), Mode::AskFirst);
    tend_tree(*context_, id);

    std::vector<Json> notes;
    for (const auto& record : shell_->records())
      if (record.contains("shell") && record["shell"] == "notify") notes.push_back(record);
    if (notify) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0]["title"], "Tovik");
      EXPECT_EQ(notes[0]["body"],
                "gathering 6 files into 2 folders in Mixed. Open Tovik when you have a moment.");
    } else {
      EXPECT_THAT(notes, IsEmpty());
    }
    // The proposal is recorded whatever the setting; only the notification depends on it.
    EXPECT_EQ(records().back(), "tovik://proposal");
  }
}

TEST_F(TendingTest, AFailedNotificationChangesNothingElse) {
  shell_->fail("notify", "no notification service");
  lay_out_mixed(dir_);
  // The notifier fails, yet the proposal is still stored and announced.
  tend_tree(*context_, add_tree("Mixed", root_, Mode::AskFirst));
  EXPECT_EQ(proposals().size(), 1u);
  EXPECT_EQ(records().back(), "tovik://proposal");
}

TEST_F(TendingTest, TheLogKeepsTheNewestEightyEntriesStampedWithTheTimeOfDay) {
  // 81 pushes keep the newest 80, "1" to "80", and "0" is dropped; every push still emits a
  // record, so there are 81.
  for (int i = 0; i < 81; ++i) push_activity(*context_, "edit", "Tree", std::to_string(i));
  const auto log = (*context_->status->lock())->activity;
  ASSERT_EQ(log.size(), 80u);
  EXPECT_EQ(log.front().text, "1");
  EXPECT_EQ(log.back().text, "80");
  EXPECT_EQ(log.back().at, "09:05:03");
  EXPECT_EQ(log.back().tree, "Tree");
  EXPECT_EQ(log.back().kind, "edit");
  EXPECT_EQ(shell_->records().size(), 81u);
}

TEST_F(TendingTest, ConflictCountsHaveARowOnlyForTreesWithCopies) {
  TempDir clean;
  clean.write("notes.md");
  dir_.write("report.md");
  // Three sync-conflict copies of report.md make a count of 3. Clean has none and Gone's folder is
  // missing, so neither gets a row.
  for (int i = 1; i <= 3; ++i)
    dir_.write("report.sync-conflict-2024010" + std::to_string(i) + "-120000-ABCDEFG.md");
  const std::string copies = add_tree("Copies", root_, Mode::AskFirst);
  add_tree("Clean", clean.path(), Mode::AskFirst);
  add_tree("Gone", root_ / "missing", Mode::AskFirst);

  refresh_conflicts(*context_);

  const auto rows = (*context_->status->lock())->conflicts;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tree_id, copies);
  EXPECT_EQ(rows[0].tree_name, "Copies");
  EXPECT_EQ(rows[0].count, 3u);
}

TEST_F(TendingTest, TendingRefreshesConflictsAndTheIndexAndANewTreeIsNotTouched) {
  dir_.write("notes.md", "the quick brown fox\n");
  dir_.write("notes.sync-conflict-20240101-120000-ABCDEFG.md", "the quick brown fox\n");
  const std::string id = add_tree("Notes", root_, Mode::AskFirst);
  tend_tree(*context_, id);
  EXPECT_EQ((*context_->status->lock())->conflicts.size(), 1u);
  auto index = tovik_core::index::Index::open();
  ASSERT_TRUE(index.has_value());
  // Tending also fills the index for the tree.
  EXPECT_EQ(index->has_rows(id), true);

  shell_->take();
  // An unknown id emits nothing at all.
  tend_tree(*context_, "no-such-tree");
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(TendingTest, TendingRecountsOnlyTheTendedTreesConflicts) {
  TempDir other;
  other.write("a.md");
  other.write("a copy.md");
  dir_.write("notes.md", "n");
  const std::string untended = add_tree("Other", real(other.path()), Mode::AskFirst);
  const std::string tended = add_tree("Notes", root_, Mode::AskFirst);
  refresh_conflicts(*context_);
  // Not counted: only the tended tree is recounted, so Other stays at 1 from "a copy.md".
  other.write("b copy.md");  // seen when that tree is tended
  dir_.write("notes copy.md");
  dir_.write("notes copy 2.md");

  tend_tree(*context_, tended);

  const auto rows = (*context_->status->lock())->conflicts;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].tree_id, untended);
  EXPECT_EQ(rows[0].count, 1u);
  EXPECT_EQ(rows[1].tree_id, tended);
  EXPECT_EQ(rows[1].tree_name, "Notes");
  // Two: "notes copy.md" and "notes copy 2.md".
  EXPECT_EQ(rows[1].count, 2u);
}

TEST_F(TendingTest, TendingFailuresAreLoggedAndShownInTheirOwnWords) {
  lay_out_mixed(dir_);
  const std::string id = add_tree("Mixed", root_, Mode::FreeRein);
  struct Case {
    std::function<void()> act;
    std::string warning;
  };
  const Case cases[] = {
      {[&] {
         // A file where the receipts folder belongs.
         state_.write("receipts", "not a folder");
         tend_tree(*context_, id);
       },
       "tend failed for Mixed: "},
      {[&] {
         // A folder where the index file belongs.
         fs::remove(state_.path() / "index.sqlite3");
         // A folder where the index file belongs, so opening the index fails.
         state_.mkdir("index.sqlite3");
         const auto tree = find_tree(store_, id).value();
         reindex_tree(*context_, tree, tovik_core::scan::scan(tree.root));
       },
       "could not open the index: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    (*context_->status->lock())->activity.clear();
    LogCapture log;
    c.act();
    ASSERT_FALSE(log.lines().empty());
    EXPECT_THAT(log.lines()[0], ::testing::StartsWith(c.warning));
    // The same warning reaches the activity log with an "error: " prefix.
    EXPECT_THAT(activity(), ::testing::Contains("error: " + log.lines()[0]));
  }
}

template <typename T>
void poison(Guarded<T>& guarded) {
  // Throws while the guard is held and swallows the exception; the test below relies on this
  // leaving the Guarded poisoned.
  try {
    auto guard = guarded.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(TendingTest, APoisonedLockSkipsOnlyWhatNeedsIt) {
  lay_out_mixed(dir_);
  const std::string id = add_tree("Mixed", root_, Mode::AskFirst);

  poison(*context_->proposals);
  tend_tree(*context_, id);
  // A poisoned proposals lock leaves the record sequence the same as an unpoisoned ask-first pass.
  EXPECT_THAT(records(), ElementsAre("tovik://activity", "tovik://tended", "tovik://changed",
                                     "tovik://activity", "notify", "tovik://proposal"));

  shell_->take();
  poison(*context_->status);
  push_activity(*context_, "edit", "Mixed", "notes.md");
  refresh_conflicts(*context_);
  // With status poisoned, neither logging nor the conflict refresh emits anything.
  EXPECT_THAT(records(), IsEmpty());

  poison(*context_->store);
  tend_tree(*context_, id);
  // With the store poisoned, tend_tree cannot find the tree and emits nothing.
  EXPECT_THAT(records(), IsEmpty());
}

TEST(ProposalIds, DifferWithinOneNanosecondByTheirCounter) {
  TestClock clock;
  const std::string first = next_proposal_id(clock);
  const std::string second = next_proposal_id(clock);
  // Both ids come from the same clock reading, so only the counter tells them apart.
  EXPECT_NE(first, second);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         clock.utc_now().time_since_epoch())
                         .count();
  EXPECT_THAT(first, ::testing::StartsWith("p-" + std::to_string(nanos) + "-"));
}

TEST(LaterBy, SaturatesInsteadOfOverflowing) {
  const Instant start(std::chrono::seconds(5));
  EXPECT_EQ(later_by(start, 600), Instant(std::chrono::seconds(605)));
  // Seconds beyond the clock's range give nullopt rather than wrapping; 5 + 600 gives 605 as
  // expected.
  EXPECT_EQ(later_by(start, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
  EXPECT_EQ(later_by(Instant::max() - std::chrono::seconds(1), 2), std::nullopt);
}

}  // namespace
}  // namespace tovik_app_lib::daemon
