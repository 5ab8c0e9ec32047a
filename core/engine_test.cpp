/*
 * Checks HeuristicTender by planning in-memory scans, plus one real tree on disk, and comparing
 * the whole action lists it returns. Entries are built the way a scan builds them, and expected
 * actions come from helpers that carry the planner's exact reason wording, so any change to that
 * wording fails here. The cases fix when files pile up enough to gather into a kind or name-family
 * folder and when a lone file is lifted out of its folder. They also fix how locks, placeholders
 * and file age hold files back, and how a move onto a taken path is dropped while the rest of the
 * plan stays.
 */
#include "core/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/test_support.hpp"

namespace tovik_core::engine {

// Readable failures: one action per line.
void PrintTo(const PlannedAction& action, std::ostream* os) {
  // if constexpr picks a branch per alternative at compile time, so CreateDir and Move print their
  // fields while Rename, Merge and UpdateDoc print only their op word. GoogleTest finds PrintTo by
  // argument-dependent lookup, which is why it sits in the engine namespace.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        *os << action.op() << " ";
        if constexpr (std::is_same_v<T, PlannedAction::CreateDir>) {
          *os << a.path << " \"" << a.reason << "\"";
        } else if constexpr (std::is_same_v<T, PlannedAction::Move>) {
          *os << a.from << " -> " << a.to << " \"" << a.reason << "\" " << to_string(a.confidence);
        }
      },
      action.value);
}

