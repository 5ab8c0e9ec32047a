/*
 * Tests catch_up and write_brief against real temporary folders. Each catch_up test builds a tree
 * in a TempDir, runs catch_up with the archive meeting source or a FixedSource, and checks the
 * excerpt, the brief list, the linked lines and the briefing text byte for byte. The write_brief
 * tests point TOVIK_STATE_DIR at a temporary folder so that saved receipts stay there. They check
 * each receipt's actions, how undo brings back an earlier brief, and that a brief which cannot be
 * read back, or a blocked path, ends in an error with the files on disk unchanged.
 */
#include "core/catchup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/apply.hpp"
#include "core/digest.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_core::catchup {
namespace {

using meetings::ArchiveMeetings;
using meetings::MeetingEntry;
using testing::ScopedEnv;
using testing::TempDir;

// A source that lists what it is given, or fails.
class FixedSource final : public meetings::MeetingSource {
 public:
  // Holds one result and returns a copy of it on every call, so one source can serve repeated
  // calls.
  explicit FixedSource(Result<std::vector<MeetingEntry>> entries) : entries_(std::move(entries)) {}
  Result<std::vector<MeetingEntry>> list_recent(std::size_t limit) const override {
    // Recorded so a test can check that catch_up passes its meeting_limit through unchanged; it is
    // mutable because list_recent is const.
    last_limit = limit;
    return entries_;
  }
  Result<meetings::MeetingNote> fetch(std::string_view) const override {
    return std::unexpected(TovikError::other("not used"));
  }
  mutable std::size_t last_limit = 0;

 private:
  Result<std::vector<MeetingEntry>> entries_;
};

// The meeting limit is fixed at 5. On failure the EXPECT records the error and an empty CatchUp is
// returned, so the caller's checks still run.
CatchUp catch_up_on(const TempDir& root, std::size_t brief_limit = 5) {
  const auto tree = types::Tree::create("Atlas", root.path());
  auto result = catch_up(tree, ArchiveMeetings(root.path()), brief_limit, 5);
  EXPECT_TRUE(result.has_value());
  return result ? *result : CatchUp{};
}

// Each case gets a fresh folder, so an AGENTS.md from one case never shows up in another.
std::optional<std::string> excerpt_of(const std::string& agents) {
  TempDir root;
  root.write("AGENTS.md", agents);
  return catch_up_on(root).contract_excerpt;
}

TEST(CatchUpTest, AnEmptyTreeStillGetsABriefing) {
  TempDir root;
  const CatchUp c = catch_up_on(root);
  EXPECT_EQ(c.tree_name, "Atlas");
  EXPECT_EQ(c.contract_excerpt, std::nullopt);
  EXPECT_TRUE(c.recent_briefs.empty());
  EXPECT_TRUE(c.recent_meetings.empty());
  EXPECT_TRUE(c.linked.empty());
  EXPECT_EQ(c.text,
            "Where Atlas stands\n\nRecent briefs:\n- none yet\n\nRecent meetings:\n- none yet\n");
}

// Briefs come newest date first and undated ones last. status.txt has no heading, so its file name
// stands in. In later.md the empty headings "#" and "## " are passed over for "# Plan". The linked
// lines keep the order of tree.linked.
TEST(CatchUpTest, LaysOutEverySectionByteForByte) {
  TempDir root;
  root.write("AGENTS.md", "\n  # Atlas\n\nShips maps.\n\n");
  root.write("briefs/2024-05-01 launch brief.md", "intro\n  ## Launch plan  \n");
  root.write("briefs/2024-04-30 status.txt", "no heading at all");
  root.write("briefs/later.md", "#\n## \n# Plan\n");
  root.write("archive/2024-05-06-sync.md", "# Sync");
  root.write("meetings/standup.txt");
  auto tree = types::Tree::create("Atlas", root.path());
  tree.linked = {
      types::LinkedResource::create("Site",
                                    {types::ResourceIdentity::Url{"https://atlas.example"}}),
      types::LinkedResource::create("Maps", {types::ResourceIdentity::Path{"/data/maps"}}),
      types::LinkedResource::create("Core",
                                    {types::ResourceIdentity::Repo{"git@host:core.git", {}}}),
      types::LinkedResource::create("Sister", {types::ResourceIdentity::Tree{"t-2"}}),
  };

  const auto c = catch_up(tree, ArchiveMeetings(root.path()), 5, 5);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->contract_excerpt, "# Atlas\n\nShips maps.");
  EXPECT_EQ(c->recent_briefs,
            (std::vector<RecentBrief>{
                {"briefs/2024-05-01 launch brief.md", "2024-05-01", "Launch plan"},
                {"briefs/2024-04-30 status.txt", "2024-04-30", "2024-04-30 status.txt"},
                {"briefs/later.md", std::nullopt, "Plan"}}));
  EXPECT_EQ(c->linked, (std::vector<std::string>{
                           "Site (url): https://atlas.example", "Maps (path): /data/maps",
                           "Core (repo): git@host:core.git", "Sister (tree): tree t-2"}));
  EXPECT_EQ(c->text,
            "Where Atlas stands\n"
            "\nThe project, in its own words:\n\n# Atlas\n\nShips maps.\n"
            "\nRecent briefs:\n"
            "- Launch plan (2024-05-01) in briefs/2024-05-01 launch brief.md\n"
            "- 2024-04-30 status.txt (2024-04-30) in briefs/2024-04-30 status.txt\n"
            "- Plan in briefs/later.md\n"
            "\nRecent meetings:\n"
            "- sync (2024-05-06) in archive/2024-05-06-sync.md\n"
            "- standup in meetings/standup.txt\n"
            "\nWhat the project links to:\n"
            "- Site (url): https://atlas.example\n"
            "- Maps (path): /data/maps\n"
            "- Core (repo): git@host:core.git\n"
            "- Sister (tree): tree t-2\n");
}

