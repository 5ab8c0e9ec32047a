/*
 * Tests the full-text index against real folders and a throwaway state directory. Each test points
 * TOVIK_STATE_DIR at its own temporary folder, opens Index handles and refreshes trees written on
 * disk. It checks the results through the handle and through a separate plain SQLite connection
 * that reads the tables as another program would. The refresh tests compare an incremental refresh
 * with a fresh index built from scratch after each change, and use threads to race handles against
 * migration and locking. Search tests share a small two-tree corpus built in SetUp, and
 * match_terms and sqlite_err are checked on their own.
 */
#include "core/index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/test_support.hpp"

namespace tovik_core::index {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

// Reads the table behind the handle's back, the way another program would.
class Raw {
 public:
  // sqlite3_open uses read-write-create by default, so making a Raw creates an empty file when
  // none exists; tests about a missing file check before making one.
  explicit Raw(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~Raw() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

  // Runs SQL and collects the first column of each row as text. PARAM is bound to ?1 only when
  // non-empty, so a parameterised query cannot be given an empty value. Stepping stops at the
  // first result other than SQLITE_ROW, so an error partway gives the rows read up to then.
  std::vector<std::string> column(const std::string& sql, const std::string& param = "") const {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    // SQLITE_TRANSIENT has SQLite take its own copy of the text during the bind.
    if (!param.empty()) sqlite3_bind_text(stmt, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
  }
  std::vector<std::string> paths_of(const std::string& tree_id) const {
    auto paths = column("SELECT rel_path FROM files WHERE tree_id = ?1", tree_id);
    // Sorted so that comparisons do not depend on the order rows come out of the table.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Each test gets its own state directory, exported for the test's lifetime, plus a separate tree
// folder. Members are built in declaration order, so state_ exists before env_ reads its path.
class IndexTest : public ::testing::Test {
 protected:
  // Reports a failed open with its error text through EXPECT, since gtest's ASSERT macros work
  // only in functions returning void.
  Index open() {
    auto index = Index::open();
    EXPECT_TRUE(index) << index.error().to_string();
    return std::move(*index);
  }
  // Built from state_ rather than the environment, so it still names the fixture's file while a
  // test points TOVIK_STATE_DIR elsewhere.
  fs::path db_file() const { return state_.path() / "index.sqlite3"; }

  TempDir state_;
  ScopedEnv env_{"TOVIK_STATE_DIR", state_.path().string()};
  TempDir tree_;
  types::Locks no_locks_;
};

// The state dir is set two levels deep to show that open makes the missing parents. Opening twice
// must neither fail nor add tables. The first query hides names starting with files_, the shadow
// tables FTS5 keeps for the files table. The second checks that no index, trigger or view was
// made.
TEST_F(IndexTest, OpenCreatesTheStateDirAndItsTablesOnce) {
  const ScopedEnv nested("TOVIK_STATE_DIR", (state_ / "a/b").string());
  ASSERT_TRUE(Index::open());
  ASSERT_TRUE(Index::open());
  const Raw raw(state_ / "a/b/index.sqlite3");
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                         "'files_%' ORDER BY name"),
              ElementsAre("file_stamps", "files", "index_state", "tree_rows"));
  EXPECT_THAT(
      raw.column("SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger', 'view')"),
      IsEmpty());
}

// A regular file at "blocked" makes creating blocked/state fail. The error must be IoAt and name
// the path that was asked for, not the file in the way.
TEST_F(IndexTest, OpenFailsWithTheStateDirWhenItCannotBeMade) {
  state_.write("blocked", "a file where a folder is needed");
  const ScopedEnv blocked("TOVIK_STATE_DIR", (state_ / "blocked/state").string());
  const auto index = Index::open();
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind(), TovikError::Kind::IoAt);
  EXPECT_EQ(index.error().path(), state_ / "blocked/state");
}

// One file per eligibility rule. Kept: text extensions (names with spaces or a leading date
// included), an empty file and a file of exactly MAX_INDEXED_SIZE bytes. Left out: one byte over
// the limit, the other extensions, content with a zero byte, a locked folder, a hidden folder, a
// name ending in ~, a folder and a pipe with text names, and symbolic links.
TEST_F(IndexTest, IndexesOnlyEligibleTextFiles) {
  const std::string mib(MAX_INDEXED_SIZE, 'a');
  tree_.write("notes.md", "plain note");
  tree_.write("launch brief.md", "brief");
  tree_.write("2024-05-01 standup.md", "meeting");
  tree_.write("src/main.cpp", "int main() {}");
  tree_.write("data.json", "{}");
  tree_.write("page.html", "<p>");
  tree_.write("empty.md", "");
  tree_.write("exactly-a-mebibyte.txt", mib);
  tree_.write("one-byte-more.txt", mib + "a");
  tree_.write("deck.pptx", "x");
  tree_.write("paper.pdf", "x");
  tree_.write("photo.png", "x");
  tree_.write("archive.bin", "x");
  tree_.write("zero.txt", std::string("text\0more", 9));
  tree_.write("locked/secret.md", "secret");
  tree_.write(".hidden/inside.md", "hidden");
  tree_.write("backup.md~", "noise");
  tree_.mkdir("folder.md");
  // A pipe named like a text file. Opening it for reading would wait for a writer, so it must
  // never be read.
  ASSERT_EQ(::mkfifo((tree_ / "pipe.md").c_str(), 0644), 0);
  TempDir outside;
  outside.write("elsewhere.md", "outside the tree");
  fs::create_symlink(outside / "elsewhere.md", tree_ / "link-out.md");
  // Both links are left out, even the one that stays inside the tree: notes.md is indexed under
  // its own name only.
  fs::create_symlink(tree_ / "notes.md", tree_ / "link-in.md");

  types::Locks locks;
  locks.relative.insert("locked");
  auto index = open();
  const auto count = index.reindex_tree("t1", tree_.path(), locks);
  ASSERT_TRUE(count) << count.error().to_string();

  const auto paths = Raw(db_file()).paths_of("t1");
  EXPECT_THAT(
      paths, ElementsAre("2024-05-01 standup.md", "data.json", "empty.md", "exactly-a-mebibyte.txt",
                         "launch brief.md", "notes.md", "page.html", "src/main.cpp"));
  // The count returned is the number of rows stored for the tree.
  EXPECT_EQ(*count, paths.size());
}

// The 0xFF byte is invalid UTF-8 in both the name and the content. Each becomes U+FFFD, while the
// valid two-byte ï in the content is kept as it was.
TEST_F(IndexTest, DecodesInvalidUtf8InContentAndNamesLossily) {
  tree_.write("caf\xFF.md", "na\xC3\xAFve \xFF text");
  auto index = open();
  ASSERT_EQ(index.reindex_tree("t1", tree_.path(), no_locks_), 1u);
  const Raw raw(db_file());
  EXPECT_THAT(raw.column("SELECT rel_path FROM files"), ElementsAre("caf\uFFFD.md"));
  EXPECT_THAT(raw.column("SELECT content FROM files"), ElementsAre("na\u00EFve \uFFFD text"));
}

// Refreshing t1 after deleting a.md and adding c.md changes only t1's rows. The second, identical
// refresh shows that a refresh with nothing to do keeps the same count and rows.
TEST_F(IndexTest, RefreshReplacesOnlyThatTreesRows) {
  TempDir other;
  other.write("other.md", "other tree");
  tree_.write("a.md", "a");
  tree_.write("b.md", "b");
  auto index = open();
  ASSERT_EQ(index.reindex_tree("other", other.path(), no_locks_), 1u);
  ASSERT_EQ(index.reindex_tree("t1", tree_.path(), no_locks_), 2u);
  fs::remove(tree_ / "a.md");
  tree_.write("c.md", "c");
  ASSERT_EQ(index.reindex_tree("t1", tree_.path(), no_locks_), 2u);
  ASSERT_EQ(index.reindex_tree("t1", tree_.path(), no_locks_), 2u);

  const Raw raw(db_file());
  EXPECT_THAT(raw.paths_of("t1"), ElementsAre("b.md", "c.md"));
  EXPECT_THAT(raw.paths_of("other"), ElementsAre("other.md"));
}

// The root is first indexed as a real folder, then replaced by a link to another folder holding
// b.md. The refresh must fail with ELOOP's message instead of following the link, and t1 keeps its
// a.md row because a failed refresh changes nothing.
TEST_F(IndexTest, ARootThatIsALinkNowIsNotFollowedAndKeepsItsRows) {
  tree_.write("mine/a.md", "a");
  TempDir elsewhere;
  elsewhere.write("b.md", "b");
  auto index = open();
  ASSERT_EQ(index.reindex_tree("t1", tree_ / "mine", no_locks_), 1u);
  fs::rename(tree_ / "mine", tree_ / "moved");
  fs::create_directory_symlink(elsewhere.path(), tree_ / "mine");
  EXPECT_EQ(index.reindex_tree("t1", tree_ / "mine", no_locks_).error().to_string(),
            "io error at " + (tree_ / "mine").string() +
                ": Too many levels of symbolic links (os error 40)");
  EXPECT_THAT(Raw(db_file()).paths_of("t1"), ElementsAre("a.md"));
}

// Both refusals happen before anything is written, so neither tree id gains rows.
TEST_F(IndexTest, TheSystemsRootAndItsOwnFoldersAreNeverIndexed) {
  auto index = open();
  EXPECT_EQ(index.reindex_tree("t-root", "/", no_locks_).error().to_string(),
            "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)");
  EXPECT_EQ(index.reindex_tree("t-proc", "/proc/sys", no_locks_).error().to_string(),
            "tovik does not tidy /proc/sys: it is a system folder");
  EXPECT_EQ(index.has_rows("t-root"), false);
  EXPECT_EQ(index.has_rows("t-proc"), false);
}

// remove_tree on a tree without rows succeeds. has_rows answers per tree id, so t2 stays false
// while t1 has rows.
TEST_F(IndexTest, HasRowsFollowsRefreshAndRemoval) {
  tree_.write("a.md", "a");
  auto index = open();
  EXPECT_EQ(index.has_rows("t1"), false);
  EXPECT_TRUE(index.remove_tree("t1"));
  ASSERT_EQ(index.reindex_tree("t1", tree_.path(), no_locks_), 1u);
  EXPECT_EQ(index.has_rows("t1"), true);
  EXPECT_EQ(index.has_rows("t2"), false);
  ASSERT_TRUE(index.remove_tree("t1"));
  EXPECT_EQ(index.has_rows("t1"), false);
}

// Two handles on one file: writes made through `other` must show in the cached tree set of
// `index`. A row inserted by a plain connection, which touches only the files table, must show
// too.
TEST_F(IndexTest, HasRowsSeesWhatAnotherConnectionWrote) {
  tree_.write("a.md", "a");
  auto index = open();
  auto other = open();
  EXPECT_EQ(index.has_rows("t1"), false);
  ASSERT_EQ(other.reindex_tree("t1", tree_.path(), no_locks_), 1u);
  EXPECT_THAT(index.trees_with_rows().value(), ElementsAre("t1"));
  EXPECT_EQ(index.has_rows("t1"), true);
  ASSERT_TRUE(other.remove_tree("t1"));
  EXPECT_THAT(index.trees_with_rows().value(), IsEmpty());
  EXPECT_EQ(index.has_rows("t1"), false);
  // A program that is no index handle at all.
  Raw raw(db_file());
  ASSERT_EQ(sqlite3_exec(raw.get(),
                         "INSERT INTO files (tree_id, rel_path, content) VALUES ('t1', 'x', 'y')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(index.has_rows("t1"), true);
  // Its row is taken up, not doubled, by the next refresh.
  ASSERT_EQ(index.reindex_tree("t1", tree_.path(), no_locks_), 1u);
  // The stray row at path x has no file behind it and is gone. a.md appears exactly once.
  EXPECT_EQ(raw.paths_of("t1"), std::vector<std::string>{"a.md"});
}

// The rows each tree has, as "path: content" lines in path order.
std::vector<std::string> rows_of(const fs::path& file, const std::string& tree_id) {
  // Joining path and content lets one comparison check both. Sorting removes any dependence on row
  // order.
  const Raw raw(file);
  auto rows =
      raw.column("SELECT rel_path || ': ' || content FROM files WHERE tree_id = ?1", tree_id);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Builds only the files table, as an older file had it, with one row whose file no longer exists.
// Two threads then open it at once: both must succeed, and tree_rows must end with t1 2 and t2 1,
// so the take-up counted each row once. The refresh that follows replaces a.md's old content,
// drops gone.md and adds b.md, while t2 is untouched until it is removed.
TEST_F(IndexTest, AnIndexFromBeforeTheCountsIsTakenUpOnce) {
  {
    const Raw raw(db_file());
    ASSERT_EQ(sqlite3_exec(raw.get(),
                           "CREATE VIRTUAL TABLE files USING fts5(tree_id UNINDEXED, rel_path, "
                           "content, tokenize = 'porter unicode61');"
                           "INSERT INTO files VALUES ('t1', 'a.md', 'old a'), ('t1', 'gone.md', "
                           "'gone'), ('t2', 'x.md', 'x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // Two programs that meet the old file at the same moment.
  std::thread first([] { EXPECT_TRUE(Index::open()); }), second([] { EXPECT_TRUE(Index::open()); });
  first.join();
  second.join();

  auto index = open();
  EXPECT_EQ(index.has_rows("t1"), true);
  EXPECT_EQ(index.has_rows("t2"), true);
  EXPECT_EQ(index.has_rows("t3"), false);
  EXPECT_THAT(index.trees_with_rows().value(), ElementsAre("t1", "t2"));
  EXPECT_THAT(Raw(db_file()).column("SELECT tree_id || ' ' || rows FROM tree_rows ORDER BY 1"),
              ElementsAre("t1 2", "t2 1"));

  tree_.write("a.md", "new a");
  tree_.write("b.md", "b");
  ASSERT_EQ(index.reindex_tree("t1", tree_.path(), no_locks_), 2u);
  EXPECT_THAT(rows_of(db_file(), "t1"), ElementsAre("a.md: new a", "b.md: b"));
  EXPECT_THAT(rows_of(db_file(), "t2"), ElementsAre("x.md: x"));
  ASSERT_TRUE(index.remove_tree("t2"));
  EXPECT_THAT(rows_of(db_file(), "t2"), IsEmpty());
  EXPECT_EQ(index.has_rows("t2"), false);
}

// open_if_ready must neither create a missing file nor take up an older one: the table list is
// compared before and after the call. Once open has set the file up, the same call gives a handle
// that sees t1.
TEST_F(IndexTest, OpenIfReadyLeavesAMissingOrOlderFileAlone) {
  const auto tables = [&] {
    return Raw(db_file()).column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY 1");
  };
  // Checked before any Raw exists, since making one would create the file.
  EXPECT_FALSE(Index::open_if_ready().value().has_value());
  EXPECT_FALSE(fs::exists(db_file()));

  {
    const Raw raw(db_file());
    ASSERT_EQ(sqlite3_exec(raw.get(),
                           "CREATE VIRTUAL TABLE files USING fts5(tree_id UNINDEXED, rel_path, "
                           "content, tokenize = 'porter unicode61');"
                           "INSERT INTO files VALUES ('t1', 'a.md', 'a');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const auto before = tables();
  EXPECT_FALSE(Index::open_if_ready().value().has_value());
  EXPECT_EQ(tables(), before);

  ASSERT_TRUE(Index::open());
  auto ready = Index::open_if_ready();
  ASSERT_TRUE(ready && *ready);
  EXPECT_THAT((*ready)->trees_with_rows().value(), ElementsAre("t1"));
}

// While another connection holds an exclusive transaction, open_if_ready gives none at once
// instead of waiting on the lock. After the commit it gives a handle.
TEST_F(IndexTest, OpenIfReadyLeavesAnIndexAnotherProgramIsWriting) {
  ASSERT_TRUE(Index::open());
  const Raw writer(db_file());
  ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(Index::open_if_ready().value().has_value());
  ASSERT_EQ(sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  auto ready = Index::open_if_ready();
  ASSERT_TRUE(ready && *ready);
}

// SCAN with every time an hour earlier: the files look settled, as files
// untouched for a while do, while any two times still compare as they did.
scan::Scan settled(scan::Scan scan) {
  for (auto& entry : scan.entries) {
    // Only times that are present are shifted; an entry without one keeps none.
    if (entry.modified) entry.modified->secs -= 3600;
    if (entry.changed) entry.changed->secs -= 3600;
  }
  return scan;
}

// The tree's rows after each change are those a first refresh into an empty
// index gives.
TEST_F(IndexTest, ARefreshLeavesTheRowsAFreshIndexWouldHold) {
  // A fixed starting count of seconds, raised by one per write, so no two writes share a
  // modification time.
  std::int64_t clock = 1'700'000'000;
  // Each write gets a modification time of its own, however fast they come.
  const auto write = [&](const fs::path& rel, std::string_view content) {
    const fs::path full = tree_.write(rel, content);
    const struct timespec times[2] = {{clock, 0}, {clock, 0}};
    // times[0] is the access time and times[1] the modification time. The change time cannot be
    // set this way and stays at the real clock, which settled later moves back.
    ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ++clock;
  };
  write("alpha.md", "alpha one");
  write("beta.md", "beta two");
  write("docs/gamma.txt", "gamma three");
  write("docs/deep/delta.py", "delta = 4");
  write("big.txt", std::string(1000, 'b'));
  write("binary.txt", "text");

  // Each step changes the tree, then refreshes with its own locked paths, relative to the root.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<const char*> locked;
  };
  // Steps run in order on one tree, each starting from what the earlier ones left. For example,
  // beta.md is moved into docs, docs is then hidden by the lock step, and docs/beta.md is finally
  // replaced by a link.
  const std::vector<Step> steps = {
      {"first refresh", [] {}, {}},
      {"unchanged", [] {}, {}},
      {"edit of the same size", [&] { write("alpha.md", "alpha ONE"); }, {}},
      {"edit of another size", [&] { write("beta.md", "beta two, longer"); }, {}},
      {"rename", [&] { fs::rename(tree_ / "beta.md", tree_ / "docs/beta.md"); }, {}},
      {"folder rename", [&] { fs::rename(tree_ / "docs/deep", tree_ / "deeper"); }, {}},
      {"deletion", [&] { fs::remove(tree_ / "docs/gamma.txt"); }, {}},
      {"new files",
       [&] {
         write("new/epsilon.md", "epsilon");
         write("zeta.json", "{}");
       },
       {}},
      {"lock", [] {}, {"docs", "zeta.json"}},
      {"lock lifted", [] {}, {"docs"}},
      {"unlocked again", [] {}, {}},
      {"a pipe takes a file's place",
       [&] {
         // alpha.md keeps its name but becomes a pipe, so its old row must go even though a stamp
         // for that path is stored.
         fs::remove(tree_ / "alpha.md");
         ASSERT_EQ(::mkfifo((tree_ / "alpha.md").c_str(), 0644), 0);
       },
       {}},
      {"a folder takes a file's place",
       [&] {
         fs::remove(tree_ / "zeta.json");
         tree_.mkdir("zeta.json");
       },
       {}},
      {"a file back in the pipe's place",
       [&] {
         fs::remove(tree_ / "alpha.md");
         write("alpha.md", "alpha again");
       },
       {}},
      {"grown past the limit",
       [&] { write("big.txt", std::string(MAX_INDEXED_SIZE + 1, 'b')); },
       {}},
      {"back under the limit", [&] { write("big.txt", std::string(1000, 'c')); }, {}},
      {"a zero byte", [&] { write("binary.txt", std::string("te\0t", 4)); }, {}},
      {"the zero byte gone", [&] { write("binary.txt", "text"); }, {}},
      {"names that are not UTF-8",
       [&] {
         // Both bytes are invalid UTF-8, so both names decode to the same lossy rel_path. The
         // incremental and the fresh refresh must settle the clash the same way.
         write("caf\xFF.md", "one");
         write("caf\xFE.md", "two");
       },
       {}},
      {"a link in a file's place",
       [&] {
         // Links are never indexed, so docs/beta.md must lose its row even though the link points
         // at an indexed file.
         fs::remove(tree_ / "docs/beta.md");
         fs::create_symlink(tree_ / "deeper/delta.py", tree_ / "docs/beta.md");
       },
       {}},
  };

  auto index = open();
  for (const auto& step : steps) {
    step.change();
    types::Locks locks;
    for (const char* path : step.locked) locks.relative.insert(path);
    // The kept handle refreshes from a settled scan, while the fresh one reads the path itself in
    // a new state dir. Their counts, rows and hits must all agree.
    const auto kept = index.reindex_tree("t1", settled(scan::scan(tree_.path())), locks);
    ASSERT_TRUE(kept) << step.name << ": " << kept.error().to_string();

    // fresh_env points TOVIK_STATE_DIR at a new folder for the rest of the step, so Index::open
    // makes an empty index there.
    const TempDir fresh_state;
    const ScopedEnv fresh_env("TOVIK_STATE_DIR", fresh_state.path().string());
    auto fresh = Index::open();
    ASSERT_TRUE(fresh);
    const auto full = fresh->reindex_tree("t1", tree_.path(), locks);
    ASSERT_TRUE(full);
    EXPECT_EQ(*kept, *full) << step.name;
    EXPECT_EQ(rows_of(db_file(), "t1"), rows_of(fresh_state / "index.sqlite3", "t1")) << step.name;
    for (const char* query : {"alpha", "delta", "two", "caf", "b"}) {
      auto ours = index.search("t1", query, 50);
      auto theirs = fresh->search("t1", query, 50);
      ASSERT_TRUE(ours && theirs);
      // Sorted by path before comparing, so the hits, snippets included, must match as a set
      // rather than by their order among equal ranks.
      const auto by_path = [](const SearchHit& a, const SearchHit& b) {
        return a.rel_path < b.rel_path;
      };
      std::sort(ours->begin(), ours->end(), by_path);
      std::sort(theirs->begin(), theirs->end(), by_path);
      EXPECT_EQ(*ours, *theirs) << step.name << ", " << query;
    }
  }
}

// Both files are indexed, then both rewritten on disk. The scan passed in is the old one with only
// changed.md's nanoseconds raised by one. kept.md must keep its old content, which shows that the
// stamps, not the files, decide what is read.
TEST_F(IndexTest, FilesThatLookTheSameAreNotReadAgain) {
  tree_.write("kept.md", "first words");
  tree_.write("changed.md", "first words");
  const scan::Scan before = settled(scan::scan(tree_.path()));
  auto index = open();
  ASSERT_EQ(index.reindex_tree("t1", before, no_locks_), 2u);
  const auto row_ids = [&] {
    return Raw(db_file()).column("SELECT rel_path || ' ' || rowid FROM files ORDER BY 1");
  };
  const auto ids = row_ids();

  // Both change on disk; only one looks changed to the scan.
  tree_.write("kept.md", "later words");
  tree_.write("changed.md", "later words");
  scan::Scan after = before;
  for (auto& entry : after.entries)
    if (entry.rel_path == "changed.md") entry.modified->nanos += 1;
  ASSERT_EQ(index.reindex_tree("t1", after, no_locks_), 2u);
  EXPECT_THAT(rows_of(db_file(), "t1"),
              ElementsAre("changed.md: later words", "kept.md: first words"));
  // The list of paths with their rowids must be the same as before the second refresh.
  EXPECT_EQ(row_ids(), ids);

  // A file changed within the last moments is read again next time, even
  // when it looks the same: a later write in the same clock tick would not
  // show in its times.
  ASSERT_EQ(index.reindex_tree("t1", scan::scan(tree_.path()), no_locks_), 2u);
  tree_.write("kept.md", "final words");
  // kept.md is rewritten right after the previous refresh read it, and its new content must still
  // appear.
  ASSERT_EQ(index.reindex_tree("t1", scan::scan(tree_.path()), no_locks_), 2u);
  EXPECT_THAT(rows_of(db_file(), "t1"),
              ElementsAre("changed.md: later words", "kept.md: final words"));
}

// A statement that has stepped one row and is not finalized holds the reader's lock. The refresh's
// commit fails once its busy wait runs out, and the old rows stay.
TEST_F(IndexTest, ARefreshThatCannotCommitLeavesTheOldRows) {
  tree_.write("old.md", "old words");
  auto index = open();
  ASSERT_EQ(index.reindex_tree("t1", tree_.path(), no_locks_), 1u);
  fs::remove(tree_ / "old.md");
  tree_.write("new.md", "new words");

  // A reader in the middle of a query keeps the writer from committing.
  const Raw reader(db_file());
  sqlite3_stmt* reading = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.get(), "SELECT rowid FROM files", -1, &reading, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);
  const auto refreshed = index.reindex_tree("t1", tree_.path(), no_locks_);
  // Finalized only after the refresh returns, so the lock lasts through the whole busy wait.
  sqlite3_finalize(reading);

  ASSERT_FALSE(refreshed);
  // A database error comes back as kind Other with the connection's message after the index
  // prefix.
  EXPECT_EQ(refreshed.error().kind(), TovikError::Kind::Other);
  EXPECT_EQ(refreshed.error().to_string(), "index error: database is locked");
  EXPECT_THAT(Raw(db_file()).paths_of("t1"), ElementsAre("old.md"));
}

// Two threads each open their own handle and refresh the same 300-file tree at once. The
// transactions must take turns, so the table ends with exactly one row per path, not the inserts
// of both.
TEST_F(IndexTest, TwoRefreshesOfOneTreeOnTwoHandlesLeaveOneRowPerFile) {
  for (int i = 0; i < 300; ++i)
    tree_.write("f" + std::to_string(i) + ".md", "text " + std::to_string(i));
  open();  // the table exists before the race starts
  const auto refresh = [&] {
    auto index = Index::open();
    ASSERT_TRUE(index);
    const auto count = index->reindex_tree("t1", tree_.path(), no_locks_);
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, 300u);
  };
  std::thread first(refresh), second(refresh);
  first.join();
  second.join();
  const Raw raw(db_file());
  EXPECT_THAT(raw.column("SELECT count(*) FROM files"), ElementsAre("300"));
  EXPECT_THAT(raw.column("SELECT count(DISTINCT rel_path) FROM files"), ElementsAre("300"));
}

// Two trees with fixed content. t1 has four files, one of them empty. t2 has one file with
// greeting.md's name and words, so filtering by tree and matches by name alone can be told apart.
class SearchTest : public IndexTest {
 protected:
  void SetUp() override {
    // The newlines, tab and repeated spaces here are what the snippet test expects to see
    // collapsed.
    tree_.write("greeting.md", "Hello, world! The\n\n  world\tis   round.\nsay hello");
    tree_.write("hello-only.md", "hello there");
    tree_.write("running.txt", "She runs every morning.");
    tree_.write("project plan.md", "");
    other_.write("greeting.md", "hello world from the other tree");
    index_.emplace(open());
    ASSERT_EQ(index_->reindex_tree("t1", tree_.path(), no_locks_), 4u);
    ASSERT_EQ(index_->reindex_tree("t2", other_.path(), no_locks_), 1u);
  }
  // Hits as tree:path strings in the order search returns them, so tests can check both rank order
  // and tree.
  std::vector<std::string> hit_paths(std::optional<std::string_view> tree, std::string_view query,
                                     std::uint64_t limit = 10) {
    const auto hits = index_->search(tree, query, limit);
    EXPECT_TRUE(hits) << hits.error().to_string();
    std::vector<std::string> out;
    for (const auto& hit : *hits) out.push_back(hit.tree_id + ":" + hit.rel_path);
    return out;
  }

  TempDir other_;
  std::optional<Index> index_;
};

// "Hello, World!" needs both words, so hello-only.md is out. "running" finds "runs" through the
// porter stem. The empty file is found through the words of its name.
TEST_F(SearchTest, EveryWordMustOccurInAnyCaseAndStem) {
  EXPECT_THAT(hit_paths("t1", "Hello, World!"), ElementsAre("t1:greeting.md"));
  EXPECT_THAT(hit_paths("t1", "HELLO"), UnorderedElementsAre("t1:greeting.md", "t1:hello-only.md"));
  EXPECT_THAT(hit_paths("t1", "running"), ElementsAre("t1:running.txt"));
  EXPECT_THAT(hit_paths("t1", "plan"), ElementsAre("t1:project plan.md"));  // by its path alone
  EXPECT_THAT(hit_paths("t1", "hello absent"), IsEmpty());
}

// Without a tree id, both trees' greeting.md match. A limit of 1 gives exactly one hit and a limit
// of 0 gives none.
TEST_F(SearchTest, ATreeIdNarrowsTheSearchAndLimitCuts) {
  EXPECT_THAT(hit_paths(std::nullopt, "hello world"),
              UnorderedElementsAre("t1:greeting.md", "t2:greeting.md"));
  EXPECT_THAT(hit_paths("t2", "hello"), ElementsAre("t2:greeting.md"));
  EXPECT_THAT(hit_paths(std::nullopt, "hello", 1), ::testing::SizeIs(1));
  EXPECT_THAT(hit_paths(std::nullopt, "hello", 0), IsEmpty());
}

// many.md repeats the word seven times, so its rank must put it ahead of files that mention hello
// once or twice.
TEST_F(SearchTest, BestMatchComesFirst) {
  tree_.write("many.md", "hello hello hello hello hello hello hello");
  ASSERT_TRUE(index_->reindex_tree("t1", tree_.path(), no_locks_));
  const auto paths = hit_paths("t1", "hello");
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "t1:many.md");
}

// The matched word is bracketed, and each run of white space, newlines and tab included, becomes
// one space. The whole short file fits in the excerpt.
TEST_F(SearchTest, SnippetsComeOnOneLineWithMarkedWords) {
  const auto hits = index_->search("t1", "round", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].snippet, "Hello, world! The world is [round]. say hello");
}

// Empty text, punctuation only, white space and a quoted empty string all have no words, so each
// gives an empty result.
TEST_F(SearchTest, QueriesWithoutWordsGiveNothing) {
  for (const std::string_view query : {"", "--- !!", " \t", "\"\""})
    EXPECT_THAT(hit_paths("t1", query), IsEmpty());
}

// Every query must succeed, because each word is sent as a quoted term and operators become plain
// words that must all occur. With OR read as a word, "hello OR absent" also needs "absent" and
// finds nothing.
TEST_F(SearchTest, QuerySyntaxIsNeverPassedThrough) {
  // Each of these would be an FTS5 operator, column filter or syntax error.
  for (const std::string_view query :
       {"hello OR absent", "NOT hello", "hello AND", "rel_path:hello", "hel*", "NEAR(hello world)",
        "\"hello", "hello) OR (world", "^hello", "hello + world"}) {
    const auto hits = index_->search("t1", query, 10);
    EXPECT_TRUE(hits) << query << ": " << hits.error().to_string();
  }
  EXPECT_THAT(hit_paths("t1", "hello OR absent"), IsEmpty());
}

TEST(MatchTermsTest, Cases) {
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases = {
      {"Hello, World!", {"\"hello\"", "\"world\""}},
      {"don't", {"\"don\"", "\"t\""}},
      {"12-05", {"\"12\"", "\"05\""}},
      {"snake_case a\"b", {"\"snake\"", "\"case\"", "\"a\"", "\"b\""}},
      {"go go", {"\"go\"", "\"go\""}},
      {"ÉCOLE Straße", {"\"école\"", "\"straße\""}},
      {"ΟΔΟΣ", {"\"οδος\""}},          // final sigma
      {"İstanbul", {"\"i̇stanbul\""}},  // full mapping: i and a combining dot
      {"Ⅻ ² ٣", {"\"ⅻ\"", "\"²\"", "\"٣\""}},
      {"日本語テキスト", {"\"日本語テキスト\""}},
      {"a\u00A0b\u2014c", {"\"a\"", "\"b\"", "\"c\""}},
      {"bad\xFFutf", {"\"bad\"", "\"utf\""}},
      {"--- !!", {}},
      {"", {}},
  };
  for (const auto& [query, terms] : cases) EXPECT_EQ(match_terms(query), terms) << query;
}

// The text form gives the same prefix and kind Other that the locked-refresh test sees from a real
// connection.
TEST(SqliteErrTest, PrefixesTheDatabaseText) {
  EXPECT_EQ(sqlite_err("database is locked").to_string(), "index error: database is locked");
  EXPECT_EQ(sqlite_err("database is locked").kind(), TovikError::Kind::Other);
}

}  // namespace
}  // namespace tovik_core::index