namespace {

using scan::FileTime;
using scan::Scan;
using scan::ScanEntry;
using testing::TempDir;

// Depth is the slash count plus one, so "a/b/1.pdf" has depth 3 and a top-level name has depth 1.
// Kind and date come from the file name alone, and folders skip classify and take FileKind::File.
ScanEntry entry(const std::string& rel, bool is_dir) {
  ScanEntry e;
  e.rel_path = rel;
  e.is_dir = is_dir;
  e.depth = static_cast<std::uint64_t>(std::count(rel.begin(), rel.end(), '/') + 1);
  const std::string name = paths::file_name_text(e.rel_path);
  e.kind = is_dir ? scan::FileKind::File : scan::classify(name);
  e.date = scan::parse_date(name);
  return e;
}
ScanEntry file(const std::string& rel) {
  return entry(rel, false);
}
ScanEntry dir(const std::string& rel) {
  return entry(rel, true);
}

// The planner reads the root's last name (see RootNameComesFromTheScanRoot); the default one names
// no group.
Scan tree(std::vector<ScanEntry> entries, fs::path root = "/trees/Project") {
  return Scan{std::move(root), std::move(entries)};
}

// Reasons must match the planner's text exactly, because PlannedAction equality compares them.
PlannedAction create(const std::string& path, const std::string& reason) {
  return {PlannedAction::CreateDir{path, reason}};
}
PlannedAction move(const std::string& from, const std::string& to, const std::string& reason,
                   Confidence confidence) {
  return {PlannedAction::Move{from, to, reason, confidence}};
}
PlannedAction meeting_move(const std::string& from, const std::string& to) {
  return move(from, to, "a meeting file, filing it under meetings/", Confidence::High);
}
// folder is only the emptied folder's own name, e.g. lift("notes/b/y.md", "notes/y.md", "b").
PlannedAction lift(const std::string& from, const std::string& to, const std::string& folder) {
  return move(from, to,
              folder + "/ holds just one file, lifting it back up so the folder stays light",
              Confidence::Medium);
}

// No age limit and no preferences, so only the scan and the locks shape the plan.
Plan plan_of(const Scan& s, const types::Locks& locks = {}) {
  return HeuristicTender().plan(s, {}, locks);
}

// The empty string locks the root itself, which stops the whole plan.
types::Locks locked(std::initializer_list<const char*> rels) {
  types::Locks locks;
  for (const char* rel : rels) locks.relative.insert(rel);
  return locks;
}

const std::string kNothing = "nothing to tend. the folder looks settled.";

// One more than the two dated notes that stay put in SettledTreesPlanNothing, so enough to gather.
std::vector<ScanEntry> three_standups() {
  return {file("2024-01-08 standup.md"), file("2024-01-15 standup.md"),
          file("2024-01-22 standup.md")};
}

TEST(WordsTest, ConfidenceAndOps) {
  EXPECT_EQ(to_string(Confidence::Low), "low");
  EXPECT_EQ(to_string(Confidence::Medium), "medium");
  EXPECT_EQ(to_string(Confidence::High), "high");
  const std::vector<std::pair<PlannedAction, std::string_view>> ops = {
      {create("a", "r"), "create-dir"},
      {move("a", "b", "r", Confidence::Low), "move"},
      {{PlannedAction::Rename{"a", "b", "r", Confidence::Low}}, "rename"},
      {{PlannedAction::Merge{{"a"}, "b", "r", Confidence::Low}}, "merge"},
      {{PlannedAction::UpdateDoc{"a", "r", Confidence::Low}}, "update-doc"},
  };
  for (const auto& [action, op] : ops) EXPECT_EQ(action.op(), op);
}

// Two meeting files are below the threshold, and a third named as a copy does not lift the count.
// A root named "Meetings 2024" already names the group, and PDFs at depth 4 are not gathered. A
// folder holding a file and a subfolder is not lone, and a lone copy or dotfile is not lifted.
TEST(PlanTest, SettledTreesPlanNothing) {
  const std::vector<Scan> scans = {
      tree({}),
      tree({file("a.md"), file("b.md"), dir("docs"), file("docs/x.md"), file("docs/y.md")}),
      tree({file("2024-01-08 standup.md"), file("2024-01-15 standup.md")}),
      tree({file("2024-01-08 standup.md"), file("2024-01-15 standup.md"),
            file("2024-01-22 standup copy.md")}),
      tree(three_standups(), "/trees/Meetings 2024"),
      tree({dir("a"), dir("a/b"), dir("a/b/c"), file("a/b/c/1.pdf"), file("a/b/c/2.pdf"),
            file("a/b/c/3.pdf")}),
      tree({dir("only"), file("only/x.md"), dir("only/sub")}),
      tree({dir("only"), file("only/notes copy.md")}),
      tree({dir("only"), file("only/.DS_Store")}),
  };
  for (const Scan& s : scans) {
    const Plan plan = plan_of(s);
    EXPECT_EQ(plan.actions, std::vector<PlannedAction>{}) << s.root;
    EXPECT_EQ(plan.summary, kNothing);
    EXPECT_EQ(plan.root, s.root);
  }
}

TEST(PlanTest, GathersMeetingNotes) {
  // The CreateDir comes first, then one High move per file; the summary counts moved files and
  // created folders.
  const Plan plan = plan_of(tree(three_standups()));
  EXPECT_EQ(plan.actions,
            (std::vector<PlannedAction>{
                create("meetings", "3 meeting files piled up, gathering them into meetings/"),
                meeting_move("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
                meeting_move("2024-01-15 standup.md", "meetings/2024-01-15 standup.md"),
                meeting_move("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"),
            }));
  EXPECT_EQ(plan.summary, "gathering 3 files into 1 folders");
}

TEST(PlanTest, PlaceholdersAreNeitherMovedNorCounted) {
  auto entries = three_standups();
  // A dataless placeholder is dropped before counting: two files remain, below the threshold. A
  // fourth file restores three, giving one CreateDir and three moves, none for the placeholder.
  entries[1].dataless = true;
  EXPECT_EQ(plan_of(tree(entries)).summary, kNothing);
  entries.push_back(file("2024-01-29 standup.md"));
  const Plan plan = plan_of(tree(entries));
  EXPECT_EQ(plan.actions.front(),
            create("meetings", "3 meeting files piled up, gathering them into meetings/"));
  EXPECT_EQ(plan.actions.size(), 4u);
}

TEST(PlanTest, LockedFilesStayAndAreNotCounted) {
  // Unlike a placeholder, a locked file does not stop the other two from gathering; it is only
  // left out of the moves and out of the count in the reason and summary.
  const Plan plan = plan_of(tree(three_standups()), locked({"2024-01-15 standup.md"}));
  EXPECT_EQ(plan.actions,
            (std::vector<PlannedAction>{
                create("meetings", "2 meeting files piled up, gathering them into meetings/"),
                meeting_move("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
                meeting_move("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"),
            }));
  EXPECT_EQ(plan.summary, "gathering 2 files into 1 folders");
}

TEST(PlanTest, LocksThatStopEverything) {
  auto entries = three_standups();
  entries.push_back(dir("a"));
  entries.push_back(file("a/x.md"));
  // Locking the root stops everything; locking meetings blocks the gather and locking a blocks the
  // lift of a/x.md.
  for (const auto& locks : {locked({""}), locked({"meetings", "a"})})
    EXPECT_EQ(plan_of(tree(entries), locks).actions, std::vector<PlannedAction>{});
  // A locked folder is not planned, while its parent still is.
  const Plan plan = plan_of(tree(entries), locked({"a"}));
  // The meetings CreateDir plus three moves; the lift of a/x.md is gone.
  EXPECT_EQ(plan.actions.size(), 4u);
}

TEST(PlanTest, LiftsLoneFiles) {
  // a and notes/b each hold just one file, so each file moves up one level. notes holds a folder
  // and two files, so it stays. With only lifts, the summary uses the tidying wording.
  const Plan plan = plan_of(tree({dir("a"), file("a/x.md"), dir("notes"), dir("notes/b"),
                                  file("notes/b/y.md"), file("notes/z.md"), file("notes/w.md")}));
  EXPECT_EQ(plan.actions, (std::vector<PlannedAction>{lift("a/x.md", "x.md", "a"),
                                                      lift("notes/b/y.md", "notes/y.md", "b")}));
  EXPECT_EQ(plan.summary, "tidying 2 files into place");
}

TEST(PlanTest, LiftIsBlockedByLocksOnEitherEnd) {
  // A lift needs both its source and its destination unlocked.
  const Scan s = tree({dir("a"), dir("a/b"), file("a/b/x.md")});
  EXPECT_EQ(plan_of(s, locked({"a/b/x.md"})).actions, std::vector<PlannedAction>{});
  EXPECT_EQ(plan_of(s, locked({"a/x.md"})).actions, std::vector<PlannedAction>{});
}

TEST(PlanTest, EachFolderIsPlannedFromTheScanAlone) {
  // meetings/ already exists with one file, yet the plan still creates it and lifts that file out,
  // judging each folder by the scan alone. The summary counts 3 gathered plus 1 lifted as 4 files.
  auto entries = three_standups();
  entries.push_back(dir("meetings"));
  entries.push_back(file("meetings/2024-02-05 standup.md"));
  const Plan plan = plan_of(tree(entries));
  ASSERT_EQ(plan.actions.size(), 5u);
  EXPECT_EQ(plan.actions.back(),
            lift("meetings/2024-02-05 standup.md", "2024-02-05 standup.md", "meetings"));
  EXPECT_EQ(plan.summary, "gathering 4 files into 1 folders");
}

TEST(PlanTest, KindGroupsComeInFolderNameOrder) {
  // Images number two, below the threshold. Briefs, data and meetings each get a folder, and the
  // CreateDirs come sorted by folder name though the files are interleaved.
  const Plan plan = plan_of(tree({
      file("2024-01-08 standup.md"),
      file("a.csv"),
      file("launch brief.md"),
      file("2024-01-15 sync.md"),
      file("b.json"),
      file("budget brief.docx"),
      file("2024-01-22 review.md"),
      file("c.yaml"),
      file("brief.txt"),
      file("x.png"),
      file("y.png"),
  }));
  std::vector<std::string> creates;
  for (const auto& action : plan.actions)
    if (const auto* c = std::get_if<PlannedAction::CreateDir>(&action.value))
      creates.push_back(c->path.native() + ": " + c->reason);
  EXPECT_EQ(creates, (std::vector<std::string>{
                         "briefs: 3 brief files piled up, gathering them into briefs/",
                         "data: 3 data files piled up, gathering them into data/",
                         "meetings: 3 meeting files piled up, gathering them into meetings/",
                     }));
  // Each CreateDir is followed by its own moves, so actions[1] is the first brief in scan order.
  EXPECT_EQ(plan.actions[1], move("launch brief.md", "briefs/launch brief.md",
                                  "a brief file, filing it under briefs/", Confidence::High));
  EXPECT_EQ(plan.summary, "gathering 9 files into 3 folders");
}

TEST(PlanTest, KindWordsAndFolders) {
  // Each row gives the folder, the reason and three names; "2.PDF" shows that extensions match
  // regardless of case.
  const std::vector<std::vector<std::string>> cases = {
      {"references", "a pdf file, filing it under references/", "1.pdf", "2.PDF", "3.pdf"},
      {"images", "a image file, filing it under images/", "1.png", "2.jpg", "3.heic"},
      {"presentations", "a presentation file, filing it under presentations/", "1.key", "2.ppt",
       "3.pptx"},
  };
  for (const auto& c : cases) {
    const Plan plan = plan_of(tree({file(c[2]), file(c[3]), file(c[4])}));
    ASSERT_EQ(plan.actions.size(), 4u) << c[0];
    EXPECT_EQ(plan.actions[3], move(c[4], c[0] + "/" + c[4], c[1], Confidence::High));
  }
}

TEST(PlanTest, DepthLimitsGathering) {
  // The folder is made beside the files in a/b, not at the root. x.md is not a PDF and stays, and
  // a holds only a folder, so nothing is lifted.
  const Plan plan = plan_of(tree({dir("a"), dir("a/b"), file("a/b/1.pdf"), file("a/b/2.pdf"),
                                  file("a/b/3.pdf"), file("a/b/x.md")}));
  ASSERT_EQ(plan.actions.size(), 4u);
  EXPECT_EQ(plan.actions[0],
            create("a/b/references", "3 pdf files piled up, gathering them into references/"));
  EXPECT_EQ(plan.actions[1], move("a/b/1.pdf", "a/b/references/1.pdf",
                                  "a pdf file, filing it under references/", Confidence::High));
}

TEST(PlanTest, GathersNameFamilies) {
  const auto family_move = [](const std::string& name) {
    return move(name, "report/" + name, "shares the report name, keeping it with its siblings",
                Confidence::Medium);
  };
  // The three names share the key report once case is folded and each name is cut at a space or
  // hyphen; the folder takes the lower-case key, and the moves are Medium confidence.
  const Plan plan =
      plan_of(tree({file("Report final.txt"), file("report-q1.txt"), file("report-q2.txt")}));
  EXPECT_EQ(plan.actions,
            (std::vector<PlannedAction>{
                create("report", "3 files share the report name, gathering them into report/"),
                family_move("Report final.txt"), family_move("report-q1.txt"),
                family_move("report-q2.txt")}));
  EXPECT_EQ(plan.summary, "gathering 3 files into 1 folders");
}

TEST(PlanTest, FamilyKeys) {
  // Each row: three names, and the family folder they form (empty: none).
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"2024-01-15 plan.txt", "2024-02-01 plan.txt", "2024-03-10 plan.txt"}, "plan"},
      {{"20240115-plan.txt", "20240201-plan.txt", "20240310-plan.txt"}, "plan"},
      {{"2024_01_15 plan.txt", "2024_02_01 plan.txt", "2024_03_10 plan.txt"}, ""},
      {{"budget.py", "budget.txt", "budget.html"}, ""},
      {{"ab-1.txt", "ab-2.txt", "ab-3.txt"}, ""},
      {{"abc-1.txt", "ABC-2.txt", "Abc.txt"}, "abc"},
      {{"main.py", "main_test.py", "mainline.py"}, ""},
      {{"main.py", "main_test.py", "main-b.py"}, "main"},
      {{"Index.html", "index-2.htm", "index_old.html"}, "index"},
  };
  // The rows fix these outcomes. A leading ISO or compact date is dropped before keying, but an
  // underscore date is not. Bare names that differ only in extension form no family. A two-letter
  // key forms none where three letters do. mainline keeps a name of its own, leaving two mains
  // until main-b joins.
  for (const auto& [names, folder] : cases) {
    std::vector<ScanEntry> entries;
    for (const auto& name : names) entries.push_back(file(name));
    const Plan plan = plan_of(tree(entries));
    // An empty folder means the three files must stay put.
    if (folder.empty()) {
      EXPECT_EQ(plan.actions, std::vector<PlannedAction>{}) << names[0];
    } else {
      ASSERT_EQ(plan.actions.size(), 4u) << names[0];
      EXPECT_EQ(std::get<PlannedAction::CreateDir>(plan.actions[0].value).path.native(), folder);
    }
  }
}

