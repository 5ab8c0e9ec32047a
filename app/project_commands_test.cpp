/*
 * Runs the project commands through CommandFixture, which calls a command by name with JSON
 * arguments and collects the events sent to the pages. run gives the parsed result, and answer
 * gives the reply as text: either the JSON result or the failure text. Each test builds a tree in
 * a temporary folder and writes files into it. It then checks the replies, what trees.json holds
 * afterwards and which events went out. Refusals are compared as exact texts, so any change to a
 * failure message must be matched here.
 */
#include "app/project_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <iterator>

#include "app/command_fixture.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_app_lib {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;

// Loads trees.json again from the state directory, so a check sees what was saved rather than what
// the program holds in memory; value() throws when the load fails.
tovik_core::Store stored() { return tovik_core::Store::load().value(); }

TEST(SearchAll, FindsHitsAcrossTreesIndexingTreesThatHaveNoRows) {
  CommandFixture f;
  auto& tree = f.add_tree("Garden", "garden");
  f.dir().write("garden/notes.md", "the zebra grazes by the fence\n");
  f.dir().write("garden/plan.md", "a zebra again\n");

  // The spaces around the query are trimmed, so "  zebra " still finds both files. Each hit
  // carries its tree's id and name. A limit caps the count, and a limit of 0 gives an empty list
  // rather than no limit.
  const auto hits = f.run("search_all", R"({"query":"  zebra "})").value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["tree_id"], tree.id);
  EXPECT_EQ(hits[0]["tree_name"], "Garden");
  EXPECT_EQ(f.run("search_all", R"({"query":"zebra","limit":1})").value().size(), 1u);
  EXPECT_EQ(f.answer("search_all", R"({"query":"zebra","limit":0})"), "[]");

  // A hit of a tree no longer in the store shows its id.
  const std::string id = tree.id;
  (*f.state.store->lock())->trees.clear();
  EXPECT_EQ(f.run("search_all", R"({"query":"zebra"})").value()[0]["tree_name"], id);
  // Searching sends no event to the pages.
  EXPECT_TRUE(f.events().empty());
}

TEST(SearchAll, ABlankQueryAnswersAtOnceEvenWhileTheStoreIsBusy) {
  CommandFixture f;
  f.poison_store();
  // A query of only spaces and a tab answers [] without the store. Any real query meets the
  // poisoned store and fails with the busy text.
  EXPECT_EQ(f.answer("search_all", R"({"query":" \t "})"), "[]");
  EXPECT_EQ(f.answer("search_all", R"({"query":"x"})"), "tovik's state is busy");
  // No index file is created by either call.
  EXPECT_FALSE(fs::exists(f.state_dir() / "index.sqlite3"));
}

TEST(FetchMeetings, FilesNewNotesOnceWithAReceiptEach) {
  CommandFixture f;
  auto& tree = f.add_tree("Garden", "garden");
  // With no meeting source, nothing is filed and the reply is a count of 0.
  EXPECT_EQ(f.answer("fetch_meetings", R"({"id":")" + tree.id + "\"}"), "0");

  f.dir().write("notes/2024-03-02 standup.md", "# standup\nwe met\n");
  tree.meeting_source = tovik_core::meetings::MeetingSourceConfig{
      true, {tovik_core::meetings::MeetingSourceKind::Folder{f.dir() / "notes"}}};
  const std::string args = R"({"id":")" + tree.id + "\"}";
  // The first fetch files the one note and the second finds it already filed, so each note is
  // taken only once.
  EXPECT_EQ(f.answer("fetch_meetings", args), "1");
  EXPECT_EQ(f.answer("fetch_meetings", args), "0");
  // The filed note lands as one entry in the tree's archive folder, beside one receipt in the
  // state directory's receipts folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir() / "garden/archive"), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.state_dir() / "receipts"), {}), 1);

  // A disabled source fetches nothing, even with a new note waiting in its folder.
  tree.meeting_source->enabled = false;
  f.dir().write("notes/2024-03-03 review.md", "# review\n");
  EXPECT_EQ(f.answer("fetch_meetings", args), "0");

  tree.meeting_source->enabled = true;
  // A lock on archive makes the fetch refuse with the lock's own text instead of skipping the
  // note.
  tree.locks.relative.insert("archive");
  EXPECT_EQ(f.answer("fetch_meetings", args), "locked subtree archive may not be moved");
  EXPECT_EQ(f.answer("fetch_meetings", R"({"id":"nope"})"), "no such tree");
  EXPECT_TRUE(f.events().empty());
}

