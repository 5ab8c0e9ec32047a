/*
 * Tests plan_contract against real temporary trees. Each test builds a Scan by hand with entry and
 * scan_of, may write AGENTS.md or CLAUDE.md into a TempDir, and compares the returned DocWrite
 * list with exact texts. The listed entries come from the hand-made scan, not from the folder's
 * files, while the two documents are read from disk. Several tests write the planned texts back
 * and plan again, expecting an empty plan. That shows a pass leaves both documents settled.
 */
#include "core/contract.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

namespace tovik_core::contract {
namespace {

using testing::TempDir;

// Fills in what a real scan would record: depth is the component count of rel_path, for example 2
// for "src/main.rs" and 1 for "briefs".
scan::ScanEntry entry(const char* rel, bool is_dir = false) {
  scan::ScanEntry e;
  e.rel_path = rel;
  e.is_dir = is_dir;
  e.depth = paths::components(e.rel_path).size();
  return e;
}

// Wraps the entries as a scan rooted at ROOT, in the order given; no directory is read.
scan::Scan scan_of(const fs::path& root, std::vector<scan::ScanEntry> entries) {
  return scan::Scan{root, std::move(entries)};
}

// The identifier is the label prefixed with "id-" ("site" gives "id-site"); the label is what the
// link line shows in backticks.
LinkedResource link(std::string label, ResourceIdentity identity) {
  return LinkedResource{"id-" + label, std::move(label), std::move(identity)};
}

// The AGENTS.md write of a plan, or none.
std::optional<std::string> agents_write(const std::vector<DocWrite>& writes) {
  // Gives nullopt when the plan leaves AGENTS.md unchanged, which is how the cases below express
  // "no write".
  for (const auto& w : writes)
    if (w.path == "AGENTS.md") return w.content;
  return std::nullopt;
}

TEST(PlanContract, NewAgentsDocumentForAFreshTree) {
  TempDir dir;
  const fs::path root = dir.mkdir("alpha");
  // briefs exists only in the scan, not on disk, yet it is listed, and its description comes from
  // its name.
  const auto scan = scan_of(root, {entry("briefs", true)});

  // With neither document on disk both are new: AGENTS.md first, titled by the root's folder name,
  // then CLAUDE.md holding only the import line.
  const auto writes = plan_contract(root, scan, {});
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (DocWrite{"AGENTS.md",
                                 "# alpha\n"
                                 "\n"
                                 "## Where things live\n"
                                 "\n"
                                 "- `briefs/` (current, forward-looking notes)\n"}));
  EXPECT_EQ(writes[1], (DocWrite{"CLAUDE.md", "@AGENTS.md\n"}));

