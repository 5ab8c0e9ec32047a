/*
 * Tests the scan module: the name rules (to_string, classify, parse_date, is_conflict_artifact,
 * is_noise) through case tables, then scan, the system-folder refusal, scan_top_level and refresh
 * over temporary trees built with TempDir. rel_paths and find read a Scan for the checks.
 * reference_walk builds the expected entries of any tree with a plain opendir and lstat walk. The
 * shape test compares scan with it inside bound_by_permissions, so locked folders bind even when
 * run as root, with Layout laying each shape out under a prefix. Refresh tests compare a scan
 * refreshed in place with a fresh scan of the same tree.
 */
#include "core/scan.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/test_support.hpp"
#include "core/text.hpp"

namespace tovik_core::scan {
namespace {

using testing::TempDir;

// Keeps the scan's order, so comparing with an expected vector checks which entries exist and the
// order they come in.
std::vector<std::string> rel_paths(const Scan& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries) out.push_back(e.rel_path.native());
  return out;
}

// Looks for an exact match of the native path and returns nullptr when none matches; the pointer
// lives only as long as S.
const ScanEntry* find(const Scan& s, const std::string& rel) {
  for (const auto& e : s.entries)
    if (e.rel_path.native() == rel) return &e;
  return nullptr;
}

// Pairs each of the ten FileKind enumerators with its word.
TEST(FileKindTest, Words) {
  const std::vector<std::pair<FileKind, std::string_view>> cases = {
      {FileKind::Meeting, "meeting"}, {FileKind::Brief, "brief"},
      {FileKind::Note, "note"},       {FileKind::Presentation, "presentation"},
      {FileKind::Pdf, "pdf"},         {FileKind::Image, "image"},
      {FileKind::Code, "code"},       {FileKind::Data, "data"},
      {FileKind::Page, "page"},       {FileKind::File, "file"},
  };
  for (const auto& [kind, word] : cases) EXPECT_EQ(to_string(kind), word);
}

// The table fixes these rules: the extension is matched without case ("deck.PPTX"); a date plus a
// meeting word gives Meeting even beside "brief", but only for document types ("2024-01-15
// sync.pdf" stays Pdf); an impossible date like "2024-02-31" still counts; a name with no dot is
// matched whole ("pdf", "c"); only the last extension counts ("archive.tar.gz" is File).
TEST(ClassifyTest, Cases) {
  const std::vector<std::pair<std::string, FileKind>> cases = {
      {"Weekly brief.MD", FileKind::Brief},
      {"2024-05-01 meeting brief.md", FileKind::Meeting},
      {"Sync notes.md", FileKind::Note},
      {"20240501-Standup.txt", FileKind::Meeting},
      {"2024-02-31 review.md", FileKind::Meeting},
      {"2024-01-15 plan.txt", FileKind::Note},
      {"2024_01_15 KICKOFF.docx", FileKind::Meeting},
      {"2024-01-15 1on1.pages", FileKind::Meeting},
      {"2024-01-15 sync.rtf", FileKind::Meeting},
      {"2024-01-15 sync.pdf", FileKind::Pdf},
      {"launch brief.doc", FileKind::Brief},
      {"deck.key", FileKind::Presentation},
      {"deck.PPTX", FileKind::Presentation},
      {"index.HTM", FileKind::Page},
      {"site.html", FileKind::Page},
      {"archive.tar.gz", FileKind::File},
      {"photo.", FileKind::File},
      {"pdf", FileKind::Pdf},
      {"c", FileKind::Code},
      {"README", FileKind::File},
      {"", FileKind::File},
      {".md", FileKind::Note},
      {"shot.HEIC", FileKind::Image},
      {"logo.svg", FileKind::Image},
      {"main.cpp", FileKind::Code},
      {"App.java", FileKind::Code},
      {"config.yml", FileKind::Data},
      {"table.tsv", FileKind::Data},
      {"report.pdfx", FileKind::File},
      {"song.mp3", FileKind::File},
      {"notes.markdown", FileKind::File},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(classify(name), kind) << name;
}

// Separators may be "-", "_" or none, even mixed ("2024-0305"); the date may follow other
// characters ("a12024-01-15"); years run 1970 to 2100, months 1 to 12 and days 1 to 31 only.
// "12345678" is read as 1234-56-78, rejected, and no later date is tried.
TEST(ParseDateTest, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2024-02-31 review.md", "2024-02-31"},
      {"2024_03_05", "2024-03-05"},
      {"20240305", "2024-03-05"},
      {"2024-0305 mixed", "2024-03-05"},
      {"notes from 2024-01-15.md", "2024-01-15"},
      {"a12024-01-15", "2024-01-15"},
      {"1970-01-01", "1970-01-01"},
      {"2100-12-31", "2100-12-31"},
      {"12345678 then 2024-01-15.md", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"1969-12-31", std::nullopt},
      {"2101-01-01", std::nullopt},
      {"2024-1-15", std::nullopt},
      {"2024--01-15", std::nullopt},
      {"no date here", std::nullopt},
      {"", std::nullopt},
      // Arabic-Indic digits match the pattern but are not read as numbers,
      // and that first match decides even with an ASCII date after it.
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-\xd9\xa0\xd9\xa1-\xd9\xa1\xd9\xa5", std::nullopt},
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4\xd9\xa0\xd9\xa1\xd9\xa1\xd9\xa5 2024-01-15", std::nullopt},
      {"\xef\xbf\xbd 2024-01-15", "2024-01-15"},
  };
  for (const auto& [name, date] : cases) EXPECT_EQ(parse_date(name), date) << name;
}

// Positives are " copy" with an optional number right before one extension (any case), a
// "(conflicted copy" group with optional detail, and ".sync-conflict-". Each negative breaks one
// of these: two extensions, letters after "copy", a possessive in the group, a bare "copy", a
// space before the extension, uppercase, an unclosed group.
TEST(IsConflictArtifactTest, Cases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Report copy.docx", true},
      {"Report Copy 2.pdf", true},
      {"Report COPY 12", true},
      {"Report copy", true},
      {"plan (Conflicted Copy 2024-01-01).md", true},
      {"plan (conflicted copy).md", true},
      {"a.sync-conflict-20240101-120000-ABC.md", true},
      {"Report copy.tar.gz", false},
      {"Report copyedit.md", false},
      {"plan (Someone's conflicted copy).md", false},
      {"copy.md", false},
      {"Report copy 2 .md", false},
      {"a.SYNC-CONFLICT.md", false},
      {"plan (conflicted copy of x.md", false},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(is_conflict_artifact(name), expected) << name;
}

// Noise names are exact and case-sensitive; swap files must start with a dot; a trailing "~"
// counts but a leading one does not. ".git" is not noise: scan drops it for being hidden.
TEST(IsNoiseTest, Cases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".DS_Store", true},  {"Thumbs.db", true}, {".localized", true}, {".notes.md.swp", true},
      {".x.swo", true},     {"notes.md~", true}, {"~", true},          {"thumbs.db", false},
      {".ds_store", false}, {"x.swp", false},    {"~notes", false},    {"", false},
      {".git", false},      {"notes.md", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_noise(name), expected) << name;
}