// Worked cases: 1500 trimmed bytes with nothing cut off are kept whole and unmarked. 1501 a's give
// a 1500-byte window with no line feed; rfind returns npos, so the whole window stays. In the
// third case the line feed sits at index 1200, so the window ends there and trim drops the spaces
// and tab before it. The two-byte é covers bytes 1499 and 1500, so the boundary cut keeps only
// 1499 a's.
TEST(CatchUpTest, ExcerptIsCutAtALineFeedOnACharacterBoundary) {
  const std::string a1500(1500, 'a');
  const std::string a1499(1499, 'a');
  struct Case {
    std::string name;
    std::string agents;
    std::optional<std::string> excerpt;
  };
  const std::vector<Case> cases = {
      {"exactly 1500 bytes", " \n" + a1500 + "\n\t", a1500},
      {"1501 bytes", a1500 + "b", a1500 + "\n(trimmed)"},
      {"line feed at 1200", std::string(1197, 'x') + "  \t\n" + std::string(600, 'y'),
       std::string(1197, 'x') + "\n(trimmed)"},
      {"last line feed wins", "one\ntwo\n" + a1500, "one\ntwo\n(trimmed)"},
      {"two-byte character across the mark", a1499 + "\u00e9" + "tail", a1499 + "\n(trimmed)"},
      {"white space only", " \n\t\u3000\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "# Atlas \xFF\n", std::nullopt},
      {"far longer than is read", "# Atlas\n" + std::string(200000, 'z'), "# Atlas\n(trimmed)"},
  };
  // The case name is printed with any failure to show which input broke.
  for (const auto& c : cases) EXPECT_EQ(excerpt_of(c.agents), c.excerpt) << c.name;
}

// A directory or a FIFO named AGENTS.md is not read, and no excerpt comes back.
TEST(CatchUpTest, OnlyARegularAgentsFileIsRead) {
  TempDir folder;
  folder.mkdir("AGENTS.md");
  EXPECT_EQ(catch_up_on(folder).contract_excerpt, std::nullopt);
  TempDir fifo;
  ASSERT_EQ(::mkfifo((fifo / "AGENTS.md").c_str(), 0644), 0);
  // Never waited on: nobody writes into the FIFO.
  EXPECT_EQ(catch_up_on(fifo).contract_excerpt, std::nullopt);
}

// Only the first path component decides, and its case is ignored. So BRIEFS/deep counts, while
// briefs.md and notes/briefs do not. The pdf, key and png files and the hidden file are left out.
// bad.md and the pipe are still listed but fall back to their file names. The two briefs dated
// 2024-04-30 are ordered by path bytes: "BRIEFS/..." sorts before "briefs/..." because uppercase
// letters come first.
TEST(CatchUpTest, BriefsAreTheTextDocumentsBelowTheBriefsFolderNewestFirst) {
  TempDir root;
  root.write("Briefs/2024-05-01 a.md", "# A");
  root.write("BRIEFS/deep/2024-04-30 b.txt", "# B");
  root.write("briefs/2024-04-30 a.md", "# Same day");
  root.write("briefs/z.md", "# Z");
  root.write("briefs/y.md", "# Y");
  root.write("briefs/bad.md", "# Bad \xFF");
  root.write("briefs/deck.pdf");
  root.write("briefs/slides.key");
  root.write("briefs/photo.png");
  root.write("briefs/.hidden.md", "# Hidden");
  root.write("briefs.md", "# At the root");
  root.write("notes/briefs/x.md", "# Elsewhere");
  ASSERT_EQ(::mkfifo((root / "briefs/2024-01-01 pipe.md").c_str(), 0644), 0);

  const CatchUp all = catch_up_on(root, 10);
  EXPECT_EQ(all.recent_briefs,
            (std::vector<RecentBrief>{
                {"Briefs/2024-05-01 a.md", "2024-05-01", "A"},
                {"BRIEFS/deep/2024-04-30 b.txt", "2024-04-30", "B"},
                {"briefs/2024-04-30 a.md", "2024-04-30", "Same day"},
                {"briefs/2024-01-01 pipe.md", "2024-01-01", "2024-01-01 pipe.md"},
                {"briefs/bad.md", std::nullopt, "bad.md"},
                {"briefs/y.md", std::nullopt, "Y"},
                {"briefs/z.md", std::nullopt, "Z"},
            }));
  // The limit is applied after sorting, so the fifth of the seven sorted entries, bad.md, is the
  // last one kept.
  const CatchUp five = catch_up_on(root, 5);
  ASSERT_EQ(five.recent_briefs.size(), 5u);
  EXPECT_EQ(five.recent_briefs.back().path, "briefs/bad.md");
}

// Only the first 64 KiB (65536 bytes) plus one byte are read. long.md's heading comes after 70000
// line feeds, past that point. one line.md has no line feed within the first 65535 bytes, so rfind
// gives npos and npos + 1 wraps to 0. That leaves no text, and therefore no heading.
TEST(CatchUpTest, AHeadingBeyondWhatIsReadIsNotLookedFor) {
  TempDir root;
  root.write("briefs/long.md", std::string(70000, '\n') + "# Late\n");
  root.write("briefs/one line.md", "# " + std::string(70000, 'w'));
  const CatchUp c = catch_up_on(root);
  ASSERT_EQ(c.recent_briefs.size(), 2u);
  EXPECT_EQ(c.recent_briefs[0].heading, "long.md");
  EXPECT_EQ(c.recent_briefs[1].heading, "one line.md");
}

TEST(CatchUpTest, MeetingsComeFromTheSourceAsListed) {
  TempDir root;
  const auto tree = types::Tree::create("Atlas", root.path());
  // The first entry has no rel_path, so its line ends in "in " with nothing after it.
  const FixedSource source(std::vector<MeetingEntry>{{"b", "Later", "2024-06-01", std::nullopt},
                                                     {"a", "Kickoff", std::nullopt, "x/a.md"}});
  const auto c = catch_up(tree, source, 5, 7);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(source.last_limit, 7u);
  EXPECT_EQ(c->text,
            "Where Atlas stands\n\nRecent briefs:\n- none yet\n\nRecent meetings:\n"
            "- Later (2024-06-01) in \n- Kickoff in x/a.md\n");

  // A failing source makes catch_up return that same error unchanged.
  const FixedSource failing(std::unexpected(TovikError::other("no notes today")));
  const auto failed = catch_up(tree, failing, 5, 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), TovikError::other("no notes today"));
}

