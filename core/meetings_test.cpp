/*
 * Tests for meeting notes: the file-name and text rules, how each of the three sources lists and
 * fetches, how a configuration opens a source, how a note is filed into a tree's "archive" folder,
 * and how a catch-up run files several notes. Each test builds real files in a TempDir and
 * compares exact results, error texts and receipt actions. The expected receipt actions are built
 * by `created_dir` and `wrote_doc`, and `wrote_doc` hashes the file as it is on disk at that
 * moment. Some tests change process-wide state (an environment variable, a file size limit, a
 * signal handler) only through scoped objects that put it back.
 */
#include "core/meetings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/apply.hpp"
#include "core/digest.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_core::meetings {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Cuts a listing down to its IDs, so a test can check order and membership without spelling out
// titles and dates.
std::vector<std::string> ids(const std::vector<MeetingEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// A failed listing is flagged here and still gives an empty list, so the caller's comparison runs
// instead of the test stopping.
template <typename T>
std::vector<std::string> ids(const Result<T>& listed) {
  EXPECT_TRUE(listed.has_value());
  return listed ? ids(*listed) : std::vector<std::string>{};
}

// An ASSERT inside a helper returns only from the helper; the calling test goes on even when the
// FIFO could not be made.
void make_fifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

// Both config builders mark the source enabled; the disabled case is set up by hand.
MeetingSourceConfig folder_config(std::filesystem::path dir) {
  return MeetingSourceConfig{true, MeetingSourceKind{MeetingSourceKind::Folder{std::move(dir)}}};
}

MeetingSourceConfig vault_config(std::filesystem::path vault, std::optional<std::string> subdir) {
  return MeetingSourceConfig{
      true, MeetingSourceKind{MeetingSourceKind::Obsidian{std::move(vault), std::move(subdir)}}};
}

// Only the extension is checked, and case does not matter: ".md" counts although it is a hidden
// name with an empty stem, while "md" has no extension at all.
TEST(NameRulesTest, NoteFiles) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.md", true}, {"NOTES.MD", true},   {"Plan.Markdown", true}, {"ideas.txt", true},
      {".md", true},  {"notes.mdx", false}, {"a.rtf", false},        {"a.text", false},
      {"", false},    {"md", false},
  };
  for (const auto& [name, note] : cases) EXPECT_EQ(is_note_file(name), note) << name;
}

// A leading date in either YYYY-MM-DD or YYYYMMDD form is dropped together with the separators
// after it. "_" and "-" become single spaces, so "Team__Sync-2" gives "Team Sync 2". A date that
// is the whole name, or that is not at the start, stays, and only the last extension is removed.
TEST(NameRulesTest, TitleFromFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-06 Weekly sync.md", "Weekly sync"},
      {"20240506_design-review.txt", "design review"},
      {"Team__Sync-2.md", "Team Sync 2"},
      {"Q3-2024-plan.md", "Q3 2024 plan"},
      {"2024-05-06 - 1on1.md", "1on1"},
      {"2024-05-06.md", "2024-05-06"},
      {"Standup 2024-05-06.md", "Standup 2024 05 06"},
      {"a.b.md", "a.b"},
      {"notes", "notes"},
      {".md", ""},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(title_from_file_name(name), title) << name;
}

// Per these cases, a heading may be indented and needs no space after "#". Empty headings are
// skipped, so "###\n# Next" gives "Next". A "#" in mid-line does not count, a trailing "##" is
// kept while trailing blanks and "\r" are trimmed, and front matter lines are passed over only
// because none of them starts with "#".
TEST(NameRulesTest, FirstHeading) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"## Weekly sync\nbody", "Weekly sync"},
      {"   ### Plan ## \n", "Plan ##"},
      {"#project", "project"},
      {"###\n# Next", "Next"},
      {"#\n## \n# Plan\n", "Plan"},
      {"Notes # not a heading\n# Real", "Real"},
      {"---\ntitle: x\n---\n# After front matter", "After front matter"},
      {"# Windows\r\nbody\r\n", "Windows"},
      {"no heading here\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, heading] : cases) EXPECT_EQ(first_heading(text), heading) << text;
}

// Every byte outside ASCII letters and digits acts as a separator. For "Ünïcødé", Ü, ï, ø and é
// drop out and leave the runs "n", "c" and "d", giving "n-c-d". A title made only of separators
// falls back to "note".
TEST(NameRulesTest, Slug) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Q3 Planning: Kick-off!", "q3-planning-kick-off"},
      {"Café — sync", "caf-sync"},
      {"Stand-up / Sync!", "stand-up-sync"},
      {"  __Weekly__SYNC__  ", "weekly-sync"},
      {"!!!", "note"},
      {"", "note"},
      {"Ünïcødé", "n-c-d"},
      {"日本語", "note"},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(slug(title), expected) << title;
}