// Names are sorted per folder, not as whole paths: "a/y" and "a/z.md" follow "a" and come before
// "a b" and "a-b", although space (0x20) and "-" (0x2D) sort before "/" (0x2F). Uppercase "Notes"
// (0x4E) comes before "a" (0x61).
TEST(ScanTest, ComponentOrder) {
  TempDir t;
  t.write("a-b");
  t.write("a b");
  t.write("a/z.md");
  t.write("Notes");
  t.write("a/y/x.md");
  t.write("a.txt");
  EXPECT_EQ(rel_paths(scan(t.path())), (std::vector<std::string>{"Notes", "a", "a/y", "a/y/x.md",
                                                                 "a/z.md", "a b", "a-b", "a.txt"}));
}

// Depth counts path components, so the root's children are at 1 and "a/b/c.py" is at 3. A dated
// folder keeps its date but its kind stays File.
TEST(ScanTest, EntryFields) {
  TempDir t;
  t.write("2024-01-08 standup.md", "12345");
  t.mkdir("2024-01-15 offsite");
  t.write("a/b/c.py", "x");
  const Scan s = scan(t.path());
  EXPECT_EQ(s.root, t.path());

  const ScanEntry* note = find(s, "2024-01-08 standup.md");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->size, 5u);
  EXPECT_EQ(note->depth, 1u);
  EXPECT_FALSE(note->is_dir);
  EXPECT_FALSE(note->dataless);
  EXPECT_EQ(note->kind, FileKind::Meeting);
  EXPECT_EQ(note->date, "2024-01-08");
  struct stat st;
  // lstat, not stat, so the expected time is the entry's own rather than a link target's.
  ASSERT_EQ(::lstat((t / "2024-01-08 standup.md").c_str(), &st), 0);
  EXPECT_EQ(note->modified,
            (FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}));

  const ScanEntry* offsite = find(s, "2024-01-15 offsite");
  ASSERT_NE(offsite, nullptr);
  EXPECT_TRUE(offsite->is_dir);
  EXPECT_EQ(offsite->kind, FileKind::File);
  EXPECT_EQ(offsite->date, "2024-01-15");

  const ScanEntry* deep = find(s, "a/b/c.py");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->depth, 3u);
  EXPECT_EQ(deep->kind, FileKind::Code);
  EXPECT_EQ(find(s, "a/b")->depth, 2u);
}