  // Adding one link appends a Linked resources section after Where things live, separated by one
  // empty line.
  const auto linked = plan_contract(
      root, scan, {link("site", ResourceIdentity{ResourceIdentity::Url{"https://example.com"}})});
  EXPECT_EQ(agents_write(linked),
            "# alpha\n\n## Where things live\n\n- `briefs/` (current, forward-looking notes)\n"
            "\n## Linked resources\n\n- `site` (url): https://example.com\n");
}

TEST(PlanContract, WhereLines) {
  struct Case {
    const char* name;
    std::vector<scan::ScanEntry> entries;
    const char* lines;
  };
  // Folders come first in scan order (Meetings, src, DATA), then files. A description is chosen by
  // the lower-cased name, so DATA gets "data files" and src gets none. Nested entries, AGENTS.md
  // and CLAUDE.md as files, dot entries and names ending in "~" are left out. When nothing remains
  // the single line reads "(nothing here yet)".
  const std::vector<Case> cases = {
      {"empty tree", {}, "- (nothing here yet)"},
      {"only documents, hidden and noise entries",
       {entry("AGENTS.md"), entry("CLAUDE.md"), entry(".git", true), entry(".DS_Store"),
        entry("notes.md~")},
       "- (nothing here yet)"},
      {"folders before files, described by lower-cased name, nested entries left out",
       {entry("Meetings", true), entry("Meetings/2024-01-01 sync.md"), entry("plan.md"),
        entry("src", true), entry("src/main.rs"), entry("DATA", true)},
       "- `Meetings/` (meeting notes)\n- `src/`\n- `DATA/` (data files)\n- `plan.md`"},
      {"a folder named like a document is still listed",
       {entry("CLAUDE.md", true), entry("agents.md")},
       "- `CLAUDE.md/`\n- `agents.md`"},
      {"every described folder",
       {entry("archive", true), entry("briefs", true), entry("drafts", true), entry("images", true),
        entry("presentations", true), entry("reference", true), entry("references", true),
        entry("work", true), entry("working", true)},
       "- `archive/` (older material, kept)\n- `briefs/` (current, forward-looking notes)\n"
       "- `drafts/` (work in progress)\n- `images/` (images)\n- `presentations/` (slide decks)\n"
       "- `reference/` (source material you draw from)\n"
       "- `references/` (source material you draw from)\n- `work/` (work in progress)\n"
       "- `working/` (work in progress)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir.mkdir("p");
    const auto writes = plan_contract(root, scan_of(root, c.entries), {});
    // Each tree is named p and holds no documents, so the whole AGENTS.md is the title, the
    // heading and the case's lines plus one final line feed.
    EXPECT_EQ(agents_write(writes), std::string("# p\n\n## Where things live\n\n") + c.lines + "\n")
        << c.name;
  }
}

TEST(PlanContract, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  TempDir dir;
  const fs::path root = dir.mkdir("p");
  // The lone byte \xe9 is not valid UTF-8; the expected text has U+FFFD, encoded as \xef\xbf\xbd,
  // in its place.
  const auto writes = plan_contract(root, scan_of(root, {entry("caf\xe9.md")}), {});
  EXPECT_EQ(agents_write(writes), "# p\n\n## Where things live\n\n- `caf\xef\xbf\xbd.md`\n");
}

// A line feed inside a name or label would split its line in two, and the
// second half, not being a generated line, would be kept and repeated on
// every pass.
TEST(PlanContract, LineFeedsInNamesAndLabelsKeepEachLineWhole) {
  TempDir dir;
  // Neither entry exists on disk; only the documents the plan produces are written into the tree.
  const auto scan = scan_of(dir.path(), {entry("two\nlines", true), entry("a\nb.md")});
  const std::vector<LinkedResource> links = {
      link("x\ny", ResourceIdentity{ResourceIdentity::Url{"https://x.test/\n"}})};
  for (const auto& w : plan_contract(dir.path(), scan, links)) dir.write(w.path, w.content);
  EXPECT_EQ(dir.read("AGENTS.md"),
            "# " + dir.path().filename().string() +
                "\n\n## Where things live\n\n- `two\xef\xbf\xbdlines/`\n- `a\xef\xbf\xbd"
                "b.md`\n\n## Linked resources\n\n- `x\xef\xbf\xbdy` (url): "
                "https://x.test/\xef\xbf\xbd\n");
  // The second pass reads the written documents back and must find both current.
  EXPECT_EQ(plan_contract(dir.path(), scan, links), std::vector<DocWrite>{});
}

TEST(PlanContract, RootWithoutANameIsThisProject) {
  // "/" has no final component to name the title, so it falls back to "this project".
  const auto writes = plan_contract("/", scan_of("/", {}), {});
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(agents_write(writes),
            "# this project\n\n## Where things live\n\n- (nothing here yet)\n");
}

TEST(PlanContract, LinkLinesNameEachKind) {
  TempDir dir;
  const fs::path root = dir.mkdir("p");
  const std::vector<LinkedResource> links = {
      link("site", ResourceIdentity{ResourceIdentity::Url{"https://x.test/a"}}),
      link("code", ResourceIdentity{ResourceIdentity::Repo{"git@host:me/code.git", std::nullopt}}),
      link("notes", ResourceIdentity{ResourceIdentity::Path{"/home/me/notes"}}),
      link("other", ResourceIdentity{ResourceIdentity::Tree{"t-1"}}),
  };
  // Each identity kind gets its own tag in parentheses. Tree prints "tree" before its id, and Repo
  // prints its first field, with nullopt as the second.
  EXPECT_EQ(agents_write(plan_contract(root, scan_of(root, {}), links)),
            "# p\n\n## Where things live\n\n- (nothing here yet)\n\n## Linked resources\n\n"
            "- `site` (url): https://x.test/a\n"
            "- `code` (repo): git@host:me/code.git\n"
            "- `notes` (path): /home/me/notes\n"
            "- `other` (tree): tree t-1\n");
}

// An existing AGENTS.md in a tree whose only top-level entry is the folder
// briefs, rewritten in place.
TEST(PlanContract, RewritesAnExistingAgentsDocument) {
  // The single generated line every case expects, since every case scans only the folder briefs.
  const std::string where = "- `briefs/` (current, forward-looking notes)";
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // none: no write
    bool linked = false;
  };
  // Only a line that is exactly "## Where things live", outside any fence, counts as the heading.
  // Blank lines right under it are kept as written. Bullet lines that begin with a code span,
  // nested ones included, or read "(nothing here yet)", are replaced. Everything after them is
  // user text. A missing section goes after the text, whose trailing white space is trimmed to one
  // empty line. An empty or blank document gets no title. With no links an absent Linked resources
  // section stays absent, but an existing one then reads "(none yet)".
  const std::vector<Case> cases = {
      {"already current", "# p\n\n## Where things live\n\n" + where + "\n", std::nullopt},
      {"stale lines replaced, user text after a blank line kept",
       "# p\n\nMine.\n\n## Where things live\n\n- `old/`\n- (nothing here yet)\n\n## Notes\nkeep\n",
       "# p\n\nMine.\n\n## Where things live\n\n" + where + "\n\n## Notes\nkeep\n"},
      {"CR LF kept on every line, the new ones included",
       "# p\r\n\r\n## Where things live\r\n\r\n- `old/`\r\n- `older/`\r\n\r\nend\r\n",
       "# p\r\n\r\n## Where things live\r\n\r\n" + where + "\r\n\r\nend\r\n"},
      {"a heading inside a fence is not the heading",
       "# p\n\n```\n## Where things live\n- `x`\n```\n\n\n",
       "# p\n\n```\n## Where things live\n- `x`\n```\n\n## Where things live\n\n" + where + "\n"},
      {"a fence left open at the end is closed before the section is added",
       "# p\n\n````sh\n## Where things live\n- `x`\n\n",
       "# p\n\n````sh\n## Where things live\n- `x`\n````\n\n## Where things live\n\n" + where +
           "\n"},
      {"a tilde fence closes a backtick fence", "~~~\n```\n## Where things live\n",
       "~~~\n```\n## Where things live\n\n" + where + "\n"},
      {"user text directly under the heading stays after the new lines",
       "## Where things live\nmy words\n", "## Where things live\n\n" + where + "\nmy words\n"},
      {"the blank lines under the heading are kept as they are",
       "## Where things live\n\n  \n\nmy words\n",
       "## Where things live\n\n  \n\n" + where + "\nmy words\n"},
      {"a blank last line without a line ending gains one before the new lines",
       "## Where things live\r\n\t", "## Where things live\r\n\t\r\n" + where + "\r\n"},
      {"a user bullet list of code spans counts as generated",
       "## Where things live\n\n- `a` first\n  - `b`\nafter\n",
       "## Where things live\n\n" + where + "\nafter\n"},
      {"a heading on the last line gains its line ending", "intro\n## Where things live",
       "intro\n## Where things live\n\n" + where + "\n"},
      {"an empty document", "", "\n\n## Where things live\n\n" + where + "\n"},
      {"a white-space-only document", " \n\t\n", "\n\n## Where things live\n\n" + where + "\n"},
      {"a missing section goes to the end, one empty line after the text", "# Mine\n\ntext  \n\n\n",
       "# Mine\n\ntext\n\n## Where things live\n\n" + where + "\n"},
      {"an indented heading or one with trailing spaces does not count",
       " ## Where things live\n## Where things live \n",
       " ## Where things live\n## Where things live\n\n## Where things live\n\n" + where + "\n"},
      {"the last link removed: the section says none yet",
       "## Where things live\n\n" + where + "\n\n## Linked resources\n\n- `site` (url): u\n\nbye\n",
       "## Where things live\n\n" + where + "\n\n## Linked resources\n\n- (none yet)\n\nbye\n"},
      {"a section for a link is added", "## Where things live\n\n" + where + "\n",
       "## Where things live\n\n" + where + "\n\n## Linked resources\n\n- `site` (url): u\n", true},
      {"stale link lines replaced",
       "## Linked resources\n- (none yet)\n- `gone` (url): g\n\n## Where things live\n\n" + where +
           "\n",
       "## Linked resources\n\n- `site` (url): u\n\n## Where things live\n\n" + where + "\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // CLAUDE.md already holds the import, so any write must be AGENTS.md; this lets the
    // already-current case expect an empty plan.
    dir.write("CLAUDE.md", "@AGENTS.md\n");
    dir.write("AGENTS.md", c.before);
    std::vector<LinkedResource> links;
    if (c.linked) links.push_back(link("site", ResourceIdentity{ResourceIdentity::Url{"u"}}));
    const auto writes =
        plan_contract(dir.path(), scan_of(dir.path(), {entry("briefs", true)}), links);
    EXPECT_EQ(agents_write(writes), c.after) << c.name;
    // No write of any kind either: CLAUDE.md is current, so the plan must be empty.
    if (!c.after) {
      EXPECT_TRUE(writes.empty()) << c.name;
    }
  }
}

TEST(PlanContract, ClaudeDocument) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: missing
    std::optional<std::string> after;   // none: no write
  };
  // The import counts only as a whole line, with white space around it allowed and fences ignored.
  // Otherwise "@AGENTS.md" and an empty line go in front of the text, which keeps its own line
  // endings. So an empty file becomes the import followed by two line feeds.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "@AGENTS.md\n"},
      {"empty", "", "@AGENTS.md\n\n"},
      {"user text gains the import on top", "Be brief.\r\n", "@AGENTS.md\n\nBe brief.\r\n"},
      {"import between spaces", "intro\n  @AGENTS.md \t\r\nmore", std::nullopt},
      {"import inside a fence still counts", "```\n@AGENTS.md\n```\n", std::nullopt},
      {"import as part of a line does not count", "see @AGENTS.md\n",
       "@AGENTS.md\n\nsee @AGENTS.md\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.before) dir.write("CLAUDE.md", *c.before);
    // AGENTS.md is always missing here, so its write always comes, and front() checks it is
    // ordered before CLAUDE.md.
    const auto writes = plan_contract(dir.path(), scan_of(dir.path(), {}), {});
    std::optional<std::string> claude;
    for (const auto& w : writes)
      if (w.path == "CLAUDE.md") claude = w.content;
    EXPECT_EQ(claude, c.after) << c.name;
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().path, "AGENTS.md") << c.name;
  }
}