// One set_meeting_source call: the rest of its JSON arguments, the expected reply, and the source
// saved afterwards.
struct SourceCase {
  const char* args;  // the id is prefixed
  const char* answer;
  const char* stored;  // the tree's meeting_source in trees.json afterwards, as JSON
};

TEST(SetMeetingSource, ChecksThePathThenTheKindThenSavesAnEnabledSource) {
  // A folder path is trimmed and its subdir dropped. An obsidian subdir of only spaces is saved as
  // null, while a non-blank subdir is kept untrimmed. A blank path is refused before the kind is
  // looked at, and kind names match case by case, so Folder is unknown.
  const SourceCase cases[] = {
      {R"("kind":"folder","path":"  /notes/x  ","subdir":"ignored"})", "null",
       R"({"enabled":true,"source":"folder","dir":"/notes/x"})"},
      {R"("kind":"obsidian","path":"/vault","subdir":"  "})", "null",
       R"({"enabled":true,"source":"obsidian","vault":"/vault","subdir":null})"},
      {R"("kind":"obsidian","path":"/vault","subdir":" meetings "})", "null",
       R"({"enabled":true,"source":"obsidian","vault":"/vault","subdir":" meetings "})"},
      {R"("kind":"nope","path":" "})", "please choose a folder first.", "null"},
      {R"("kind":"Folder","path":"/notes"})", "tovik does not know a meeting source called Folder.",
       "null"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so each starts with no source and no events.
    CommandFixture f;
    auto& tree = f.add_tree("Garden", "garden");
    const std::string id = tree.id;
    EXPECT_EQ(f.answer("set_meeting_source", R"({"id":")" + id + "\"," + c.args), c.answer)
        << c.args;
    const auto source = stored().get(id)->meeting_source;
    std::string json = "null";
    if (source) {
      tovik_core::json::PrettyWriter w;
      tovik_core::meetings::write_json(w, *source);
      // The saved source goes through the core's writer and is parsed back to compact form, so the
      // comparison does not depend on layout.
      json = to_compact_json(Json::parse(std::move(w).finish().value()));
    }
    EXPECT_EQ(json, c.stored) << c.args;
    const bool ok = std::string(c.answer) == "null";
    EXPECT_EQ(f.events(), ok ? std::vector<std::string>{"tovik://changed"}
                             : std::vector<std::string>{});
  }
}

// set and clear fail with "tree t9 not found", but set_meeting_source_enabled fails with "no such
// tree"; each command keeps its own text.
TEST(MeetingSource, UnknownIdsFailWithEachCommandsOwnText) {
  CommandFixture f;
  EXPECT_EQ(f.answer("set_meeting_source", R"({"id":"t9","kind":"folder","path":"/n"})"),
            "tree t9 not found");
  EXPECT_EQ(f.answer("clear_meeting_source", R"({"id":"t9"})"), "tree t9 not found");
  EXPECT_EQ(f.answer("set_meeting_source_enabled", R"({"id":"t9","enabled":true})"),
            "no such tree");
  EXPECT_TRUE(f.events().empty());
}

TEST(MeetingSource, EnablingAndClearingSaveAndTellThePages) {
  CommandFixture f;
  const std::string id = f.add_tree("Garden", "garden").id;
  const std::string args = R"({"id":")" + id + "\"";
  // No source: nothing to switch, still saved and announced.
  EXPECT_EQ(f.answer("set_meeting_source_enabled", args + R"(,"enabled":false})"), "null");
  EXPECT_FALSE(stored().get(id)->meeting_source.has_value());

  ASSERT_EQ(f.answer("set_meeting_source", args + R"(,"kind":"folder","path":"/n"})"), "null");
  EXPECT_EQ(f.answer("set_meeting_source_enabled", args + R"(,"enabled":false})"), "null");
  EXPECT_FALSE(stored().get(id)->meeting_source->enabled);
  // Setting a source again saves it enabled, even after it was switched off.
  ASSERT_EQ(f.answer("set_meeting_source", args + R"(,"kind":"folder","path":"/m"})"), "null");
  EXPECT_TRUE(stored().get(id)->meeting_source->enabled);
  EXPECT_EQ(f.answer("clear_meeting_source", args + "}"), "null");
  EXPECT_FALSE(stored().get(id)->meeting_source.has_value());
  // One changed event for each of the five calls, the one made without a source included.
  EXPECT_EQ(f.events().size(), 5u);
}