// A hidden or noise folder is dropped with everything below it ("old~/inside.md" too); "docs"
// stays with only "keep.md".
TEST(ScanTest, PrunesHiddenAndNoise) {
  TempDir t;
  t.write(".git/config");
  t.write(".git/objects/ab/cd");
  t.write(".hidden.md");
  t.write("Thumbs.db");
  t.write(".DS_Store");
  t.write("notes.md~");
  t.write("old~/inside.md");
  t.write("docs/.notes.md.swp");
  t.write("docs/keep.md");
  EXPECT_EQ(rel_paths(scan(t.path())), (std::vector<std::string>{"docs", "docs/keep.md"}));
}

// Links are listed with lstat data: is_dir is false even for a link to a folder, a dangling link
// still has a time, and "loop" (pointing at ".") is not entered, so the walk ends.
TEST(ScanTest, LinksAreListedNotEntered) {
  TempDir t;
  t.write("real/inside.md");
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "2024-01-15 sync.md").c_str()), 0);
  ASSERT_EQ(::symlink("missing-target", (t / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink(".", (t / "loop").c_str()), 0);
  const Scan s = scan(t.path());
  EXPECT_EQ(rel_paths(s), (std::vector<std::string>{"2024-01-15 sync.md", "dangling", "loop",
                                                    "real", "real/inside.md"}));
  const ScanEntry* link = find(s, "2024-01-15 sync.md");
  EXPECT_FALSE(link->is_dir);
  EXPECT_EQ(link->kind, FileKind::Meeting);
  // A link's lstat size is the byte length of its target text, here the absolute path of "real".
  EXPECT_EQ(link->size, std::string((t / "real").native()).size());
  EXPECT_TRUE(find(s, "dangling")->modified.has_value());
}

// The root itself may be hidden or a link; the link is followed for the walk, yet root keeps the
// path as given.
TEST(ScanTest, RootLinkIsFollowedAndHiddenRootIsScanned) {
  TempDir t;
  t.write(".project/a.md");
  ASSERT_EQ(::symlink((t / ".project").c_str(), (t / "via-link").c_str()), 0);
  EXPECT_EQ(rel_paths(scan(t / ".project")), std::vector<std::string>{"a.md"});
  EXPECT_EQ(rel_paths(scan(t / "via-link")), std::vector<std::string>{"a.md"});
  EXPECT_EQ(scan(t / "via-link").root, t / "via-link");
}

// A missing root, a file root and an empty path all give an empty Scan; scan reports no error.
TEST(ScanTest, MissingOrFileRootGivesNoEntries) {
  TempDir t;
  t.write("file.md", "x");
  EXPECT_TRUE(scan(t / "missing").entries.empty());
  EXPECT_TRUE(scan(t / "file.md").entries.empty());
  EXPECT_TRUE(scan(fs::path()).entries.empty());
}

// Paths are resolved before the check: "//", "/..", "/tmp/.." and a link all reach "/";
// "/proc/self" is reported under the test's own pid; a path under /dev need not exist. Matching is
// by whole component from the top, so "/procedures" and "/srv/proc" pass.
TEST(SystemFolderTest, RefusesWhatWouldEnterTheSystemsOwnFoldersHoweverNamed) {
  TempDir t;
  t.mkdir("plain");
  ASSERT_EQ(::symlink("/", (t / "to-root").c_str()), 0);
  ASSERT_EQ(::symlink("/proc", (t / "to-proc").c_str()), 0);
  const std::string holds =
      "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)";
  const auto system = [](const std::string& path) {
    return "tovik does not tidy " + path + ": it is a system folder";
  };
  const struct {
    fs::path folder;
    std::optional<std::string> refusal;
  } cases[] = {
      {"/", holds},
      {"//", holds},
      {"/..", holds},
      {"/tmp/..", holds},
      {t / "to-root", holds},
      {"/proc", system("/proc")},
      {"/proc/self", system("/proc/" + std::to_string(::getpid()))},
      {t / "to-proc", system("/proc")},
      {"/sys/kernel", system("/sys/kernel")},
      {"/dev", system("/dev")},
      {"/dev/shm", system("/dev/shm")},
      {"/tmp/../dev/no-such-folder", system("/dev/no-such-folder")},
      {t / "plain", std::nullopt},
      {t.path(), std::nullopt},
      {"/procedures", std::nullopt},
      {"/srv/proc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto checked = check_not_system_folder(c.folder);
    // The refusal must match the whole error, kind Other and the exact message.
    if (c.refusal)
      EXPECT_EQ(checked, std::unexpected(TovikError::other(*c.refusal))) << c.folder;
    else
      EXPECT_TRUE(checked) << c.folder;
  }
}

TEST(SystemFolderTest, ASystemFolderIsNotWalked) {
  // Small enough to walk should the refusal ever fail.
  EXPECT_TRUE(scan("/proc/self/fdinfo").entries.empty());
}

// The FIFO is described from its metadata alone; reading it would block with no writer. Its kind
// comes from the name, ".txt" giving Note.
TEST(ScanTest, FifoIsListedWithoutBeingOpened) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe.txt").c_str(), 0600), 0);
  const Scan s = scan(t.path());
  ASSERT_EQ(rel_paths(s), std::vector<std::string>{"pipe.txt"});
  EXPECT_FALSE(s.entries[0].is_dir);
  EXPECT_EQ(s.entries[0].kind, FileKind::Note);
}

// Mode 0 does not bind root, hence the skip. The mode is restored right after the scan, before any
// check. The folder is still listed, since lstat of it needs only its parent.
TEST(ScanTest, UnreadableFolderIsListedWithoutContents) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir t;
  t.write("locked/secret.md");
  ::chmod((t / "locked").c_str(), 0);
  const Scan s = scan(t.path());
  ::chmod((t / "locked").c_str(), 0755);
  EXPECT_EQ(rel_paths(s), std::vector<std::string>{"locked"});
  EXPECT_TRUE(s.entries[0].is_dir);
}

