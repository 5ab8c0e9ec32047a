/*
 * Tests the lock and link commands on the OneTree fixture, where {id} stands for the tree's id and
 * {dir} for the fixture folder that holds the tree's root, work. One parameterized table lists
 * refusals, each of which must answer an exact text and change nothing. A second table lists
 * changes, each run after its setup commands and checked against part of the tree view. Fixed
 * tests then cover node order and depth, lock flags, a missing root folder, repository detection,
 * and how repeated links get their ids.
 */
#include "app/lock_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/test_fixture.hpp"
#include "app/views.hpp"

namespace tovik_app_lib {
namespace {

namespace fs = std::filesystem;
using testing::Change;
using testing::kChanged;
using testing::matches;
using testing::Refusal;

using LockCommands = testing::OneTree;

// Each Refusal row gives a command, its JSON arguments and the exact error text it must answer.
class LockRefusals : public LockCommands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LockRefusals, AnswerTheirTextAndChangeAndTellNothing) {
  // As the test name says, a refused command must leave the tree unchanged and send no notice.
  expect_refused(GetParam().command, GetParam().args, GetParam().text);
}

// Handlers that look the tree up themselves answer "no such tree". The link commands pass store
// errors through, so they name the id ("tree nope not found"). Paths that leave the tree through
// .., through an absolute path outside work, or through docs/../.. are refused with the subpath
// quoted back.
INSTANTIATE_TEST_SUITE_P(
    Table, LockRefusals,
    ::testing::Values(
        Refusal{"lock_path", R"({"id":"nope"})", "no such tree"},
        Refusal{"unlock_path", R"({"id":"nope","subpath":"docs"})", "no such tree"},
        Refusal{"code_check_path", R"({"id":"nope"})", "no such tree"},
        Refusal{"list_tree_nodes", R"({"id":"nope"})", "no such tree"},
        Refusal{"attach_link", R"({"id":"nope","target":"https://example.com"})",
                "tree nope not found"},
        Refusal{"detach_link", R"({"id":"nope","resourceId":"r1"})", "tree nope not found"},
        Refusal{"detach_link", R"({"id":"{id}","resourceId":"r1"})",
                "no linked resource with id r1"},
        Refusal{"lock_path", R"({"id":"{id}","subpath":"../file.txt"})",
                "the subpath ../file.txt leaves the tree; pass a path inside it, relative to its "
                "root."},
        Refusal{"lock_path", R"({"id":"{id}","subpath":"{dir}/file.txt"})",
                "the subpath {dir}/file.txt leaves the tree; pass a path inside it, relative to "
                "its root."},
        Refusal{"unlock_path", R"({"id":"{id}","subpath":"docs/../../file.txt"})",
                "the subpath docs/../../file.txt leaves the tree; pass a path inside it, relative "
                "to its root."}));

// Each Change row gives setup commands, the command under test, its arguments, a flag (false in
// every row), the expected part of the tree view and, for links, the expected answer.
class LockChanges : public LockCommands, public ::testing::WithParamInterface<Change> {};

TEST_P(LockChanges, SaveEvenWhenNothingChangedThenTellThePages) {
  // As the test name says, the command must save and notify even when the lock set ends as it
  // began, as when unlocking a path that was never locked.
  expect_changed(GetParam());
}

// "docs/", "./docs", "docs/../docs", "./docs/." and absolute paths, including one through the
// link-to-work symlink, all resolve to docs or docs/api. "docs/api/../.." resolves to the root "",
// and a folder that does not exist can still be locked. In the link rows "*" accepts any fresh id,
// and a target under {dir} that does not exist is linked with kind path.
INSTANTIATE_TEST_SUITE_P(
    Table, LockChanges,
    ::testing::Values(
        Change{{}, "lock_path", R"({"id":"{id}"})", false,
               R"({"locked_count":1,"locked_paths":[""]})"},
        Change{{{"lock_path", R"({"id":"{id}","subpath":"docs"})"}},
               "lock_path",
               R"({"id":"{id}","subpath":"docs/"})",
               false,
               R"({"locked_count":1,"locked_paths":["docs"]})"},
        Change{{{"lock_path", R"({"id":"{id}","subpath":"docs"})"}}, "unlock_path",
               R"({"id":"{id}","subpath":"docs/"})", false, R"({"locked_paths":[]})"},
        Change{{{"lock_path", R"({"id":"{id}","subpath":"docs"})"}}, "unlock_path",
               R"({"id":"{id}","subpath":"docs/api"})", false, R"({"locked_paths":["docs"]})"},
        Change{{{"lock_path", R"({"id":"{id}","subpath":"docs"})"},
                {"lock_path", R"({"id":"{id}","subpath":"docs/api"})"}},
               "unlock_path",
               R"({"id":"{id}","subpath":"docs"})",
               false,
               R"({"locked_paths":["docs/api"]})"},
        Change{{}, "lock_path", R"({"id":"{id}","subpath":"no/such/folder"})", false,
               R"({"locked_paths":["no/such/folder"]})"},
        // A subpath is read as a path inside the tree, however it is written.
        Change{{}, "lock_path", R"({"id":"{id}","subpath":"./docs"})", false,
               R"({"locked_paths":["docs"]})"},
        Change{{}, "lock_path", R"({"id":"{id}","subpath":"docs/../docs"})", false,
               R"({"locked_paths":["docs"]})"},
        Change{{}, "lock_path", R"({"id":"{id}","subpath":"{dir}/work/docs/api"})", false,
               R"({"locked_paths":["docs/api"]})"},
        Change{{}, "lock_path", R"({"id":"{id}","subpath":"{dir}/link-to-work/docs"})", false,
               R"({"locked_paths":["docs"]})"},
        Change{{}, "lock_path", R"({"id":"{id}","subpath":"docs/api/../.."})", false,
               R"({"locked_paths":[""]})"},
        Change{{{"lock_path", R"({"id":"{id}","subpath":"docs"})"}}, "unlock_path",
               R"({"id":"{id}","subpath":"./docs/."})", false, R"({"locked_paths":[]})"},
        Change{{}, "unlock_path", R"({"id":"{id}","subpath":"docs"})", false,
               R"({"locked_paths":[]})"},
        Change{{}, "attach_link", R"({"id":"{id}","target":"https://example.com/docs/guide"})",
               false,
               R"({"linked":[{"id":"*","label":"guide","kind":"url","location":"https://example.com/docs/guide"}]})",
               R"("*")"},
        Change{{}, "attach_link", R"({"id":"{id}","target":"https://example.com"})", false,
               R"({"linked":[{"label":"example.com","kind":"url"}]})", R"("*")"},
        Change{{}, "attach_link", R"({"id":"{id}","target":"{dir}/nowhere/plans","label":"Plans"})",
               false,
               R"({"linked":[{"label":"Plans","kind":"path","location":"{dir}/nowhere/plans"}]})",
               R"("*")"}));

// The rel of every listed node, in answer order.
std::vector<std::string> rels(const Json& nodes) {
  std::vector<std::string> out;
  // The answer's order is kept, so the comparisons below check order as well as content.
  for (const Json& node : nodes) out.push_back(node["rel"].get<std::string>());
  return out;
}

// Adds folders beside the fixture's docs and docs/api. The file, the symlink to a folder, and the
// folders whose names start with a dot or end in a tilde are never listed. "a-b" sorts before
// "a/b" because '-' is a smaller byte than '/'.
TEST_F(LockCommands, NodesAreFoldersOnlyByBytesDownToTheDepth) {
  for (const char* folder : {"a/b/c/d", "a-b", "B", ".hidden/inner", "old~/inner"})
    app.dir().mkdir(fs::path("work") / folder);
  app.dir().write("work/a/file.md");
  // No node is listed for this link, so the listing does not follow it into a second copy of a.
  fs::create_directory_symlink(app.dir() / "work/a", app.dir() / "work/link");
  const auto list = [&](const std::string& extra) {
    auto answer = app.run("list_tree_nodes", with_id(R"({"id":"{id}")" + extra + "}"));
    // A failed call gives an empty list, so it shows up as a mismatch rather than a crash.
    EXPECT_TRUE(answer.has_value());
    return answer ? rels(*answer) : std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(list(""), (V{"B", "a", "a-b", "a/b", "a/b/c", "docs", "docs/api"}));
  EXPECT_EQ(list(R"(,"maxDepth":null)"), list(""));
  EXPECT_EQ(list(R"(,"maxDepth":1)"), (V{"B", "a", "a-b", "docs"}));
  // Depth 0 would be the root itself, which is never listed.
  EXPECT_EQ(list(R"(,"maxDepth":0)"), V{});
  EXPECT_EQ(list(R"(,"maxDepth":9)"), (V{"B", "a", "a-b", "a/b", "a/b/c", "a/b/c/d", "docs", "docs/api"}));
  // Listing is read-only, so it leaves nothing in the log.
  EXPECT_EQ(app.take_log(), std::vector<Json>{});
}

// With docs locked, docs/api is locked through docs. After docs is unlocked and the root locked,
// both folders are locked but neither is locked here, because the lock entry is the empty path.
TEST_F(LockCommands, NodesShowWhereTheyAreLockedAndWhetherThere) {
  ASSERT_TRUE(app.run("lock_path", with_id(R"({"id":"{id}","subpath":"docs/"})")));
  EXPECT_EQ(app.answer("list_tree_nodes", with_id(R"({"id":"{id}"})")),
            R"([{"rel":"docs","name":"docs","depth":1,"locked":true,"locked_here":true},)"
            R"({"rel":"docs/api","name":"api","depth":2,"locked":true,"locked_here":false}])");
  ASSERT_TRUE(app.run("unlock_path", with_id(R"({"id":"{id}","subpath":"docs"})")));
  ASSERT_TRUE(app.run("lock_path", with_id(R"({"id":"{id}"})")));
  EXPECT_EQ(app.answer("list_tree_nodes", with_id(R"({"id":"{id}"})")),
            R"([{"rel":"docs","name":"docs","depth":1,"locked":true,"locked_here":false},)"
            R"({"rel":"docs/api","name":"api","depth":2,"locked":true,"locked_here":false}])");
}

// With the root folder removed, the scan finds nothing: the node list is empty and the code check
// answers null rather than failing.
TEST_F(LockCommands, ATreeWhoseFolderIsGoneHasNoNodesAndNoCode) {
  fs::remove_all(app.dir() / "work");
  EXPECT_EQ(app.answer("list_tree_nodes", with_id(R"({"id":"{id}"})")), "[]");
  EXPECT_EQ(app.answer("code_check_path", with_id(R"({"id":"{id}"})")), "null");
}

// A folder counts as a repository when it holds .git. A .git file at the root also counts, so the
// root's list gains "" ahead of "docs/tool", while notes, which holds none, answers null.
TEST_F(LockCommands, TheCodeCheckNamesTheRepositoriesAtOrUnderTheFolder) {
  app.dir().mkdir("work/docs/tool/.git");
  app.dir().mkdir("work/notes");
  EXPECT_EQ(app.answer("code_check_path", with_id(R"({"id":"{id}","subpath":"docs"})")),
            R"({"folder":"docs","repos":["docs/tool"]})");
  EXPECT_EQ(app.answer("code_check_path", with_id(R"({"id":"{id}","subpath":"notes"})")), "null");
  app.dir().write("work/.git", "gitdir: elsewhere");
  EXPECT_EQ(app.answer("code_check_path", with_id(R"({"id":"{id}"})")),
            R"({"folder":"","repos":["","docs/tool"]})");
  EXPECT_EQ(app.take_log(), std::vector<Json>{});
}

// A target folder holding .git/config is linked with kind repo and labelled with the folder's last
// name.
TEST_F(LockCommands, AFolderWithGitIsLinkedAsARepository) {
  app.dir().write("repo/.git/config",
                  "[remote \"origin\"]\n\turl = https://example.com/team/repo.git\n");
  auto link = app.run("attach_link", with_id(R"({"id":"{id}","target":"{dir}/repo"})"));
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_TRUE(matches(tree_view()["linked"],
                      Json::parse(with_id(R"([{"label":"repo","kind":"repo","location":"{dir}/repo"}])"))))
      << tree_view()["linked"].dump();
}

// The two attaches must give different ids. Detaching the first answers null and logs exactly one
// change, leaving the second as the only link.
TEST_F(LockCommands, TheSameTargetTwiceMakesTwoLinksAndDetachingOneKeepsTheOther) {
  const char* attach = R"({"id":"{id}","target":"https://example.com/a"})";
  auto first = app.run("attach_link", with_id(attach));
  auto second = app.run("attach_link", with_id(attach));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Clears the notices of the two attaches, so only the detach's notice is checked.
  app.take_log();
  EXPECT_EQ(app.answer("detach_link", with_id(R"({"id":"{id}","resourceId":")" +
                                              first->get<std::string>() + "\"}")),
            "null");
  EXPECT_EQ(app.take_log(), std::vector<Json>{kChanged});
  const Json linked = tree_view()["linked"];
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0]["id"], *second);
}

}  // namespace
}  // namespace tovik_app_lib
