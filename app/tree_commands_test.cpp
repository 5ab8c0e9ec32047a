/*
 * Exercises the tree commands end to end through the app fixture, which starts with one adopted
 * tree named work at {dir}/work and runs commands by name with JSON argument texts whose {dir} and
 * {id} are filled in first. Two parameter tables cover refusals and successful changes. The single
 * tests follow adoption defaults and naming, folder creation, release, a failed save, a writer
 * that changes trees.json behind the program's back, damaged trees files that get set aside, and a
 * store guard left unusable by a throwing body. The fixture log records, in order, what the daemon
 * and the pages were told.
 */
#include "app/tree_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "app/store_change.hpp"
#include "app/tray.hpp"
#include "app/test_fixture.hpp"
#include "app/views.hpp"
#include "core/store.hpp"

namespace tovik_app_lib {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::Change;
using testing::Refusal;
using testing::fill_in;
using testing::kChanged;
using testing::kReload;
using testing::matches;
using testing::read_or_empty;

// Accepts only the lowercase hyphenated form whose version digit is 4 and whose variant digit is
// 8, 9, a or b, so an uppercase id would fail; the regex is static, so it is built once for all
// calls.
bool is_uuid(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, uuid);
}

using TreeCommands = testing::OneTree;

// The words organize refuses the file-system root with.
constexpr const char* kRootRefused =
    "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)";

// Each row gives a command, its argument text and the exact answer expected; as the test name
// says, a refused command must also change nothing and tell no one.
class TreeRefusals : public TreeCommands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TreeRefusals, AnswerTheirTextAndChangeAndTellNothing) {
  expect_refused(GetParam().command, GetParam().args, GetParam().text);
}

// A trailing slash or a link that resolves to work is refused as already adopted. "/" and "/.."
// both get the root text, and system folders are named in the answer without their trailing slash.
// create_tree refuses any path that already exists, file or folder. For an unknown id,
// release_tree and set_tree_mode answer "tree nope not found" while set_tree_settle and
// set_tree_preferences answer "no such tree". Mode names must match exactly in case and dashes,
// and a negative settle fails as not a u64.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeRefusals,
    ::testing::Values(
        Refusal{"adopt_tree", R"({"path":"{dir}/missing","policy":"all-unlocked"})",
                "{dir}/missing is not a folder"},
        Refusal{"adopt_tree", R"({"path":"{dir}/file.txt","policy":"all-unlocked"})",
                "{dir}/file.txt is not a folder"},
        Refusal{"adopt_tree", R"({"path":"{dir}/work/","policy":"all-locked"})",
                "{dir}/work is already adopted as a tree"},
        Refusal{"adopt_tree", R"({"path":"{dir}/link-to-work","policy":"all-locked"})",
                "{dir}/work is already adopted as a tree"},
        Refusal{"adopt_tree", R"({"path":"{dir}/work"})",
                "invalid args `policy` for command `adopt_tree`: missing required key policy"},
        Refusal{"adopt_tree", R"({"path":"/","policy":"all-unlocked"})", kRootRefused},
        Refusal{"adopt_tree", R"({"path":"/..","policy":"auto-configure"})", kRootRefused},
        Refusal{"adopt_tree", R"({"path":"/proc","policy":"all-unlocked"})",
                "tovik does not tidy /proc: it is a system folder"},
        Refusal{"adopt_tree", R"({"path":"/sys/kernel/","policy":"all-locked"})",
                "tovik does not tidy /sys/kernel: it is a system folder"},
        Refusal{"adopt_tree", R"({"path":"/dev","policy":"all-unlocked"})",
                "tovik does not tidy /dev: it is a system folder"},
        Refusal{"create_tree", R"({"path":"/","policy":"all-unlocked"})", kRootRefused},
        Refusal{"create_tree", R"({"path":"/proc/new-tree","policy":"all-unlocked"})",
                "tovik does not tidy /proc/new-tree: it is a system folder"},
        // Where nothing can be made either way: a test writes only in its own folder.
        Refusal{"create_tree", R"({"path":"/sys/new-tree","policy":"all-unlocked"})",
                "tovik does not tidy /sys/new-tree: it is a system folder"},
        Refusal{"create_tree", R"({"path":"{dir}/file.txt","policy":"all-unlocked"})",
                "{dir}/file.txt already exists"},
        Refusal{"create_tree", R"({"path":"{dir}/work","policy":"all-unlocked"})",
                "{dir}/work already exists"},
        Refusal{"release_tree", R"({"id":"nope"})", "tree nope not found"},
        Refusal{"set_tree_mode", R"({"id":"nope","mode":"free-rein"})", "tree nope not found"},
        Refusal{"set_tree_mode", R"({"id":"{id}","mode":"ASK-FIRST"})",
                "invalid args `mode` for command `set_tree_mode`: unknown variant `ASK-FIRST`, "
                "expected one of `ask-first`, `auto-tidy`, `free-rein`"},
        Refusal{"set_tree_mode", R"({"id":"{id}","mode":"ask_first"})",
                "invalid args `mode` for command `set_tree_mode`: unknown variant `ask_first`, "
                "expected one of `ask-first`, `auto-tidy`, `free-rein`"},
        Refusal{"set_tree_settle", R"({"id":"nope","secs":5})", "no such tree"},
        Refusal{"set_tree_settle", R"({"id":"{id}","secs":-5})",
                "invalid args `secs` for command `set_tree_settle`: invalid value: integer `-5`, "
                "expected u64"},
        Refusal{"set_tree_preferences", R"({"id":"nope","preferences":[]})", "no such tree"}));