// The folder is not walked: "sub/" stays out. A link to a regular file is listed under its own
// name, while a broken link and a FIFO are left out. Hidden names are kept here.
TEST(FolderSourceTest, ListsNoteFilesNewestFirstFromNamesAlone) {
  TempDir dir;
  dir.write("2024-05-07 Review.md", "# Not read when listing");
  dir.write("Standup 2024-05-06.md");
  dir.write("ideas.txt");
  dir.write("agenda.markdown");
  dir.write(".hidden.md");
  dir.write("photo.png");
  dir.write("sub/2024-06-01 deeper.md");
  dir.write("target.txt");
  std::filesystem::create_symlink(dir / "target.txt", dir / "2024-01-01 link.md");
  std::filesystem::create_symlink(dir / "missing.md", dir / "2024-01-02 broken.md");
  make_fifo(dir / "2024-01-03 pipe.md");

  const FolderSource source(dir.path());
  const auto all = source.list_recent(100);
  ASSERT_TRUE(all.has_value());
  // "Standup 2024-05-06.md" sorts between the 05-07 and 01-01 notes, so a date later in the name
  // still orders it, although its title keeps the digits. The undated notes follow in byte order
  // of their IDs, which puts ".hidden.md" first because "." sorts before letters.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"2024-05-07 Review.md", "Standup 2024-05-06.md",
                                                 "2024-01-01 link.md", ".hidden.md",
                                                 "agenda.markdown", "ideas.txt", "target.txt"}));
  // The listed title comes from the file name, not from the "# Not read" heading, and a plain
  // folder never sets rel_path.
  EXPECT_EQ((*all)[0],
            (MeetingEntry{"2024-05-07 Review.md", "Review", "2024-05-07", std::nullopt}));
  EXPECT_EQ((*all)[1].title, "Standup 2024 05 06");
  EXPECT_EQ((*all)[4], (MeetingEntry{"agenda.markdown", "agenda", std::nullopt, std::nullopt}));

  // The limit is applied after sorting, so 2 keeps the two newest; 0 keeps nothing.
  EXPECT_EQ(ids(source.list_recent(2)),
            (std::vector<std::string>{"2024-05-07 Review.md", "Standup 2024-05-06.md"}));
  EXPECT_EQ(ids(source.list_recent(0)), std::vector<std::string>{});
}

// Notes with the same date are ordered by ID ascending, and undated notes come after every dated
// one, also by ID.
TEST(FolderSourceTest, EqualDatesAndUndatedNotesGoByIdAfterDatedOnes) {
  TempDir dir;
  for (const char* name : {"zeta.md", "2024-05-06 b.md", "alpha.md", "2024-05-06 a.md"})
    dir.write(name);
  EXPECT_EQ(
      ids(FolderSource(dir.path()).list_recent(10)),
      (std::vector<std::string>{"2024-05-06 a.md", "2024-05-06 b.md", "alpha.md", "zeta.md"}));
}

// A missing folder is an empty listing, not an error, but fetch still joins the ID to the folder
// and reports the operating system's error at that path.
TEST(FolderSourceTest, MissingFolderListsNothingAndFetchFailsAtTheJoinedPath) {
  TempDir dir;
  const FolderSource source(dir / "missing");
  EXPECT_EQ(ids(source.list_recent(10)), std::vector<std::string>{});
  const auto note = source.fetch("x.md");
  ASSERT_FALSE(note.has_value());
  EXPECT_EQ(note.error().to_string(), "io error at " + (dir / "missing/x.md").string() +
                                          ": No such file or directory (os error 2)");
}

// IDs containing "/" and the names "." and ".." are refused. Two dots inside a name are fine, and
// a backslash is an ordinary name character on POSIX. Without a heading, the title falls back to
// the file name.
TEST(FolderSourceTest, FetchRefusesOnlyIdsThatNameAnotherFolder) {
  TempDir dir;
  dir.write("a..b.md", "# Dots inside the name");
  dir.write("back\\slash.md", "plain name here");
  dir.write("sub/x.md", "# Below");
  const FolderSource source(dir.path());
  for (const std::string id : {"sub/x.md", "/etc/hostname", "../x.md", ".", ".."}) {
    const auto note = source.fetch(id);
    ASSERT_FALSE(note.has_value()) << id;
    EXPECT_EQ(note.error(), TovikError::outside_root(id)) << id;
  }
  EXPECT_EQ(source.fetch("a..b.md")->title, "Dots inside the name");
  EXPECT_EQ(source.fetch("back\\slash.md")->title, "back\\slash");
}