// Bad bytes stay in rel_path, while the name rules see a lossy UTF-8 form; hiding and noise still
// apply to such names.
TEST(ScanTest, NamesThatAreNotUtf8KeepTheirBytes) {
  TempDir t;
  const std::string name = "\xff 2024-01-15 standup.md";
  t.write(name);
  t.write(".\xfe hidden/x.md");
  t.write("x\xfe~");
  const Scan s = scan(t.path());
  ASSERT_EQ(rel_paths(s), std::vector<std::string>{name});
  EXPECT_EQ(s.entries[0].kind, FileKind::Meeting);
  EXPECT_EQ(s.entries[0].date, "2024-01-15");
}

// 3000 files plus the folder "many" give 3001 entries.
TEST(ScanTest, LargeFolderIsListedWhole) {
  TempDir t;
  for (int i = 0; i < 3000; ++i)
    t.write("many/file-" + std::to_string(i) + "-with-a-long-name.txt");
  EXPECT_EQ(scan(t.path()).entries.size(), 3001u);
}

// changed is the lstat status-change time, to the nanosecond.
TEST(ScanTest, ChangedIsTheStatusChangeTime) {
  TempDir t;
  t.write("a.md", "x");
  struct stat st;
  ASSERT_EQ(::lstat((t / "a.md").c_str(), &st), 0);
  EXPECT_EQ(scan(t.path()).entries.at(0).changed,
            (FileTime{st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)}));
}