// Each row holds the command, its arguments and the members the saved tree must then show; the
// test name gives the expected order: save, then the daemon, then the pages.
class TreeChanges : public TreeCommands, public ::testing::WithParamInterface<Change> {};

TEST_P(TreeChanges, SaveThenTellTheDaemonThenThePages) {
  expect_changed(GetParam());
}

// A settle of 0 is stored as 1 and 86400 is kept as given. Preferences that are empty or hold only
// whitespace, including the no-break space, the em space and a tab, are dropped. Any other entry
// keeps its own spaces, as " tidy " shows.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeChanges,
    ::testing::Values(
        Change{{}, "set_tree_mode", R"({"id":"{id}","mode":"ask-first"})", false,
               R"({"mode":"ask-first"})"},
        Change{{}, "set_tree_settle", R"({"id":"{id}","secs":0})", true, R"({"settle_secs":1})"},
        Change{{}, "set_tree_settle", R"({"id":"{id}","secs":86400})", true,
               R"({"settle_secs":86400})"},
        Change{{},
               "set_tree_preferences",
               R"({"id":"{id}","preferences":["", "  ", "keep old files", " tidy "]})",
               false,
               R"({"preferences":["keep old files"," tidy "]})"},
        Change{{}, "set_tree_preferences",
               R"({"id":"{id}","preferences":["\u00a0\u2003", "\t"]})", false,
               R"({"preferences":[]})"}));