// The title is the first heading with its trailing blank and "\r" trimmed, found after front
// matter. The body is the exact bytes including "\r\n", and the date comes from the file name.
TEST(FolderSourceTest, FetchReadsTheWholeNoteAndDerivesTitleAndDate) {
  TempDir dir;
  const std::string body = "---\ndate: 2023-01-01\n---\r\n\r\n## Weekly sync \r\nAgreed.\n\n";
  dir.write("2024-05-06 anything.md", body);
  dir.write("No heading.txt", "---\ndate: 2023-01-01\n---\nplain\n");

  const FolderSource source(dir.path());
  EXPECT_EQ(source.fetch("2024-05-06 anything.md").value(),
            (MeetingNote{"Weekly sync", body, {}, "2024-05-06"}));
  // A plain folder's note never takes its date from front matter.
  EXPECT_EQ(source.fetch("No heading.txt").value(),
            (MeetingNote{"No heading", "---\ndate: 2023-01-01\n---\nplain\n", {}, std::nullopt}));
}

// Invalid UTF-8 is an IoAt error naming the file. A directory with a note extension is refused
// too.
TEST(FolderSourceTest, FetchOpensOnlyRegularUtf8Files) {
  TempDir dir;
  dir.write("bad.md", "caf\xE9\n");
  dir.mkdir("folder.md");
  make_fifo(dir / "pipe.md");
  const FolderSource source(dir.path());

  const auto bad = source.fetch("bad.md");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "io error at " + (dir / "bad.md").string() + ": stream did not contain valid UTF-8");
  const auto folder = source.fetch("folder.md");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), TovikError::Kind::IoAt);
  // A FIFO is refused at once, never waited on.
  const auto pipe = source.fetch("pipe.md");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().path(), dir / "pipe.md");
}

// The vault is walked to any depth. Hidden folders (".obsidian", ".trash") are skipped with
// everything below them, and neither a linked file nor a linked folder is listed. IDs use "/" and
// are relative to the source's root.
TEST(ObsidianSourceTest, WalksTheVaultPastHiddenNamesAndLinks) {
  TempDir vault;
  vault.write(".obsidian/workspace.md");
  vault.write("Meetings/.trash/2024-09-09 gone.md");
  vault.write("Meetings/2024-05-06 Sync.md");
  vault.write("Meetings/Deep/er/plan.txt");
  vault.write("Meetings/image.png");
  vault.write("root note.md");
  std::filesystem::create_symlink(vault / "root note.md", vault / "2024-12-12 link.md");
  std::filesystem::create_symlink(vault / "Meetings", vault / "linked folder");

  const ObsidianSource source(vault.path());
  const auto all = source.list_recent(10);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"Meetings/2024-05-06 Sync.md",
                                                 "Meetings/Deep/er/plan.txt", "root note.md"}));
  EXPECT_EQ((*all)[0],
            (MeetingEntry{"Meetings/2024-05-06 Sync.md", "Sync", "2024-05-06", std::nullopt}));

  // Rooted at a sub-folder, the IDs become relative to that folder.
  EXPECT_EQ(ids(ObsidianSource(vault / "Meetings/Deep").list_recent(10)),
            std::vector<std::string>{"er/plan.txt"});
  EXPECT_EQ(ids(ObsidianSource(vault / "missing").list_recent(10)), std::vector<std::string>{});
}

// Rooted at "a", every ID with a ".." step is refused, including "a/../x.md", which lexically
// stays inside the root, while "." steps are accepted.
TEST(ObsidianSourceTest, FetchKeepsIdsInsideTheVault) {
  TempDir vault;
  vault.write("x.md", "# Top");
  vault.write("a/x.md", "# Inner");
  for (const std::string id : {"../x.md", "a/../../x.md", "/etc/hostname", "a/../x.md"}) {
    const auto note = ObsidianSource(vault / "a").fetch(id);
    ASSERT_FALSE(note.has_value()) << id;
    EXPECT_EQ(note.error(), TovikError::outside_root(id)) << id;
  }
  const ObsidianSource source(vault.path());
  EXPECT_EQ(source.fetch("./x.md")->title, "Top");
  EXPECT_EQ(source.fetch("a/./x.md")->title, "Inner");
}

