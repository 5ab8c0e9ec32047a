/*
 * Checks describe() against a table of action lists and expected sentences, then drives Recent
 * through a fixture that points TOVIK_STATE_DIR at a temporary folder, saves receipts as a pass
 * does and resets their file times with utimensat. The receipt's recorded time and its file's time
 * are set apart on purpose: the file time decides the order in which files are read, while a
 * change sorts by the earlier of the two. Each test builds its own Recent, so what one remembers
 * never leaks into another.
 */
#include "core/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_core::history {
namespace {

using testing::created;
using testing::moved;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wrote;

// Root, summary and time are fixed, so only the actions decide what describe() says.
Receipt with(std::vector<AppliedAction> actions) {
  Receipt r = Receipt::create("/tree", "s", "2026-01-01T00:00:00Z");
  r.actions = std::move(actions);
  return r;
}

TEST(DescribeTest, TellsTheActionsInThePastTense) {
  std::vector<AppliedAction> many_moves;
  // Five folders, each made and then filled: 3 moves into f0 and 4 into each of the other four, 3
  // + 16 = 19 moves. The made folders all received files, so they are not counted apart.
  for (int folder = 0; folder < 5; ++folder) {
    const std::string name = "f" + std::to_string(folder);
    many_moves.push_back({AppliedAction::CreatedDir{name}});
    for (int i = 0; i < (folder == 0 ? 3 : 4); ++i)
      many_moves.push_back(
          {AppliedAction::Moved{"x" + std::to_string(folder * 10 + i), name + "/x"}});
  }
  // A move whose source and target share a folder counts as a rename, even at the top level. A
  // write under archive is "filed" and any other write is "wrote". The byte \xE9 is not valid
  // UTF-8 and comes out as U+FFFD.
  const struct {
    std::vector<AppliedAction> actions;
    std::string text;
  } cases[] = {
      {{}, "changed nothing"},
      {{created("meetings"), moved("standup.md", "meetings/standup.md")},
       "moved one file into meetings"},
      {many_moves, "moved 19 files into 5 folders"},
      {{moved("a.md", "notes/a.md"), moved("b.md", "notes/b.md")}, "moved 2 files into notes"},
      {{moved("old/x.md", "x.md")}, "moved one file into the top folder"},
      {{created("projects"), created("projects/alpha"), moved("a.txt", "projects/alpha/a.txt")},
       "moved one file into projects/alpha"},
      {{moved("Report copy.docx", "Report.docx"), moved("d/a b.md", "d/a-b.md")},
       "renamed 2 files"},
      {{created("decks")}, "made one folder"},
      {{created("decks"), created("data")}, "made 2 folders"},
      {{wrote("AGENTS.md", std::nullopt)}, "brought AGENTS.md current"},
      {{wrote("CLAUDE.md", "old"), wrote("AGENTS.md", "old")},
       "brought AGENTS.md and CLAUDE.md current"},
      {{created("meetings"), moved("standup.md", "meetings/standup.md"), created("decks"),
        wrote("AGENTS.md", "old"), wrote("CLAUDE.md", std::nullopt)},
       "moved one file into meetings, made one folder and brought AGENTS.md and CLAUDE.md "
       "current"},
      {{created("archive"), wrote("archive/2024-05-01 standup.md", std::nullopt)},
       "filed archive/2024-05-01 standup.md"},
      {{wrote("archive/a.md", std::nullopt), wrote("archive/b.md", std::nullopt),
        wrote("archive/2024/c.md", std::nullopt)},
       "filed 3 notes into archive"},
      {{created("briefs"), wrote("briefs/catch-up.md", std::nullopt)}, "wrote briefs/catch-up.md"},
      {{wrote("briefs/catch-up.md", "old"), wrote("docs/AGENTS.md", std::nullopt)},
       "wrote 2 documents"},
      {{moved("a.pdf", "references/a.pdf"), moved("b.png", "images/b.png"),
        moved("c copy.md", "c.md"), wrote("archive/x.md", std::nullopt),
        wrote("briefs/y.md", std::nullopt)},
       "moved 2 files into 2 folders, renamed one file, filed archive/x.md and wrote briefs/y.md"},
      {{moved("a", "caf\xE9/a")}, "moved one file into caf\uFFFD"},
  };
  // Every case goes through with(), so a failure names the case's text.
  for (const auto& c : cases) EXPECT_EQ(describe(with(c.actions)), c.text);
}

class RecentTest : public ::testing::Test {
 protected:
  // Saves a receipt of ROOT at AT with ACTIONS, as a pass does.
  Receipt save(const fs::path& root, std::string at, std::vector<AppliedAction> actions,
               std::optional<std::string> tree_id = std::nullopt) {
    // EXPECT rather than ASSERT: a failed save still returns the receipt, and the test goes on to
    // report what the list then shows.
    Receipt r = Receipt::create(root, "s", std::move(at));
    r.tree_id = std::move(tree_id);
    r.actions = std::move(actions);
    EXPECT_TRUE(storage::save_receipt(r));
    return r;
  }