// The settings defaults are changed first, so the test can tell which values come from the
// settings and which from the call. The tree takes its mode (free-rein) and settle time (42) from
// the settings but its lock policy from the call (all-locked, not the default all-unlocked). A
// null name becomes the folder's last component even with a trailing slash. all-locked locks each
// top-level entry, here a.md and sub.
TEST_F(TreeCommands, AdoptingNamesTheTreeAfterItsFolderAndTakesTheDefaultsAndTheCallsPolicy) {
  app.dir().write("notes/a.md");
  app.dir().mkdir("notes/sub");
  {
    // The braces drop the store guard before the command runs, since the command takes that guard
    // itself.
    auto store = app.state.store->lock();
    (*store)->settings.default_mode = tovik_core::Mode::FreeRein;
    (*store)->settings.default_settle_secs = 42;
    (*store)->settings.default_lock_policy = tovik_core::LockPolicy::AllUnlocked;
  }
  auto adopted = app.run("adopt_tree", fill_in(R"({"path":"{dir}/notes/","name":null,"policy":"all-locked"})", dir()));
  ASSERT_TRUE(adopted.has_value()) << adopted.error();
  EXPECT_TRUE(is_uuid(adopted->get<std::string>()));
  EXPECT_EQ(app.take_log(), (std::vector<Json>{kReload, kChanged}));
  const auto store = app.store();
  ASSERT_EQ(store.trees.size(), 2u);
  EXPECT_EQ(store.trees.back().id, adopted->get<std::string>());
  EXPECT_TRUE(matches(overview_trees(store.trees.back()), Json::parse(fill_in(R"({
      "name":"notes","root":"{dir}/notes","mode":"free-rein","lock_policy":"all-locked",
      "settle_secs":42,"locked_paths":["a.md","sub"],"preferences":[],"linked":[],
      "meeting_source":null})", dir()))));
}

TEST_F(TreeCommands, TovikOwnStateInsideANewTreeIsLockedThere) {
  // The temporary folder holds the state folder "state"; the state folder
  // itself, adopted, is locked whole.
  const std::pair<std::string, Json> cases[] = {
      {dir(), {"state"}},
      {dir() + "/state/", {""}},
  };
  for (const auto& [path, locked] : cases) {
    // Adopting the temporary folder is accepted even though the work tree lies inside it, and even
    // under all-unlocked tovik's own state folder comes out locked.
    auto adopted = app.run("adopt_tree", R"({"path":")" + path + R"(","policy":"all-unlocked"})");
    ASSERT_TRUE(adopted.has_value()) << adopted.error();
    const auto store = app.store();
    const auto* tree = store.get(adopted->get<std::string>());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(overview_trees(*tree)["locked_paths"], locked) << path;
  }
}

// The JSON escape puts a real NUL into the path. The refusal quotes the whole string, including
// the NUL and the x after it, and no tree and no message result.
TEST_F(TreeCommands, APathWithANulIsNoFolderNotTheFolderBeforeIt) {
  const auto before = app.store().trees;
  using namespace std::string_literals;
  // work/docs is a folder no tree has: the part before the NUL is not adopted.
  EXPECT_EQ(app.answer("adopt_tree", with_id(R"({"path":"{dir}/work/docs\u0000x","policy":"all-unlocked"})")),
            dir() + "/work/docs\0x is not a folder"s);
  EXPECT_EQ(app.take_log(), std::vector<Json>{});
  EXPECT_EQ(app.store().trees, before);
}

// Name "  " is neither trimmed nor replaced by the folder name, and two trees may share it.
// Indexes 1 and 2 are used because the fixture tree sits at 0.
TEST_F(TreeCommands, AGivenNameIsKeptAsItIsAndNamesAreNeverMadeUnique) {
  app.dir().mkdir("one");
  app.dir().mkdir("two");
  ASSERT_TRUE(app.run("adopt_tree", fill_in(R"({"path":"{dir}/one","name":"  ","policy":"all-unlocked"})", dir())));
  ASSERT_TRUE(app.run("adopt_tree", fill_in(R"({"path":"{dir}/two","name":"  ","policy":"all-unlocked"})", dir())));
  const auto store = app.store();
  EXPECT_EQ(store.trees[1].name, "  ");
  EXPECT_EQ(store.trees[2].name, "  ");
}

// The answer is the new tree's id. Every missing level of a/b/c is made, and the tree is named
// after and rooted at the innermost folder.
TEST_F(TreeCommands, CreatingMakesEveryMissingFolderAndAdoptsTheInnermost) {
  auto created = app.run("create_tree", fill_in(R"({"path":"{dir}/a/b/c","policy":"all-unlocked"})", dir()));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(fs::is_directory(app.dir() / "a/b/c"));
  EXPECT_EQ(app.take_log(), (std::vector<Json>{kReload, kChanged}));
  const auto store = app.store();
  EXPECT_EQ(store.trees.back().name, "c");
  EXPECT_EQ(store.trees.back().root, app.dir() / "a/b/c");
}

// The work tree outlives its folder. create_tree finds nothing at the path, makes the folder, and
// then the adoption fails on the root it shares with work. The folder stays, and no new tree or
// message follows.
TEST_F(TreeCommands, CreatingAtAGoneTreesRootKeepsTheNewFolderAndRefusesTheAdoption) {
  fs::remove_all(app.dir() / "work");
  EXPECT_EQ(app.answer("create_tree", fill_in(R"({"path":"{dir}/work","policy":"all-unlocked"})", dir())),
            fill_in("{dir}/work is already adopted as a tree", dir()));
  EXPECT_TRUE(fs::is_directory(app.dir() / "work"));
  EXPECT_EQ(app.take_log(), std::vector<Json>{});
  EXPECT_EQ(app.store().trees.size(), 1u);
}

// Adopts a second tree first so that releasing the fixture tree leaves exactly one. The answer is
// "null", both the daemon and the pages are told, the released tree's files stay on disk, and the
// saved file agrees with memory.
TEST_F(TreeCommands, ReleasingForgetsTheTreeAndLeavesItsFolderAlone) {
  app.dir().mkdir("other");
  ASSERT_TRUE(app.run("adopt_tree", fill_in(R"({"path":"{dir}/other","policy":"all-unlocked"})", dir())));
  app.take_log();
  EXPECT_EQ(app.answer("release_tree", with_id(R"({"id":"{id}"})")), "null");
  EXPECT_EQ(app.take_log(), (std::vector<Json>{kReload, kChanged}));
  const auto store = app.store();
  ASSERT_EQ(store.trees.size(), 1u);
  EXPECT_EQ(store.trees[0].name, "other");
  EXPECT_TRUE(fs::is_directory(app.dir() / "work/docs/api"));
  EXPECT_EQ(tovik_core::Store::load()->trees, store.trees);
}

TEST_F(TreeCommands, AFailedSaveAnswersItsTextKeepsNothingAndTellsNoOne) {
  // A root that is not UTF-8 cannot be written into trees.json; the page
  // reaches it through a link whose own name is fine.
  const fs::path bad = app.dir().mkdir("bad\xff");
  // The link's name is valid UTF-8, but adoption canonicalises the path to the target, so the bad
  // bytes reach the save.
  fs::create_directory_symlink(bad, app.dir() / "fine");
  const auto before = app.store().trees;
  EXPECT_EQ(app.answer("adopt_tree", fill_in(R"({"path":"{dir}/fine","policy":"all-unlocked"})", dir())),
            "serialization error: path contains invalid UTF-8 characters");
  EXPECT_EQ(app.take_log(), std::vector<Json>{});
  // Not kept in memory either: "Tend now" would tend a tree the page was
  // told was not adopted, and the next save would drop it anyway.
  EXPECT_EQ(app.store().trees, before);
  EXPECT_EQ(tovik_core::Store::load()->trees, before);
  // Tending every tree afterwards sends TendNow only for the fixture tree's id, which shows that
  // the failed adoption left no tree in memory.
  tend_all(app.state);
  EXPECT_EQ(app.take_log(), (std::vector<Json>{{{"daemon", "TendNow"}, {"id", id}}}));
}

TEST_F(TreeCommands, ALockAnotherProgramSavedMeanwhileIsKeptByTheNextSave) {
  // tovik-mcp adds a lock to trees.json behind the running program's back.
  auto other = tovik_core::Store::load();
  ASSERT_TRUE(other.has_value());
  other->get_mut(id)->locks.relative.insert("docs/api");
  ASSERT_TRUE(other->save());

  // set_tree_mode's save must merge with what is on disk: the file then holds both the new mode
  // and the other program's lock.
  EXPECT_EQ(app.answer("set_tree_mode", with_id(R"({"id":"{id}","mode":"free-rein"})")), "null");
  const auto saved = tovik_core::Store::load();
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(matches(overview_trees(*saved->get(id)),
                      Json{{"mode", "free-rein"}, {"locked_paths", {"docs/api"}}}));
  // And the running program goes by it too.
  EXPECT_TRUE(matches(tree_view(), Json{{"locked_paths", {"docs/api"}}}));
}

// This test uses a plain fixture with no tree, so the damaged file is the only source of trees.
// Adoption still succeeds. The truncated text is moved aside byte for byte under a name that
// starts with trees.json.unreadable-, and the new file holds only the new tree.
TEST(TreeCommandsUnreadable, ATreesFileThatCannotBeLoadedIsSetAsideNotSavedOver) {
  AppFixture app;
  app.dir().mkdir("state");
  app.dir().mkdir("notes");
  const std::string unreadable = "[{\"id\": \"t1\", \"name\": \"precious\"";
  app.dir().write("state/trees.json", unreadable);
  ASSERT_TRUE(app.run("adopt_tree", fill_in(R"({"path":"{dir}/notes","policy":"all-unlocked"})",
                                         app.dir().path().string())));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(app.state_dir()))
    if (entry.path().filename().string().starts_with("trees.json.unreadable-"))
      aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_or_empty(aside[0]), unreadable);
  const auto saved = tovik_core::Store::load();
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->trees.size(), 1u);
  EXPECT_EQ(saved->trees[0].name, "notes");
}