TEST(MeetingSource, ASaveKeepsWhatAnotherProgramSavedAndSetsAsideAnUnreadableFile) {
  CommandFixture f;
  const std::string id = f.add_tree("Garden", "garden").id;
  // tovik-mcp locks a folder meanwhile: trees.json has it, memory does not.
  {
    auto on_disk = stored();
    on_disk.get_mut(id)->locks.relative.insert("src");
    ASSERT_TRUE(on_disk.save().has_value());
  }
  // The save merges into what trees.json holds: the src lock written on disk survives it and is
  // also taken into the trees in memory.
  ASSERT_EQ(f.answer("set_meeting_source", R"({"id":")" + id + R"(","kind":"folder","path":"/n"})"),
            "null");
  EXPECT_TRUE(stored().get(id)->locks.is_locked("src"));
  EXPECT_TRUE((*f.state.store->lock())->get(id)->locks.is_locked("src"));

  // A trees.json that cannot be read is put aside, never saved over, and the
  // change is made to the trees the program holds.
  f.dir().write("state/trees.json", "{not json");
  // Clearing still succeeds over an unreadable trees.json. The bad file is kept under a name
  // starting trees.json.unreadable-, and a new trees.json is written from memory, which already
  // has the src lock from the earlier merge.
  EXPECT_EQ(f.answer("clear_meeting_source", R"({"id":")" + id + "\"}"), "null");
  EXPECT_FALSE(stored().get(id)->meeting_source.has_value());
  EXPECT_TRUE(stored().get(id)->locks.is_locked("src"));
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(f.state_dir()))
    set_aside |= entry.path().filename().string().starts_with("trees.json.unreadable-");
  EXPECT_TRUE(set_aside);
}

TEST(ListConflicts, ShowsEachCopyBesideItsBase) {
  CommandFixture f;
  const std::string id = f.add_tree("Garden", "garden").id;
  f.dir().write("garden/report.md", "base text");
  f.dir().write("garden/report copy.md", std::string(9000, 'a'));
  f.dir().write("garden/plan copy.md", std::string(8000, 'b'));
  // The blob is 1233 bytes of x plus one 0xff byte, 1234 bytes in all, and it does not pass as
  // text. Neither plan nor blob has a base file.
  f.dir().write("garden/blob copy.bin", std::string(1233, 'x') + "\xff");

  // Views come in order of copy name: blob, plan, report.
  const auto views = f.run("list_conflicts", R"({"id":")" + id + "\"}").value();
  ASSERT_EQ(views.size(), 3u);
  // A missing base gets empty texts and its own note; a binary copy shows no text, only its byte
  // count.
  EXPECT_EQ(to_compact_json(views[0]),
            R"({"copy":"blob copy.bin","base":"blob.bin","base_exists":false,)"
            R"("kind":"a duplicate copy","copy_text":"","base_text":"",)"
            R"("copy_note":"a binary file (1234 bytes), not shown.",)"
            R"("base_note":"the original is no longer here."})");
  // Exactly 8000 characters are shown whole with no note, while the 9000-character copy is cut to
  // 8000 with the long-file note.
  EXPECT_EQ(views[1]["copy_text"], std::string(8000, 'b'));
  EXPECT_EQ(views[1]["copy_note"], nullptr);
  EXPECT_EQ(views[2]["copy_text"], std::string(8000, 'a'));
  EXPECT_EQ(views[2]["copy_note"], "showing the start of a long file.");
  EXPECT_EQ(views[2]["base_text"], "base text");
  EXPECT_EQ(views[2]["base_note"], nullptr);
  EXPECT_EQ(f.answer("list_conflicts", R"({"id":"x"})"), "no such tree");
}

TEST(TreeCommands, ATreeWhoseFolderIsNowALinkIsLeftAlone) {
  CommandFixture f;
  const auto& tree = f.add_tree("Garden", "garden");
  const std::string args = R"({"id":")" + tree.id + "\"}";
  // The conflict copy exists only in elsewhere. Once the tree's folder is moved and replaced by a
  // link to it, all four tree commands refuse rather than follow the link.
  f.dir().write("elsewhere/notes.sync-conflict-20240101-120000-ABCDEFG.md", "copy\n");
  fs::rename(f.dir() / "garden", f.dir() / "garden moved");
  fs::create_directory_symlink(f.dir() / "elsewhere", f.dir() / "garden");
  for (const char* command : {"list_conflicts", "catch_up", "fetch_meetings", "tend_preview"})
    EXPECT_EQ(f.answer(command, args), "the folder of Garden is now a link; tovik leaves it alone")
        << command;
}