// Compares every field, so the top-level scan must match a full scan's depth-1 entries exactly,
// pruning included.
TEST(ScanTest, TopLevelIsTheRootsOwnEntriesOfAFullScan) {
  TempDir t;
  t.write("a/deep/x.md");
  t.write("b.md", "b");
  t.write(".hidden/y.md");
  t.write("c~");
  std::vector<ScanEntry> expected;
  for (const auto& entry : scan(t.path()).entries)
    if (entry.depth == 1) expected.push_back(entry);
  EXPECT_EQ(rel_paths(scan_top_level(t.path())), (std::vector<std::string>{"a", "b.md"}));
  EXPECT_EQ(scan_top_level(t.path()).entries, expected);
}

// What a scan must give, walked the plain way: one folder at a time, its
// names in byte order, hidden and noise names left out, links listed but
// never entered, an entry that cannot be looked at listed as its folder
// lists it.
void reference_walk(const fs::path& dir, const std::string& rel, std::uint64_t depth,
                    std::vector<ScanEntry>& out) {
  // d_type may be DT_UNKNOWN on some filesystems; it only stands in when lstat fails.
  std::vector<std::pair<std::string, bool>> names;  // name, listed as a folder
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* d = ::readdir(listing)) {
      const std::string name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name, d->d_type == DT_DIR);
    }
    ::closedir(listing);
  }
  // std::string compares chars as unsigned bytes, and sorting each folder before descending gives
  // component order.
  std::sort(names.begin(), names.end());
  for (const auto& [raw, listed_as_dir] : names) {
    // Name rules read the lossy form, while rel_path below keeps the raw bytes.
    const std::string name = text::lossy_utf8(raw);
    if (name.starts_with('.') || is_noise(name)) continue;
    ScanEntry entry;
    entry.rel_path = rel.empty() ? raw : rel + "/" + raw;
    entry.depth = depth;
    entry.is_dir = listed_as_dir;
    struct stat st;
    // When lstat fails (a folder listed but not searchable), the entry keeps its d_type folder
    // flag, zero size and no times.
    if (::lstat((dir / raw).c_str(), &st) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.modified = FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
      entry.changed = FileTime{st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    }
    // Folders always get kind File; every entry gets a date parse.
    entry.kind = entry.is_dir ? FileKind::File : classify(name);
    entry.date = parse_date(name);
    out.push_back(entry);
    // Recursion follows lstat's view, so links are never entered; a folder that cannot be opened
    // is recursed into but yields nothing.
    if (entry.is_dir) reference_walk(dir / raw, entry.rel_path.native(), depth + 1, out);
  }
}