TEST_F(TreeCommands, ATreesFileDamagedWhileRunningLosesNoTreeToTheNextChange) {
  app.dir().mkdir("second");
  app.dir().mkdir("third");
  const auto adopt = [&](const char* name) {
    auto adopted = app.run("adopt_tree", with_id(std::string(R"({"path":"{dir}/)") + name +
                                                 R"(","policy":"all-unlocked"})"));
    EXPECT_TRUE(adopted.has_value()) << adopted.error();
    return adopted ? adopted->get<std::string>() : std::string();
  };
  adopt("second");
  const auto names = [](const std::vector<tovik_core::Tree>& trees) {
    std::vector<std::string> out;
    for (const auto& tree : trees) out.push_back(tree.name);
    return out;
  };
  using Names = std::vector<std::string>;

  // A file damaged while the program runs is rewritten from memory by the next save, so both trees
  // survive and the new mode is kept.
  app.dir().write("state/trees.json", "[{\"id\": ");
  EXPECT_EQ(app.answer("set_tree_mode", with_id(R"({"id":"{id}","mode":"ask-first"})")), "null");
  EXPECT_EQ(names(tovik_core::Store::load()->trees), (Names{"work", "second"}));
  EXPECT_EQ(tovik_core::Store::load()->get(id)->mode, tovik_core::Mode::AskFirst);

  // An empty file also counts as unreadable. The next adoption keeps all three trees, both on disk
  // and in memory.
  app.dir().write("state/trees.json", "");
  adopt("third");
  EXPECT_EQ(names(tovik_core::Store::load()->trees), (Names{"work", "second", "third"}));
  EXPECT_EQ(names(app.store().trees), (Names{"work", "second", "third"}));

  int aside = 0;
  for (const auto& entry : fs::directory_iterator(app.state_dir()))
    aside += entry.path().filename().string().starts_with("trees.json.unreadable-");
  // Each of the two damaged files is set aside separately, so two copies remain.
  EXPECT_EQ(aside, 2);
}