// A date in the file name beats front matter. Otherwise front matter only counts when it opens on
// the very first line with "---" (blanks around it allowed). Its key must be exactly lower-case
// "date" followed by ":", and the value may be YYYY-MM-DD or YYYYMMDD and is written back as
// YYYY-MM-DD.
TEST(ObsidianSourceTest, DateFromTheNameElseFromFrontMatter) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> date;
  };
  const std::vector<Case> cases = {
      {"Sync.md", "---\ntitle: Weekly\ndate: 2024-05-06\n---\n", "2024-05-06"},
      {"2024-05-01 Sync.md", "---\ndate: 2024-05-06\n---\n", "2024-05-01"},
      {"Windows.md", "---\r\ndate: 2024-05-06\r\n---\r\n", "2024-05-06"},
      {"Padded.md", "  ---  \n  date:   20240506  \n", "2024-05-06"},
      {"NoValue.md", "---\ndate: soon\ndate: 2024-05-06\n---\n", std::nullopt},
      {"Closed.md", "---\ntitle: x\n---\ndate: 2024-05-06\n", std::nullopt},
      {"Capital.md", "---\nDate: 2024-05-06\ndate : 2024-05-07\n---\n", std::nullopt},
      {"Late.md", "\n---\ndate: 2024-05-06\n---\n", std::nullopt},
      {"Unclosed.md", "---\ntitle: x\n", std::nullopt},
  };
  TempDir vault;
  for (const auto& c : cases) vault.write(c.name, c.text);
  const ObsidianSource source(vault.path());
  for (const auto& c : cases) EXPECT_EQ(source.fetch(c.name)->date, c.date) << c.name;
}

// Top-level "archive" and "meetings" folders match regardless of case, while a file named
// "archive.md" and a folder named "archived" do not. Only note files are listed, hidden names are
// skipped, and rel_path repeats the ID.
TEST(ArchiveMeetingsTest, ListsTheTextNotesBelowArchiveAndMeetings) {
  TempDir tree;
  tree.write("Archive/2024-05-06-sync.md", "# Sync\n---\ndate: 2023-01-01\n");
  tree.write("meetings/old/notes.txt");
  tree.write("archive/slides.pdf");
  tree.write("archive.md");
  tree.write("archived/x.md");
  tree.write("notes/x.md");
  tree.write("meetings/.hidden.md");

  const ArchiveMeetings source(tree.path());
  const auto all = source.list_recent(10);
  ASSERT_TRUE(all.has_value());
  // The "2024-05-06-" prefix, with its hyphen separator, is taken off the title "sync", and the
  // body's heading is ignored because listing does not read it.
  EXPECT_EQ(*all,
            (std::vector<MeetingEntry>{
                {"Archive/2024-05-06-sync.md", "sync", "2024-05-06", "Archive/2024-05-06-sync.md"},
                {"meetings/old/notes.txt", "notes", std::nullopt, "meetings/old/notes.txt"},
            }));
  EXPECT_EQ(ids(source.list_recent(1)), std::vector<std::string>{"Archive/2024-05-06-sync.md"});

  // Any file of the tree may be fetched, and front matter gives no date here.
  EXPECT_EQ(source.fetch("notes/x.md")->title, "x");
  tree.write("notes/y.md", "---\ndate: 2024-05-06\n---\n");
  EXPECT_EQ(source.fetch("notes/y.md")->date, std::nullopt);
  EXPECT_EQ(source.fetch("../x.md").error(), TovikError::outside_root("../x.md"));
}