TEST(PlanContract, UnreadableDocumentsAreLeftAloneEachOnItsOwn) {
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
  };
  const std::vector<Case> cases = {
      {"a folder", [](const TempDir& d) { d.mkdir("AGENTS.md"); }},
      {"not UTF-8", [](const TempDir& d) { d.write("AGENTS.md", "## Where \xff\n"); }},
      {"a FIFO", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "AGENTS.md").c_str(), 0600), 0); }},
      // Read whole, it would cost its size in memory and again in the receipt.
      {"larger than 1 MiB",
       [](const TempDir& d) { fs::resize_file(d.write("AGENTS.md"), (1 << 20) + 1); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir);
    // CLAUDE.md is missing in each case and is still planned with the import, even though the
    // AGENTS.md it names is left unusable.
    EXPECT_EQ(plan_contract(dir.path(), scan_of(dir.path(), {}), {}),
              (std::vector<DocWrite>{{"CLAUDE.md", "@AGENTS.md\n"}}))
        << c.name;
  }
  TempDir dir;
  // The reverse case: a folder named CLAUDE.md leaves AGENTS.md to be created on its own.
  dir.mkdir("CLAUDE.md");
  const auto writes = plan_contract(dir.path(), scan_of(dir.path(), {}), {});
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, "AGENTS.md");

  // resize_file pads with zero bytes, giving exactly 1 << 20 = 1048576 bytes, the limit itself;
  // the rejected case above had one byte more.
  fs::resize_file(dir.write("AGENTS.md"), 1 << 20);
  EXPECT_TRUE(agents_write(plan_contract(dir.path(), scan_of(dir.path(), {}), {})))
      << "1 MiB exactly is still kept current";
}