TEST_F(TreeCommands, OnceABodyThrowsInsideTheGuardEveryStoreCommandIsBusyAndTheRestGoOn) {
  // change_trees rethrows the body's exception, and from then on the store guard stays unusable.
  EXPECT_THROW(change_trees(app.context,
                            [](tovik_core::Store&) -> CommandResult {
                              throw std::runtime_error("the body failed half-way");
                            }),
               std::runtime_error);
  app.take_log();
  const std::pair<const char*, const char*> store_commands[] = {
      {"adopt_tree", R"({"path":"{dir}/work","policy":"all-unlocked"})"},
      {"create_tree", R"({"path":"{dir}/new","policy":"all-unlocked"})"},
      {"release_tree", R"({"id":"{id}"})"},
      {"set_tree_mode", R"({"id":"{id}","mode":"ask-first"})"},
      {"set_tree_settle", R"({"id":"{id}","secs":3})"},
      {"set_tree_preferences", R"({"id":"{id}","preferences":["x"]})"},
      {"lock_path", R"({"id":"{id}"})"},
      {"unlock_path", R"({"id":"{id}"})"},
      {"code_check_path", R"({"id":"{id}"})"},
      {"list_tree_nodes", R"({"id":"{id}"})"},
      {"attach_link", R"({"id":"{id}","target":"https://example.com"})"},
      {"detach_link", R"({"id":"{id}","resourceId":"r"})"},
      {"get_overview", "{}"},
  };
  // Each command that needs the store answers the busy text. create_tree must answer before it
  // makes its folder, which the exists check below confirms.
  for (const auto& [command, args] : store_commands)
    EXPECT_EQ(app.answer(command, with_id(args)), "tovik's state is busy") << command;
  EXPECT_FALSE(fs::exists(app.dir() / "new"));
  EXPECT_EQ(app.take_log(), std::vector<Json>{});
  // daemon_status still answers, because it only overlays store values when it can take the store
  // guard. The lists are empty because nothing has been published to the status.
  EXPECT_EQ(app.answer("daemon_status"),
            R"({"tending":true,"trees":[],"activity":[],"conflicts":[]})");
}

}  // namespace
}  // namespace tovik_app_lib