TEST(PlanTest, FolderAlreadyNamed) {
  // The folder holds a report family and three dated meetings. A group is skipped when the
  // containing folder's name already names it: "Old Reports" covers the family and "team-meetings"
  // the meetings. "x" covers neither, so both gather, for 8 actions.
  const auto reports = [](const std::string& folder) {
    return tree({dir(folder), file(folder + "/report-1.txt"), file(folder + "/report-2.txt"),
                 file(folder + "/report-3.txt"), file(folder + "/2024-01-08 standup.md"),
                 file(folder + "/2024-01-09 standup.md"), file(folder + "/2024-01-10 standup.md")});
  };
  EXPECT_EQ(plan_of(reports("Old Reports")).actions.size(), 4u);    // meetings only
  EXPECT_EQ(plan_of(reports("team-meetings")).actions.size(), 4u);  // the family only
  EXPECT_EQ(plan_of(reports("x")).actions.size(), 8u);
}

TEST(PlanTest, MeetingsNeverJoinFamilies) {
  // The two dated standups are meetings, too few to gather, and are kept out of the family. The
  // three undated names form the standup family alone.
  const Plan plan =
      plan_of(tree({file("2024-01-08 standup.md"), file("2024-01-15 standup.md"),
                    file("standup ideas.md"), file("standup-list.md"), file("standup.txt")}));
  ASSERT_EQ(plan.actions.size(), 4u);
  EXPECT_EQ(plan.actions[0],
            create("standup", "3 files share the standup name, gathering them into standup/"));
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_TRUE(
        std::get<PlannedAction::Move>(plan.actions[i].value).from.native().starts_with("standup"));
}