// A document that is a symbolic link (CLAUDE.md pointing at AGENTS.md, or
// AGENTS.md at a shared file) is the user's own arrangement: writing would
// replace the link with a file, and undo could not bring the link back.
TEST(PlanContract, DocumentsThatAreLinksAreLeftAlone) {
  TempDir dir;
  dir.write("AGENTS.md", "# mine\n");
  fs::create_symlink("AGENTS.md", dir / "CLAUDE.md");
  // CLAUDE.md is the link here, so only AGENTS.md is planned, with its user title kept and the
  // section appended.
  EXPECT_EQ(plan_contract(dir.path(), scan_of(dir.path(), {}), {}),
            (std::vector<DocWrite>{
                {"AGENTS.md", "# mine\n\n## Where things live\n\n- (nothing here yet)\n"}}));

  TempDir linked;
  linked.write("CLAUDE.md", "@AGENTS.md\n");
  // Now AGENTS.md is the link, pointing at the first tree's real file; CLAUDE.md is current, so
  // nothing is planned.
  fs::create_symlink(dir / "AGENTS.md", linked / "AGENTS.md");
  EXPECT_EQ(plan_contract(linked.path(), scan_of(linked.path(), {}), {}), std::vector<DocWrite>{});
  fs::remove(linked / "CLAUDE.md");
  // A dangling link counts too: a CLAUDE.md pointing at a missing target is left alone, not
  // replaced by a file.
  fs::create_symlink("nowhere", linked / "CLAUDE.md");
  EXPECT_EQ(plan_contract(linked.path(), scan_of(linked.path(), {}), {}), std::vector<DocWrite>{});
}