// The brief's entry: its former text, and the fingerprint of the text written.
AppliedAction wrote_brief(std::optional<std::string> previous, std::string_view written) {
  return AppliedAction{AppliedAction::WroteDoc{"briefs/catch-up.md", std::move(previous),
                                               digest::sha256_hex(written)}};
}

// The first write finds no briefs folder, so it records creating one and has no former text. The
// second write records the first brief's text as its former text.
TEST(WriteBriefTest, CreatesTheFolderAndRecordsEachFormerText) {
  TempDir state;
  ScopedEnv env("TOVIK_STATE_DIR", state.path().string());
  TempDir root;
  CatchUp brief;
  brief.text = "Where Atlas stands\nfirst\n";

  const auto first = write_brief(root.path(), brief, "2024-05-06T10:00:00Z", "tree-1");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(root.read("briefs/catch-up.md"), brief.text);
  EXPECT_EQ(first->summary, "refreshing the catch-up brief");
  EXPECT_EQ(first->tree_id, "tree-1");
  EXPECT_EQ(first->root, root.path());
  EXPECT_EQ(first->at, "2024-05-06T10:00:00Z");
  EXPECT_EQ(first->actions,
            (std::vector<AppliedAction>{AppliedAction{AppliedAction::CreatedDir{"briefs"}},
                                        wrote_brief(std::nullopt, brief.text)}));
  // The receipt goes into the temporary state folder and must load back equal to what was written.
  ASSERT_TRUE(storage::save_receipt(*first).has_value());
  EXPECT_EQ(storage::load_receipt(first->id).value(), *first);

  brief.text = "second\n";
  const auto second = write_brief(root.path(), brief, "t", "tree-1");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(root.read("briefs/catch-up.md"), "second\n");
  EXPECT_EQ(second->actions,
            std::vector<AppliedAction>{wrote_brief("Where Atlas stands\nfirst\n", "second\n")});

  // Undo gives the former brief back; a brief that was new stays.
  ASSERT_TRUE(apply::undo(*second).has_value());
  EXPECT_EQ(root.read("briefs/catch-up.md"), "Where Atlas stands\nfirst\n");
  ASSERT_TRUE(apply::undo(*first).has_value());
  EXPECT_EQ(root.read("briefs/catch-up.md"), "Where Atlas stands\nfirst\n");
}