TEST(PlanTest, AgeRule) {
  using namespace std::chrono;
  // 1'500'000'000 ns, for example, becomes {1, 500'000'000}.
  const auto at = [](system_clock::time_point t) {
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    return FileTime{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  };
  const auto now = system_clock::now();
  auto entries = three_standups();
  entries[0].modified = at(now - hours(2));
  entries[1].modified = at(now - minutes(10));
  entries[2].modified = std::nullopt;
  // With a one-hour minimum, the file changed ten minutes ago is held back and not counted, so too
  // few remain and nothing is planned. The default tender gathers all three.
  HeuristicTender patient(hours(1));
  EXPECT_EQ(patient.plan(tree(entries), {}, {}).summary, kNothing);
  EXPECT_EQ(HeuristicTender().plan(tree(entries), {}, {}).actions.size(), 4u);

  // A future time passes the age check, and so does the missing time of entries[2], since all
  // three move.
  entries[1].modified = at(now + hours(1));
  EXPECT_EQ(patient.plan(tree(entries), {}, {}).actions.size(), 4u);
}

TEST(PlanTest, PreferencesNeverChangeThePlan) {
  const Scan s = tree(three_standups());
  HeuristicTender tender;
  EXPECT_EQ(tender.plan(s, {"keep meetings at the top", "never move anything"}, {}).actions,
            tender.plan(s, {}, {}).actions);
}

// A receipt records paths as text: a move of a name that is not UTF-8 could
// not be recorded, so could not be undone.
TEST(PlanTest, NamesThatAreNotUtf8AreLeftAlone) {
  // A non-UTF-8 folder name alone stops the lift, because the source path contains it.
  EXPECT_EQ(plan_of(tree({dir("\xff"), file("\xff/x\xfe.md")})).actions,
            std::vector<PlannedAction>{});
  EXPECT_EQ(plan_of(tree({dir("\xff"), file("\xff/x.md")})).actions, std::vector<PlannedAction>{});
}

TEST(PlanTest, RootNameComesFromTheScanRoot) {
  // A trailing slash still yields the name Meetings 2024, which names the group; "/" has no such
  // name, so the notes gather.
  EXPECT_EQ(plan_of(tree(three_standups(), "/trees/Meetings 2024/")).summary, kNothing);
  EXPECT_EQ(plan_of(tree(three_standups(), "/")).actions.size(), 4u);
}

// Moves onto a taken path would fail on every pass and stall the change set;
// the planner leaves those out and keeps the rest of the plan.
TEST(PlanMendTest, LiftOntoAFileThatExists) {
  // notes/a/x.md would land on the existing notes/x.md, so that lift is dropped. b/y.md lands on a
  // free y.md and stays.
  const Plan plan =
      plan_of(tree({dir("notes"), dir("notes/a"), file("notes/a/x.md"), file("notes/x.md"),
                    file("notes/y.md"), dir("b"), file("b/y.md")}));
  EXPECT_EQ(plan.actions, std::vector<PlannedAction>{lift("b/y.md", "y.md", "b")});
}

TEST(PlanMendTest, TwoLiftsOfOneName) {
  // Both lone files would become x.md at the root: the first in scan order keeps its lift and the
  // second is dropped.
  const Plan plan = plan_of(tree({dir("a"), file("a/x.md"), dir("b"), file("b/x.md")}));
  EXPECT_EQ(plan.actions, std::vector<PlannedAction>{lift("a/x.md", "x.md", "a")});
}

TEST(PlanMendTest, KindFolderNameHeldByAFileOrLink) {
  // A link scans as a file too, so both are covered by a file entry.
  const std::vector<std::vector<std::string>> cases = {
      {"meetings", "2024-01-08 standup.md", "2024-01-15 standup.md", "2024-01-22 standup.md"},
      {"images", "1.png", "2.png", "3.png"},
  };
  for (const auto& c : cases) {
    // A file named c[0] holds the kind folder's name, so only the PDFs gather.
    std::vector<ScanEntry> entries{file("1.pdf"), file("2.pdf"), file("3.pdf"), file(c[0])};
    for (std::size_t i = 1; i < c.size(); ++i) entries.push_back(file(c[i]));
    const Plan plan = plan_of(tree(entries));
    ASSERT_EQ(plan.actions.size(), 4u) << c[0];
    EXPECT_EQ(plan.actions[0],
              create("references", "3 pdf files piled up, gathering them into references/"));
  }
}

TEST(PlanMendTest, FamilyFolderNameHeldByAFile) {
  // The three names would form a family, but the file named report holds the folder's name.
  EXPECT_EQ(plan_of(tree({file("report"), file("report-a.bin"), file("report-b.bin")})).actions,
            std::vector<PlannedAction>{});
}

TEST(PlanMendTest, GatherSkipsNamesTheKindFolderHolds) {
  auto entries = three_standups();
  // meetings/ already holds one of the three names, so that root file is skipped and the count
  // drops to 2. meetings/ holds two files, so nothing is lifted from it.
  entries.push_back(dir("meetings"));
  entries.push_back(file("meetings/2024-01-15 standup.md"));
  entries.push_back(file("meetings/agenda.md"));
  const Plan plan = plan_of(tree(entries));
  EXPECT_EQ(plan.actions,
            (std::vector<PlannedAction>{
                create("meetings", "2 meeting files piled up, gathering them into meetings/"),
                meeting_move("2024-01-08 standup.md", "meetings/2024-01-08 standup.md"),
                meeting_move("2024-01-22 standup.md", "meetings/2024-01-22 standup.md"),
            }));
}

TEST(PlanMendTest, LiftOntoAFolderThePlanCreates) {
  // The lift of x/references would collide with the references/ folder the PDF gathering creates,
  // so it is dropped; y/z.md still lifts.
  const Plan plan = plan_of(tree({file("1.pdf"), file("2.pdf"), file("3.pdf"), dir("x"),
                                  file("x/references"), dir("y"), file("y/z.md")}));
  ASSERT_EQ(plan.actions.size(), 5u);
  EXPECT_EQ(plan.actions.back(), lift("y/z.md", "z.md", "y"));
}

// A whole tree on disk, scanned and planned.
TEST(PlanTest, MessyTreeOnDisk) {
  // scan::scan reads a real tree, so scanning and planning are checked together. "Report copy.txt"
  // stays out of the family, .git/HEAD stays put, and 3 meetings + 3 reports + 1 lift make 7 files
  // in 2 folders.
  TempDir t;
  for (const char* rel : {"2024-01-08 standup.md", "2024-01-15 standup.md", "2024-01-22 sync.md",
                          "report-q1.txt", "report-q2.txt", "report final.txt", "Report copy.txt",
                          "notes/old/idea.md", "notes/todo.md", "notes/done.md", ".git/HEAD"})
    t.write(rel, "x");
  const Plan plan = plan_of(scan::scan(t.path()));
  std::vector<std::string> lines;
  for (const auto& action : plan.actions) {
    if (const auto* c = std::get_if<PlannedAction::CreateDir>(&action.value))
      lines.push_back("+ " + c->path.native());
    if (const auto* m = std::get_if<PlannedAction::Move>(&action.value))
      lines.push_back(m->from.native() + " -> " + m->to.native());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "+ meetings",
                       "2024-01-08 standup.md -> meetings/2024-01-08 standup.md",
                       "2024-01-15 standup.md -> meetings/2024-01-15 standup.md",
                       "2024-01-22 sync.md -> meetings/2024-01-22 sync.md",
                       "+ report",
                       "report final.txt -> report/report final.txt",
                       "report-q1.txt -> report/report-q1.txt",
                       "report-q2.txt -> report/report-q2.txt",
                       "notes/old/idea.md -> notes/idea.md",
                   }));
  EXPECT_EQ(plan.summary, "gathering 7 files into 2 folders");
}

}  // namespace
}  // namespace tovik_core::engine