TEST(PlanContract, WritingThePlannedTextsSettlesTheDocuments) {
  const std::vector<LinkedResource> links = {
      link("site", ResourceIdentity{ResourceIdentity::Url{"https://x.test"}})};
  // The starts cover a missing file, an empty one, CR LF text with a fenced heading, the two
  // sections in reverse order with a stray line, open fences, and a blank last line without an
  // ending.
  const std::vector<std::optional<std::string>> starts = {
      std::nullopt,
      "",
      "# Mine\r\n\r\nSome words.\r\n\r\n```\r\n## Where things live\r\n```\r\n",
      "## Linked resources\nstuff\n## Where things live\n- `z`\ntail",
      // A fence left open at the end would hide every section added after it.
      "# Mine\n\n````sh\n## Where things live\nmake\n",
      "~~~\n",
      "# Mine\n## Where things live\n\n  ",
  };
  for (const auto& start : starts) {
    TempDir dir;
    // archive and README.md exist on disk as well as in the scan, so the tree matches the listing
    // being settled.
    dir.mkdir("archive");
    dir.write("README.md");
    if (start) dir.write("AGENTS.md", *start);
    const auto scan = scan_of(dir.path(), {entry("README.md"), entry("archive", true)});
    for (const auto& w : plan_contract(dir.path(), scan, links)) dir.write(w.path, w.content);
    EXPECT_EQ(plan_contract(dir.path(), scan, links), std::vector<DocWrite>{})
        << start.value_or("(missing)");
    // The only CR LF start opens with "# Mine", so no line feed sits at index 0 and text[i - 1]
    // stays in range.
    if (start && start->find("\r\n") != std::string::npos) {
      const std::string text = dir.read("AGENTS.md");
      for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
          ASSERT_EQ(text[i - 1], '\r') << text;
        }
    }
  }
}

}  // namespace
}  // namespace tovik_core::contract