  // Gives the file of receipt ID the modification time SECS.
  void touch(const std::string& id, std::int64_t secs) {
    // Both the access and the modification time are set to SECS with zero nanoseconds. Flags 0
    // follow a link, and the path assumes each receipt lives as its id plus ".json" in
    // receipts_dir().
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (storage::receipts_dir() / (id + ".json")).c_str(), times, 0),
              0);
  }

  // On an error the message is logged and an empty list is returned, so the comparison that
  // follows fails instead of the test stopping.
  std::vector<std::string> ids(std::size_t count) {
    auto listed = recent.list(count);
    EXPECT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> out;
    for (const auto& change : listed.value_or(std::vector<Change>{})) out.push_back(change.id);
    return out;
  }

  // Members are built in declaration order. env reads state's path, so it must come after state,
  // and it is undone before the folder goes.
  TempDir state;
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().native()};
  Recent recent;
};

// A missing receipts folder is an empty list, not an error, both before any receipt and after the
// folder is removed. In the second case the remembered change must be dropped too.
TEST_F(RecentTest, NoReceiptsFolderIsNoChanges) {
  EXPECT_EQ(recent.list(3).value(), std::vector<Change>{});
  const Receipt r = save("/a", "2026-01-01T00:00:00Z", {created("x")});
  EXPECT_EQ(ids(3), std::vector{r.id});
  fs::remove_all(state / "receipts");
  EXPECT_EQ(recent.list(3).value(), std::vector<Change>{});
}

// The receipts are saved out of time order. The newest one has no actions and must not appear, and
// the .journal file beside a receipt is not listed either.
TEST_F(RecentTest, ListsTheNewestChangesAcrossTreesAndSkipsReceiptsWithoutActions) {
  const Receipt old_a = save("/a", "2026-01-01T09:00:00Z", {created("x")}, "tree-a");
  const Receipt new_b =
      save("/b", "2026-01-03T09:00:00Z", {moved("a.pdf", "references/a.pdf")}, "tree-b");
  const Receipt mid_a = save("/a", "2026-01-02T09:00:00Z", {wrote("AGENTS.md", "old")}, "tree-a");
  save("/b", "2026-01-04T09:00:00Z", {});
  state.write("receipts/" + old_a.id + ".journal", "{}\n");

  const auto listed = recent.list(10);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<Change>{
                         {new_b.id, "tree-b", "/b", new_b.at, "moved one file into references"},
                         {mid_a.id, "tree-a", "/a", mid_a.at, "brought AGENTS.md current"},
                         {old_a.id, "tree-a", "/a", old_a.at, "made one folder"},
                     }));
  // A shorter list is a prefix of the full one, in the same order.
  EXPECT_EQ(ids(2), (std::vector{new_b.id, mid_a.id}));
}

// Each of these must be passed over: truncated JSON, another shape, invalid UTF-8, a folder, a
// link to the good receipt (which must not appear twice) and a FIFO. A FIFO read without care
// would block the test.
TEST_F(RecentTest, PassesOverFilesThatAreNoReceipts) {
  const Receipt good = save("/a", "2026-01-01T00:00:00Z", {created("x")});
  state.write("receipts/corrupt.json", "{\"id\": \"corrupt\", \"root\":");
  state.write("receipts/other.json", R"({"shape":"other"})");
  state.write("receipts/latin1.json", "\xE9");
  state.mkdir("receipts/folder.json");
  fs::create_symlink(state / "receipts" / (good.id + ".json"), state / "receipts/link.json");
  ::mkfifo((state / "receipts/fifo.json").c_str(), 0600);
  EXPECT_EQ(ids(10), std::vector{good.id});
  // The second list comes from the remembered listing and must skip the same files without
  // reporting them.
  EXPECT_EQ(ids(10), std::vector{good.id});  // and again from what was remembered
}