// location shows the sub-folder in parentheses exactly as configured. The opened path trims blanks
// from it and ignores a sub-folder that is empty or all blanks.
TEST(ConfigTest, OpenAndLocation) {
  struct Case {
    MeetingSourceConfig config;
    std::string location;
    std::string opened;  // the folder the source reads
    bool folder;
  };
  const std::vector<Case> cases = {
      {folder_config("/n/notes"), "/n/notes", "/n/notes", true},
      {vault_config("/Volumes/Notes/Vault", std::nullopt), "/Volumes/Notes/Vault",
       "/Volumes/Notes/Vault", false},
      {vault_config("/Volumes/Notes/Vault", "Work/Meetings"),
       "/Volumes/Notes/Vault (Work/Meetings)", "/Volumes/Notes/Vault/Work/Meetings", false},
      {vault_config("/v", "  Meetings \t"), "/v (  Meetings \t)", "/v/Meetings", false},
      {vault_config("/v", "   "), "/v (   )", "/v", false},
      {vault_config("/v", ""), "/v ()", "/v", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(location(c.config), c.location);
    const auto source = open(c.config);
    if (c.folder) {
      const auto* folder = dynamic_cast<const FolderSource*>(source.get());
      ASSERT_NE(folder, nullptr);
      EXPECT_EQ(folder->dir, c.opened);
    } else {
      const auto* vault = dynamic_cast<const ObsidianSource*>(source.get());
      ASSERT_NE(vault, nullptr);
      EXPECT_EQ(vault->root, c.opened);
    }
  }
}

// `open` ignores `enabled`; only `fetch_for_tree` looks at it.
TEST(ConfigTest, DisabledConfigurationStillOpensAWorkingSource) {
  TempDir dir;
  dir.write("2024-05-06 Sync.md", "# Sync");
  auto config = folder_config(dir.path());
  config.enabled = false;
  EXPECT_EQ(ids(open(config)->list_recent(5)), std::vector<std::string>{"2024-05-06 Sync.md"});
}

// Expected action for a folder that filing created.
AppliedAction created_dir(const char* path) {
  return AppliedAction{AppliedAction::CreatedDir{path}};
}
// The entry of a note filed at PATH in TREE, fingerprinted with the text there.
AppliedAction wrote_doc(const TempDir& tree, const std::string& path) {
  return AppliedAction{
      AppliedAction::WroteDoc{path, std::nullopt, digest::sha256_hex(tree.read(path))}};
}

// The layout is "# title", a blank line, then "Date:" and "Present:" lines when present, a blank
// line, and the body. The body keeps its leading blanks, loses trailing whitespace (including
// U+3000), and gains one "\n", so an empty body leaves three newlines. The title is trimmed of
// NBSP and blanks, and a title with no ASCII letters is filed as "note".
TEST(FileMeetingTest, WritesTheNoteLayoutByteForByte) {
  struct Case {
    MeetingNote note;
    std::string rel;
    std::string content;
  };
  const std::vector<Case> cases = {
      {{"Weekly sync", "Agreed to ship.\n\n", {"a", "b"}, "2024-05-06"},
       "archive/2024-05-06-weekly-sync.md",
       "# Weekly sync\n\nDate: 2024-05-06\nPresent: a, b\n\nAgreed to ship.\n"},
      {{"Weekly sync", "Agreed to ship.\n\n", {}, std::nullopt},
       "archive/weekly-sync.md",
       "# Weekly sync\n\nAgreed to ship.\n"},
      {{"Stand-up / Sync!", "", {}, std::nullopt},
       "archive/stand-up-sync.md",
       "# Stand-up / Sync!\n\n\n"},
      {{"Retro", "  Kept leading blanks.\u3000\t\n", {"a", "b", "c"}, std::nullopt},
       "archive/retro.md",
       "# Retro\n\nPresent: a, b, c\n\n  Kept leading blanks.\n"},
      {{"\u00a0 Trimmed title \n", "x", {}, "2024-01-02"},
       "archive/2024-01-02-trimmed-title.md",
       "# Trimmed title\n\nDate: 2024-01-02\n\nx\n"},
      {{"日本語の会議", "x", {}, "2024-01-02"},
       "archive/2024-01-02-note.md",
       "# 日本語の会議\n\nDate: 2024-01-02\n\nx\n"},
  };
  for (const auto& c : cases) {
    TempDir tree;
    const auto receipt = file_meeting(tree.path(), c.note, "2024-05-06T10:00:00Z", "tree-1");
    ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
    EXPECT_EQ(tree.read(c.rel), c.content) << c.rel;
    EXPECT_EQ(receipt->tree_id, "tree-1");
    EXPECT_EQ(receipt->root, tree.path());
    EXPECT_EQ(receipt->at, "2024-05-06T10:00:00Z");
    // The summary shows the title as the note holds it, blanks and all.
    EXPECT_EQ(receipt->summary, "filing \"" + c.note.title + "\" into archive");
    EXPECT_EQ(receipt->actions,
              (std::vector<AppliedAction>{created_dir("archive"), wrote_doc(tree, c.rel)}));
  }
}

// An archive folder that already exists is not recorded as created. When "archive" is a file, the
// write fails at the note's path and the file is left untouched.
TEST(FileMeetingTest, AnExistingArchiveIsNotRecordedAndAFileThereFailsTheWrite) {
  TempDir tree;
  tree.mkdir("archive");
  const MeetingNote note{"Sync", "body", {}, std::nullopt};
  const auto receipt = file_meeting(tree.path(), note, "t", std::nullopt);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->tree_id, std::nullopt);
  EXPECT_EQ(receipt->actions, std::vector<AppliedAction>{wrote_doc(tree, "archive/sync.md")});

  TempDir blocked;
  blocked.write("archive", "a file, not a folder");
  const auto failed = file_meeting(blocked.path(), note, "t", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TovikError::Kind::IoAt);
  EXPECT_EQ(failed.error().path(), blocked / "archive/sync.md");
  EXPECT_EQ(blocked.read("archive"), "a file, not a folder");
}