// The path of the first entry where A and B differ, or none when they agree.
std::optional<std::string> first_difference(const std::vector<ScanEntry>& a,
                                            const std::vector<ScanEntry>& b) {
  // Reports both paths at the first unequal pair, then a length mismatch if one list is a prefix
  // of the other.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return a[i].rel_path.native() + " / " + b[i].rel_path.native();
  if (a.size() != b.size())
    return "lengths " + std::to_string(a.size()) + " / " + std::to_string(b.size());
  return std::nullopt;
}

// Runs RUN on a thread of its own that, even as root, is bound by file
// permissions (the capabilities that override them are dropped; threads it
// starts inherit that).
void bound_by_permissions(const std::function<void()>& run) {
  // Capabilities are per thread on Linux, so dropping them here leaves the rest of the test
  // process unchanged; join keeps RUN alive for the thread.
  std::thread([&] {
    // Version 3 header; pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // Clears only the effective bits of the two DAC capabilities; a failed ASSERT here returns
    // from the lambda alone.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    run();
  }).join();
}

// A place in a temporary tree where a shape is laid out, and the folders
// whose permissions it took away, given back when the test ends.
class Layout {
 public:
  // AT is a prefix ending in "/" or empty; T must outlive the Layout.
  Layout(const TempDir& t, std::string at) : t_(t), at_(std::move(at)) {}
  // Undoes locks newest first: a later lock on a parent would otherwise block chmod of the folders
  // below it.
  ~Layout() {
    for (auto it = locked_.rbegin(); it != locked_.rend(); ++it) ::chmod(it->c_str(), 0755);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  fs::path path(const std::string& rel) const { return t_ / (at_ + rel); }
  // Each file holds its own relative path, so files differ in size.
  void write(const std::string& rel) const { t_.write(at_ + rel, rel); }
  void mkdir(const std::string& rel) const { t_.mkdir(at_ + rel); }
  void link(const fs::path& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
  }
  // Recorded only after chmod succeeds, so the destructor restores just what was changed.
  void lock(const std::string& rel, mode_t mode) {
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
    locked_.push_back(path(rel));
  }

 private:
  const TempDir& t_;
  std::string at_;
  std::vector<fs::path> locked_;
};

// Each shape, laid out in COPIES folders side by side (so that folders wait
// and the walk spreads over threads), is scanned as the plain walk reads it.
TEST(ScanTest, EveryShapeGivesWhatThePlainWalkGives) {
  struct Shape {
    const char* name;
    int copies;
    std::function<void(Layout&)> lay_out;
  };
  const std::vector<Shape> shapes = {
      {"deep chains", 16,
       [](Layout& l) {
         std::string chain;
         // The chain grows each round: "level/note.md", then "level/level/note.md", down to 60
         // levels.
         for (int i = 0; i < 60; ++i) l.write((chain += "level/") + "note.md");
       }},
      {"a wide root", 1,
       [](Layout& l) {
         for (int i = 0; i < 400; ++i) l.write("folder " + std::to_string(i) + "/a.md");
       }},
      {"many folders with files", 1,
       [](Layout& l) {
         for (int area = 0; area < 20; ++area)
           for (int topic = 0; topic < 15; ++topic)
             for (int file = 0; file < 6; ++file)
               l.write("area " + std::to_string(area) + "/topic " + std::to_string(topic) +
                       "/2024-01-0" + std::to_string(file + 1) + " sync.md");
       }},
      {"hidden and noise names", 24,
       [](Layout& l) {
         l.write(".git/objects/ab/cd");
         l.write(".hidden.md");
         l.write("Thumbs.db");
         l.write(".DS_Store");
         l.write("notes.md~");
         l.write("old~/inside/deeper.md");
         l.write("docs/.notes.md.swp");
         l.write("docs/.cache/x.md");
         l.write("docs/keep.md");
       }},
      {"links to folders", 24,
       [](Layout& l) {
         l.write("real/inside/x.md");
         l.link(l.path("real"), "absolute");
         l.link("real", "relative");
         l.link("..", "up");
         l.link("missing", "dangling");
         // Points three levels up, out of the copy folder; as a link it is listed, not entered.
         l.link("../../..", "real/inside/loop");
       }},
      {"folders that cannot be listed or searched", 24,
       [](Layout& l) {
         l.write("locked/secret.md");
         l.write("listed only/sub/x.md");
         l.write("listed only/y.md");
         l.write("open/z.md");
         // Mode 0 allows neither listing nor search, so no contents appear.
         l.lock("locked", 0);
         // 0444 allows listing but not search: its children appear from readdir alone, with no
         // lstat data, and "sub" cannot be opened.
         l.lock("listed only", 0444);
       }},
      {"names that are not UTF-8", 24,
       [](Layout& l) {
         l.write("\xff folder/\xe9t\xe9 2024-01-15 standup.md");
         l.write("\xc3(.md");
         l.write(".\xfe hidden/x.md");
         l.write("x\xfe~/y.md");
         l.write("ok.md");
       }},
      {"names whose byte order differs from a naive order", 24,
       [](Layout& l) {
         // "A" sorts first; space, "-" and "." sort before "/", "0" after it; the two non-ASCII
         // names sort last as unsigned bytes.
         for (const char* name : {"a", "a-b", "a.b", "a b", "a0", "A", "\xc3\xa9", "\xff"})
           l.write(std::string(name) + "/b/c.md");
         l.write("a/b.md");
         l.write("a-b.md");
       }},
  };
  for (const auto& shape : shapes) {
    TempDir t;
    std::vector<std::unique_ptr<Layout>> layouts;
    // With one copy the prefix is empty and the shape sits at the root.
    for (int i = 0; i < shape.copies; ++i) {
      layouts.push_back(std::make_unique<Layout>(
          t, shape.copies == 1 ? std::string() : "copy " + std::to_string(i) + "/"));
      shape.lay_out(*layouts.back());
    }
    // Both walks run in the same restricted thread, so they see the same permissions.
    bound_by_permissions([&] {
      std::vector<ScanEntry> expected;
      reference_walk(t.path(), "", 1, expected);
      const Scan scanned = scan(t.path());
      EXPECT_EQ(first_difference(scanned.entries, expected), std::nullopt) << shape.name;
      // Each copy folder is itself an entry, so more entries than copies means something below
      // them was found.
      EXPECT_GT(scanned.entries.size(), static_cast<std::size_t>(shape.copies)) << shape.name;
    });
  }
}

// After each change, a refresh of the paths it touched gives what a fresh
// scan gives. One more file, written at the root but not named, shows
// whether the refresh looked only where it was told (or walked the tree).
TEST(RefreshTest, GivesWhatAFreshScanGives) {
  // walks_all marks cases where refresh is expected to rescan the whole tree, so unnamed.md must
  // appear.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::vector<fs::path> changed;
    bool walks_all = false;
  };
  // Makes the destination's parents first, so moves into new nested folders work.
  const auto rename = [](const TempDir& t, const char* from, const char* to) {
    fs::create_directories((t / to).parent_path());
    fs::rename(t / from, t / to);
  };
  const std::vector<Case> cases = {
      {"a file moved into new nested folders",
       [&](const TempDir& t) { rename(t, "loose.md", "made/deeper/loose.md"); },
       {"loose.md", "made/deeper/loose.md"}},
      {"a file moved up and renamed",
       [&](const TempDir& t) { rename(t, "docs/a/x.md", "2024-01-15 sync notes.md"); },
       {"docs/a/x.md", "2024-01-15 sync notes.md"}},
      {"a folder moved with everything in it",
       [&](const TempDir& t) { rename(t, "docs", "archive/docs"); },
       {"docs", "archive/docs"}},
      {"a folder made", [](const TempDir& t) { t.mkdir("made"); }, {"made", "made"}},
      {"documents written",
       [](const TempDir& t) {
         t.write("AGENTS.md", "# x\n");
         t.write("CLAUDE.md", "@AGENTS.md\n");
       },
       {"AGENTS.md", "CLAUDE.md"}},
      {"a link in a file's place",
       [](const TempDir& t) {
         fs::remove(t / "loose.md");
         fs::create_symlink(t / "docs", t / "loose.md");
       },
       {"./loose.md"}},
      {"a folder with a file in a file's place",
       [](const TempDir& t) {
         fs::remove(t / "loose.md");
         t.write("loose.md/inside.md", "i");
       },
       {"loose.md/inside.md", "loose.md", "loose.md/inside.md"}},
      {"moves into a hidden and a noise folder",
       [&](const TempDir& t) {
         rename(t, "loose.md", ".hidden/loose.md");
         rename(t, "docs/b.md", "old~/b.md");
       },
       {"loose.md", ".hidden/loose.md", "docs/b.md", "old~/b.md"}},
      {"a path that is gone, and one never there",
       [](const TempDir& t) { fs::remove(t / "docs/b.md"); },
       {"docs/b.md", "never/was.md"}},
      {"a folder that became a link walks the tree",
       [](const TempDir& t) {
         fs::rename(t / "docs", t / "elsewhere");
         fs::create_symlink(t / "elsewhere", t / "docs");
       },
       {"docs/a/x.md"},
       true},
      {"a path outside the tree walks it", [](const TempDir&) {}, {"../x"}, true},
      {"the root walks it", [](const TempDir&) {}, {""}, true},
  };
  for (const auto& c : cases) {
    TempDir t;
    t.write("loose.md", "l");
    t.write("docs/a/x.md", "x");
    t.write("docs/b.md", "b");
    t.write("zz/later.md", "z");
    // Scanned before the change and brought up to date in place by refresh.
    Scan refreshed = scan(t.path());
    c.change(t);
    // Written after the change and never named, so only a full walk finds it.
    t.write("unnamed.md", "not named to the refresh");
    refresh(refreshed, c.changed);

    Scan fresh = scan(t.path());
    // Without a full walk the refreshed scan lacks unnamed.md, so the fresh scan drops it too.
    if (!c.walks_all)
      std::erase_if(fresh.entries, [](const ScanEntry& e) { return e.rel_path == "unnamed.md"; });
    // Paths first, so a mismatch prints readable names before the field-by-field comparison.
    EXPECT_EQ(rel_paths(refreshed), rel_paths(fresh)) << c.name;
    EXPECT_EQ(refreshed.entries, fresh.entries) << c.name;
  }
}

// Forty renames with only the old names given: equality shows refresh rescanned, since only a walk
// finds the g files and unnamed.md.
TEST(RefreshTest, ManyChangesWalkTheTree) {
  TempDir t;
  for (int i = 0; i < 40; ++i) t.write("f" + std::to_string(i) + ".md");
  Scan refreshed = scan(t.path());
  std::vector<fs::path> changed;
  for (int i = 0; i < 40; ++i) {
    fs::rename(t / ("f" + std::to_string(i) + ".md"), t / ("g" + std::to_string(i) + ".md"));
    changed.push_back("f" + std::to_string(i) + ".md");
  }
  t.write("unnamed.md");
  refresh(refreshed, changed);  // the g files are not named: only a walk finds them
  EXPECT_EQ(refreshed.entries, scan(t.path()).entries);
}

}  // namespace
}  // namespace tovik_core::scan