TEST(TreeCommands, ATreeAtTheSystemsRootOrASystemFolderIsLeftAlone) {
  CommandFixture f;
  // / is listed before and after, so the refused commands are seen to leave it untouched; no
  // receipts folder appears either.
  const auto top = tovik_core::testing::top_listing("/");
  for (const auto& [root, refusal] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/", "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)"},
           {"/proc", "tovik does not tidy /proc: it is a system folder"}}) {
    auto& tree = f.add_tree("Machine", "unused");
    // The root is changed after the tree is added, so only the commands' own checks stand between
    // them and / or /proc.
    tree.root = root;
    const std::string args = R"({"id":")" + tree.id + "\"}";
    for (const char* command : {"list_conflicts", "catch_up", "fetch_meetings", "tend_preview"})
      EXPECT_EQ(f.answer(command, args), refusal) << command << " " << root;
  }
  EXPECT_EQ(tovik_core::testing::top_listing("/"), top);
  EXPECT_FALSE(fs::exists(tovik_core::storage::state_dir() / "receipts"));
}

struct TextCase {
  std::string content;
  std::string text;
  std::optional<std::string> note;
};

TEST(ConflictTexts, CutsByCharactersAfterTestingBytes) {
  // Two bytes per character, so byte and character counts differ: 4500 of them are 9000 bytes,
  // which is over 8000 bytes but under 8000 characters.
  const std::string e_acute = "\xC3\xA9";
  std::string many_e, first_e;
  for (int i = 0; i < 20000; ++i) many_e += e_acute;
  for (int i = 0; i < 8000; ++i) first_e += e_acute;
  std::string few_e;  // 4500 characters in 9000 bytes
  for (int i = 0; i < 4500; ++i) few_e += e_acute;
  // few_e keeps all its 4500 characters yet still gets the long-file note, because length is
  // judged first by its 9000 bytes. many_e is cut to its first 8000 characters, which is 16000
  // bytes. The last case is four bytes that are not valid UTF-8, so it is reported as binary with
  // its size.
  const TextCase cases[] = {
      {"", "", std::nullopt},
      {std::string(8000, 'a'), std::string(8000, 'a'), std::nullopt},
      {std::string(8001, 'a'), std::string(8000, 'a'), "showing the start of a long file."},
      {few_e, few_e, "showing the start of a long file."},
      {many_e, first_e, "showing the start of a long file."},
      // A huge file is read only as far as the view shows.
      {std::string(5'000'000, 'z'), std::string(8000, 'z'), "showing the start of a long file."},
      {"ok\xC3(", "", "a binary file (4 bytes), not shown."},
  };
  // One file, rewritten for each case.
  tovik_core::testing::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write("f.txt", c.content);
    const ShownText got = read_conflict_texts(path);
    EXPECT_EQ(got.text, c.text) << c.content.size();
    EXPECT_EQ(got.note, c.note) << c.content.size();
  }
}

TEST(ConflictTexts, AFifoOrAFolderIsUnreadableAndNeverWaitedOn) {
  tovik_core::testing::TempDir dir;
  // Opening a FIFO with no writer for reading would block. Each read therefore runs on its own
  // thread and must finish within PATIENCE.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  dir.mkdir("folder");
  for (const char* name : {"pipe", "folder", "missing"}) {
    auto read = std::async(std::launch::async, [&] { return read_conflict_texts(dir / name); });
    ASSERT_EQ(read.wait_for(tovik_core::testing::PATIENCE), std::future_status::ready) << name;
    const ShownText got = read.get();
    EXPECT_EQ(got.text, "");
    // A pipe, a folder and a missing path all give no text and the same could-not-read note.
    EXPECT_EQ(got.note, "tovik could not read this file just now.") << name;
  }
}

TEST(CatchUp, AnswersTheBriefingAndWritesNothing) {
  CommandFixture f;
  const std::string id = f.add_tree("Garden", "garden").id;
  // A dated note under briefs feeds the briefing. Its heading shows in the reply, while no
  // catch-up file is written.
  f.dir().write("garden/briefs/2024-05-01 kickoff.md", "# Kickoff\n");
  const auto view = f.run("catch_up", R"({"id":")" + id + "\"}").value();
  EXPECT_EQ(view["tree_name"], "Garden");
  EXPECT_NE(view["text"].get<std::string>().find("Kickoff"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.dir() / "garden/briefs/catch-up.md"));
  // Unlike a blank search, catch_up needs the store, so it fails with the busy text once the store
  // is poisoned.
  f.poison_store();
  EXPECT_EQ(f.answer("catch_up", R"({"id":")" + id + "\"}"), "tovik's state is busy");
}

}  // namespace
}  // namespace tovik_app_lib