// The second filing fails with the tree-relative path and the first note keeps its text.
TEST(FileMeetingTest, NeverReplacesAFiledNote) {
  TempDir tree;
  const MeetingNote note{"Sync", "first", {}, "2024-05-06"};
  ASSERT_TRUE(file_meeting(tree.path(), note, "t", std::nullopt).has_value());
  const MeetingNote again{"Sync", "second", {}, "2024-05-06"};
  const auto second = file_meeting(tree.path(), again, "t", std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "destination already exists: archive/2024-05-06-sync.md");
  EXPECT_EQ(tree.read("archive/2024-05-06-sync.md"), "# Sync\n\nDate: 2024-05-06\n\nfirst\n");

  // A dangling link at the destination is something there too.
  std::filesystem::create_symlink(tree / "nowhere", tree / "archive/later.md");
  const auto dangling =
      file_meeting(tree.path(), {"Later", "x", {}, std::nullopt}, "t", std::nullopt);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), TovikError::destination_exists("archive/later.md"));
  EXPECT_FALSE(tree.exists("nowhere"));
}

// Lets files grow to LIMIT bytes only, so that a longer write fails part-way
// (with EFBIG rather than a signal).
class ScopedFileSizeLimit {
 public:
  // Only the soft limit is lowered; the hard limit stays, so the destructor may raise the soft
  // limit back without privilege. SIGXFSZ is ignored first, so an oversized write returns EFBIG
  // instead of killing the test process.
  explicit ScopedFileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{limit, saved_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_handler_;
};

// A 256 KiB body cannot fit under a 4096-byte limit. "archive" is made beforehand, so the note is
// the only file a failed run could leave.
TEST(FileMeetingTest, AWriteThatFailsPartWayLeavesNoNoteBehind) {
  TempDir tree;
  tree.mkdir("archive");
  const MeetingNote note{"Sync", std::string(256 * 1024, 'x'), {}, std::nullopt};
  {
    const ScopedFileSizeLimit limit(4096);
    const auto failed = file_meeting(tree.path(), note, "t", std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), TovikError::Kind::IoAt);
    EXPECT_EQ(failed.error().path(), tree / "archive/sync.md");
  }
  // Nothing is left that a later run would take for the filed note.
  EXPECT_TRUE(std::filesystem::is_empty(tree / "archive"));
  ASSERT_TRUE(file_meeting(tree.path(), note, "t", std::nullopt).has_value());
  // The whole text is the 8 bytes of "# Sync\n\n", the body, and a final "\n": body size plus 9.
  EXPECT_EQ(tree.read("archive/sync.md").size(), note.body.size() + 9);
}

// The name is 11 bytes of date prefix, 240 of title and 3 of ".md", 254 in all, and the title is
// not shortened.
TEST(FileMeetingTest, ALongTitleMakesALongFileName) {
  TempDir tree;
  const std::string title(240, 'w');
  const auto filed = file_meeting(tree.path(), {title, "x", {}, "2024-05-06"}, "t", std::nullopt);
  ASSERT_TRUE(filed.has_value()) << filed.error().to_string();
  EXPECT_EQ(tree.read("archive/2024-05-06-" + title + ".md"),
            "# " + title + "\n\nDate: 2024-05-06\n\nx\n");
}

// A date with "/", "..", or an embedded NUL is refused as OutsideRoot before "archive" is made.
// The error carries the raw joined path "archive/" + date + "-sync.md". "2024/05" is created
// first, so the refusal does not depend on the target folder being missing.
TEST(FileMeetingTest, DatesThatWouldLeaveTheArchiveFolderAreRefusedBeforeAnyWrite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "archive/../x-sync.md"},
      {"/tmp/x", "archive//tmp/x-sync.md"},
      {"2024/05/06", "archive/2024/05/06-sync.md"},
      {"a/../../b", "archive/a/../../b-sync.md"},
      {std::string("..\0x", 4), std::string("archive/..\0x-sync.md", 20)},
  };
  for (const auto& [date, rel] : cases) {
    TempDir tree;
    tree.mkdir("2024/05");
    const auto filed = file_meeting(tree.path(), {"Sync", "x", {}, date}, "t", std::nullopt);
    ASSERT_FALSE(filed.has_value()) << date;
    EXPECT_EQ(filed.error().kind(), TovikError::Kind::OutsideRoot) << date;
    EXPECT_EQ(filed.error().path().native(), rel) << date;
    EXPECT_FALSE(tree.exists("archive")) << date;
  }
}