// Three refusals. A former brief with invalid UTF-8 fails with an io error at its path and is left
// as it was. A FIFO at the brief's path also fails at that path.
TEST(WriteBriefTest, ABriefThatCannotBeReadBackIsLeftAlone) {
  CatchUp brief;
  brief.text = "new\n";

  TempDir binary;
  binary.write("briefs/catch-up.md", "old \xFF\xFE");
  const auto refused = write_brief(binary.path(), brief, "t", "id");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "io error at " + (binary / "briefs/catch-up.md").string() +
                                             ": stream did not contain valid UTF-8");
  EXPECT_EQ(binary.read("briefs/catch-up.md"), "old \xFF\xFE");

  TempDir fifo;
  fifo.mkdir("briefs");
  ASSERT_EQ(::mkfifo((fifo / "briefs/catch-up.md").c_str(), 0644), 0);
  const auto pipe = write_brief(fifo.path(), brief, "t", "id");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().path(), fifo / "briefs/catch-up.md");

  // Here "briefs" is a regular file, so no folder is created. The write fails at the brief's path
  // and the blocking file is untouched.
  TempDir blocked;
  blocked.write("briefs", "a file named briefs");
  const auto failed = write_brief(blocked.path(), brief, "t", "id");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TovikError::Kind::IoAt);
  EXPECT_EQ(failed.error().path(), blocked / "briefs/catch-up.md");
  EXPECT_EQ(blocked.read("briefs"), "a file named briefs");
}

}  // namespace
}  // namespace tovik_core::catchup

namespace tovik_core::catchup {
namespace {

// The root cannot be opened, so files::at reports the error at root/briefs. The missing root is
// not created.
TEST(WriteBriefTest, AMissingTreeRootIsNotRecreated) {
  testing::TempDir dir;
  const auto root = dir / "gone";
  const auto written = write_brief(root, CatchUp{}, "t", "tree-1");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "io error at " + (root / "briefs").native() +
                                             ": No such file or directory (os error 2)");
  EXPECT_FALSE(dir.exists("gone"));
}

}  // namespace
}  // namespace tovik_core::catchup