TEST_F(RecentTest, SeesReceiptsAddedRewrittenAndRemovedSinceTheLastList) {
  Receipt first = save("/a", "2026-01-01T00:00:00Z", {wrote("AGENTS.md", std::nullopt)});
  EXPECT_EQ(recent.list(5).value().at(0).text, "brought AGENTS.md current");

  const Receipt second = save("/a", "2026-01-02T00:00:00Z", {created("y")});
  EXPECT_EQ(ids(5), (std::vector{second.id, first.id}));

  // Written again with the same size and time: only the file is new.
  const fs::path file = storage::receipts_dir() / (first.id + ".json");
  // "archive/x" and "AGENTS.md" have the same length, so the rewritten file keeps its size. The
  // old modification time is restored, which leaves only the inode of the replaced file to show
  // that it changed. The size is asserted so that the test would notice if this no longer held.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  first.actions = {wrote("archive/x", std::nullopt)};
  ASSERT_TRUE(storage::save_receipt(first));
  const timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(before.st_size));
  auto listed = recent.list(5).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].text, "filed archive/x");

  // This time the size changes too, the plain case.
  first.actions = {moved("a", "b/a")};
  ASSERT_TRUE(storage::save_receipt(first));
  listed = recent.list(5).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].text, "moved one file into b");

  // A removed file drops out of the list even though it was remembered.
  fs::remove(file);
  EXPECT_EQ(ids(5), std::vector{second.id});
}

TEST_F(RecentTest, ReadsOnlyTheNewestFilesYetFindsEnoughChanges) {
  // jan_1 is 2026-01-01 at midnight UTC in Unix seconds.
  constexpr std::int64_t day = 86'400, jan_1 = 1'767'225'600;  // 2026-01-01
  // A receipt made at AT (seconds) whose file was last written at WRITTEN.
  const auto made = [&](std::int64_t at, std::int64_t written, std::vector<AppliedAction> actions) {
    const Receipt r = save("/a", clock::format_rfc3339(std::chrono::system_clock::from_time_t(at)),
                           std::move(actions));
    touch(r.id, written);
    return r.id;
  };
  // Its file set back in time (restored from a copy, say): past the files
  // a list reads.
  made(jan_1 + 300 * day, jan_1 - 300 * day, {created("x")});
  std::vector<std::string> newest;
  // Inserting at the front keeps the list newest first: i = 2, 1, 0.
  for (int i = 0; i < 3; ++i)
    newest.insert(newest.begin(), made(jan_1 + i * day, jan_1 + i * day + 60, {created("x")}));
  // More than a list reads at first, all newer on disk, none with an action.
  for (int i = 0; i < 40; ++i) made(jan_1 + 31 * day, jan_1 + 31 * day + i, {});
  // Completed from a journal at start: new on disk, old by its time.
  const std::string completed = made(jan_1 - 200 * day, jan_1 + 60 * day, {created("x")});

  // The 40 empty receipts are the newest files yet add nothing, so the three changes must still be
  // found past them.
  EXPECT_EQ(ids(3), newest);
  newest.push_back(completed);
  EXPECT_EQ(ids(4), newest);
}

// A change sorts by the earlier of its recorded time and its file time, and by the file time alone
// when the recorded text does not parse. Here that gives 400, 300, 250, 200, 100 seconds past
// jan_1.
TEST_F(RecentTest, ATimeLaterThanItsFileOrUnreadableTakesTheFilesTime) {
  constexpr std::int64_t jan_1 = 1'767'225'600;  // 2026-01-01
  const auto at = [](std::int64_t secs) {
    return clock::format_rfc3339(std::chrono::system_clock::from_time_t(secs));
  };
  // [recorded time, file time]: listed newest first by the time in brackets.
  const Receipt future = save("/a", "9999-12-31T23:59:59Z", {created("x")});
  touch(future.id, jan_1 + 100);  // [jan_1 + 100]
  const Receipt garbled = save("/a", "zzz", {created("x")});
  touch(garbled.id, jan_1 + 300);  // [jan_1 + 300]
  const Receipt ahead = save("/a", at(jan_1 + 900), {created("x")});
  touch(ahead.id, jan_1 + 200);  // [jan_1 + 200]: a clock set ahead when it was made
  const Receipt restored = save("/a", at(jan_1 + 250), {created("x")});
  touch(restored.id, jan_1 + 5000);  // [jan_1 + 250]: copied back from a backup
  const Receipt newest = save("/a", at(jan_1 + 400), {created("x")});
  touch(newest.id, jan_1 + 401);  // [jan_1 + 400]
  EXPECT_EQ(ids(10),
            (std::vector{newest.id, garbled.id, restored.id, ahead.id, future.id}));
  // What was recorded is shown as it stands.
  EXPECT_EQ(recent.list(10).value().at(1).at, "zzz");
}