// The state directory is taken from TOVIK_STATE_DIR, and a saved receipt loads back equal field
// for field.
TEST(FileMeetingTest, ReceiptRoundTripsThroughTheStateDirectory) {
  TempDir state;
  ScopedEnv env("TOVIK_STATE_DIR", state.path().string());
  TempDir tree;
  const auto receipt = file_meeting(tree.path(), {"Plan", "x", {"a"}, "2024-05-06"}, "t", "id-7");
  ASSERT_TRUE(receipt.has_value());
  ASSERT_TRUE(storage::save_receipt(*receipt).has_value());
  EXPECT_EQ(storage::load_receipt(receipt->id).value(), *receipt);
}

// Undo has no former text for a newly written note, so it keeps the note and, with it, the folder
// that is not empty.
TEST(FileMeetingTest, UndoRemovesNothingButWhatFilingAdded) {
  TempDir tree;
  tree.write("other.md", "mine");
  const auto receipt =
      file_meeting(tree.path(), {"Sync", "x", {}, std::nullopt}, "t", std::nullopt);
  ASSERT_TRUE(receipt.has_value());
  // The note has no former text to restore, so undo keeps it and its folder.
  ASSERT_TRUE(apply::undo(*receipt).has_value());
  EXPECT_EQ(tree.read("archive/sync.md"), "# Sync\n\nx\n");
  EXPECT_EQ(tree.read("other.md"), "mine");

  // Once the note has gone elsewhere, the folder filing made is empty again.
  std::filesystem::rename(tree / "archive/sync.md", tree / "sync.md");
  // Once the note is moved out, the created "archive" is empty, and undo removes it while leaving
  // the moved note alone.
  ASSERT_TRUE(apply::undo(*receipt).has_value());
  EXPECT_FALSE(tree.exists("archive"));
  EXPECT_EQ(tree.read("sync.md"), "# Sync\n\nx\n");
}

// b and d already sit at the names filing would use, so only a, c and e are filed, newest first,
// one receipt each. The filed text repeats the note's own heading after the generated one.
TEST(IngestRecentTest, FilesOnlyTheNotesNotFiledYetInListOrder) {
  TempDir notes;
  for (const char* name : {"2024-05-01 a.md", "2024-05-02 b.md", "2024-05-03 c.md",
                           "2024-05-04 d.md", "2024-05-05 e.md"})
    notes.write(name, std::string("# ") + name[11] + "\nbody");
  TempDir tree;
  tree.write("archive/2024-05-04-d.md", "filed earlier");
  tree.write("archive/2024-05-02-b.md", "filed earlier");

  const auto receipts = ingest_recent(FolderSource(notes.path()), tree.path(), 10, "now", "t-1");
  ASSERT_TRUE(receipts.has_value());
  std::vector<AppliedAction> actions;
  for (const auto& r : *receipts) {
    EXPECT_EQ(r.at, "now");
    EXPECT_EQ(r.tree_id, "t-1");
    actions.insert(actions.end(), r.actions.begin(), r.actions.end());
  }
  EXPECT_EQ(actions, (std::vector<AppliedAction>{wrote_doc(tree, "archive/2024-05-05-e.md"),
                                                 wrote_doc(tree, "archive/2024-05-03-c.md"),
                                                 wrote_doc(tree, "archive/2024-05-01-a.md")}));
  EXPECT_EQ(tree.read("archive/2024-05-04-d.md"), "filed earlier");
  EXPECT_EQ(tree.read("archive/2024-05-05-e.md"), "# e\n\nDate: 2024-05-05\n\n# e\nbody\n");

  // A second run finds every destination taken and files nothing.
  const auto again = ingest_recent(FolderSource(notes.path()), tree.path(), 10, "later", "t-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

// The invalid UTF-8 note is skipped without failing the run. "two..dots" is filed under its
// heading "Dots", and only the first receipt records the creation of "archive".
TEST(IngestRecentTest, PassesOverANoteThatCannotBeFetched) {
  TempDir notes;
  notes.write("2024-05-03 after.md", "# After");
  notes.write("2024-05-02 broken.md", "\xFF\xFE not text");
  notes.write("2024-05-01 two..dots.md", "# Dots");
  TempDir tree;
  const auto receipts =
      ingest_recent(FolderSource(notes.path()), tree.path(), 10, "t", std::nullopt);
  ASSERT_TRUE(receipts.has_value());
  ASSERT_EQ(receipts->size(), 2u);
  EXPECT_EQ((*receipts)[0].actions,
            (std::vector<AppliedAction>{created_dir("archive"),
                                        wrote_doc(tree, "archive/2024-05-03-after.md")}));
  EXPECT_EQ((*receipts)[1].actions,
            std::vector<AppliedAction>{wrote_doc(tree, "archive/2024-05-01-dots.md")});
}

// A filing error, unlike a fetch error, fails the whole run, and no receipts come back.
TEST(IngestRecentTest, AFilingFailureEndsTheRun) {
  TempDir notes;
  notes.write("2024-05-01 a.md", "# A");
  TempDir tree;
  tree.write("archive", "a file");
  const auto receipts =
      ingest_recent(FolderSource(notes.path()), tree.path(), 10, "t", std::nullopt);
  ASSERT_FALSE(receipts.has_value());
  EXPECT_EQ(receipts.error().kind(), TovikError::Kind::IoAt);
}

// A source whose second note cannot be filed: its date would leave "archive".
class SecondNoteStrays final : public MeetingSource {
 public:
  // The fixed listing ignores the limit; fetch uses the ID as the title and gives "b" a date
  // containing "/".
  Result<std::vector<MeetingEntry>> list_recent(std::size_t) const override {
    return std::vector<MeetingEntry>{{"a", "A", std::nullopt, std::nullopt},
                                     {"b", "B", std::nullopt, std::nullopt}};
  }
  Result<MeetingNote> fetch(std::string_view id) const override {
    MeetingNote note{std::string(id), "body", {}, std::nullopt};
    if (id == "b") note.date = "2024/05";
    return note;
  }
};

// ingest_into stops at "b" with OutsideRoot, yet the receipt for "a", already on disk, stays in
// `filed`.
TEST(IngestRecentTest, NotesFiledBeforeAFailureAreKeptForTheCallerToRecord) {
  TempDir tree;
  std::vector<Receipt> filed;
  const auto done = ingest_into(filed, SecondNoteStrays(), tree.path(), 10, "t", std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), TovikError::Kind::OutsideRoot);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].summary, "filing \"a\" into archive");
  EXPECT_TRUE(tree.exists("archive/a.md"));
}

// With no source, or a disabled one, nothing is done, even under a lock on the whole tree (""). A
// lock on the whole tree or on "archive" refuses the run before any write, while a lock below
// "archive" or elsewhere does not. With limit 1, only the newest note is filed.
TEST(FetchForTreeTest, FilesFromTheTreesOwnEnabledSourceUnlessTheArchiveIsLocked) {
  TempDir notes;
  notes.write("2024-05-01 Kickoff.md", "# Kickoff\nGo.");
  notes.write("2024-04-01 Older.md", "# Older");
  TempDir root;
  auto tree = types::Tree::create("Atlas", root.path());

  // No source, or a disabled one: nothing at all, even under a lock.
  tree.locks.relative.insert("");
  EXPECT_EQ(fetch_for_tree(tree, "t", 20).value(), std::vector<Receipt>{});
  tree.meeting_source = folder_config(notes.path());
  tree.meeting_source->enabled = false;
  EXPECT_EQ(fetch_for_tree(tree, "t", 20).value(), std::vector<Receipt>{});

  tree.meeting_source->enabled = true;
  for (const char* lock : {"", "archive"}) {
    tree.locks.relative = {lock};
    const auto locked = fetch_for_tree(tree, "t", 20);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().to_string(), "locked subtree archive may not be moved");
  }
  EXPECT_FALSE(root.exists("archive"));

  tree.locks.relative = {"archive/private", "other"};
  const auto filed = fetch_for_tree(tree, "t", 1);
  ASSERT_TRUE(filed.has_value());
  ASSERT_EQ(filed->size(), 1u);
  EXPECT_EQ((*filed)[0].tree_id, tree.id);
  EXPECT_EQ((*filed)[0].root, root.path());
  EXPECT_EQ(root.read("archive/2024-05-01-kickoff.md"),
            "# Kickoff\n\nDate: 2024-05-01\n\n# Kickoff\nGo.\n");
  EXPECT_FALSE(root.exists("archive/2024-04-01-older.md"));
}

}  // namespace
}  // namespace tovik_core::meetings

namespace tovik_core::meetings {
namespace {

// A tree whose root has gone (an unmounted drive) must not be recreated: the
// receipt would not record it, and the note would vanish under the drive.
TEST(FileMeetingTest, AMissingTreeRootIsNotRecreated) {
  // The root's parent "gone" is missing too. The error names "archive" under the root, and no
  // parent folder is made.
  testing::TempDir dir;
  const auto root = dir / "gone/tree";
  const auto filed =
      file_meeting(root, MeetingNote{"Sync", "x", {}, std::nullopt}, "t", std::nullopt);
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().to_string(), "io error at " + (root / "archive").native() +
                                           ": No such file or directory (os error 2)");
  EXPECT_FALSE(dir.exists("gone"));
}

}  // namespace
}  // namespace tovik_core::meetings