TEST_F(RecentTest, AReceiptTooLargeToDescribeIsToldByItsSummary) {
  const Receipt small = save("/a", "2026-01-01T00:00:00Z", {created("x")});
  // A head as a pass writes it, then more actions than are worth reading:
  // not even well-formed past the head.
  Receipt big = Receipt::create("/b", "gathered 90000 files", "2026-01-02T00:00:00Z");
  big.tree_id = "tree-b";
  std::string text = receipt::to_json(big).value();
  text.resize(text.rfind(']'));
  text += std::string(DESCRIBED_BYTES, 'x');
  state.write("receipts/" + big.id + ".json", text);
  // Large and not a receipt at all, however it begins.
  state.write("receipts/forged.json", "[\"actions\": " + std::string(DESCRIBED_BYTES, ' '));

  const auto listed = recent.list(10);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<Change>{
                         {big.id, "tree-b", "/b", big.at, "gathered 90000 files"},
                         {small.id, std::nullopt, "/a", small.at, "made one folder"},
                     }));
}

// Four receipts a minute apart, each file written one second after its time.
TEST_F(RecentTest, ARefreshShowsTheNewestBeforeTheOldestAreRead) {
  constexpr std::int64_t jan_1 = 1'767'225'600;
  std::vector<std::string> newest_first;
  for (int i = 0; i < 4; ++i) {
    const Receipt r = save("/a", clock::format_rfc3339(std::chrono::system_clock::from_time_t(
                                     jan_1 + i * 60)),
                           {created("x")});
    touch(r.id, jan_1 + i * 60 + 1);
    newest_first.insert(newest_first.begin(), r.id);
  }
  // Completed from a journal: its file is the newest, its change the oldest.
  const Receipt completed = save("/a", "2025-06-01T00:00:00Z", {created("x")});
  touch(completed.id, jan_1 + 3600);

  // After each file read, the changes known so far: always the newest ones,
  // in their final order.
  std::vector<std::vector<std::string>> seen;
  // Each change is shown only once it is newer than every file still unread. After reading the
  // completed receipt, unread files reach jan_1 + 181 and nothing shows. After the newest receipt,
  // they reach jan_1 + 121 and one shows, and so on. After the last read, all five show.
  ASSERT_TRUE(recent.refresh([&] {
    std::vector<std::string> known;
    const auto changes = recent.known();
    for (const auto& change : *changes) known.push_back(change.id);
    seen.push_back(std::move(known));
    // complete() is false for as long as the refresh is still reading.
    EXPECT_FALSE(recent.complete());
    return true;
  }));
  EXPECT_TRUE(recent.complete());
  newest_first.push_back(completed.id);
  // One callback for each of the five files read.
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t read = 0; read + 1 < seen.size(); ++read)
    EXPECT_EQ(seen[read], std::vector(newest_first.begin(),
                                      newest_first.begin() + static_cast<std::ptrdiff_t>(read)));
  EXPECT_EQ(seen.back(), newest_first);
  EXPECT_EQ(recent.known()->size(), 5u);
  // Nothing changed: the same list, not read again.
  const auto before = recent.known();
  // Nothing changed, so no file may be read again. EXPECT_EQ on the shared pointers checks that it
  // is the same list, not an equal copy.
  ASSERT_TRUE(recent.refresh([] {
    ADD_FAILURE() << "read again";
    return true;
  }));
  EXPECT_EQ(recent.known(), before);

  // Stopped part way: what was read is kept, and the refresh is not complete.
  Recent stopped;
  // Returning false after the first read stops there, so the refresh is left incomplete. A plain
  // refresh then reads the rest and ends with the same changes by value.
  ASSERT_TRUE(stopped.refresh([] { return false; }));
  EXPECT_FALSE(stopped.complete());
  ASSERT_TRUE(stopped.refresh());
  EXPECT_TRUE(stopped.complete());
  EXPECT_EQ(*stopped.known(), *before);
}

}  // namespace
}  // namespace tovik_core::history
