/*
 * Exercises the three tree-reading tools through the shared tool-test fixture, comparing reply
 * text and dumped JSON exactly. The tests cover list_trees with zero, one and two trees, and
 * get_tree's wording for settle time, locks, preferences, links and top-level layout. They also
 * cover how conflicts pairs each copy with its original. A final group pins down whether a bad
 * argument or a broken store is reported first by each tool.
 */
#include "mcp/tools/reads.hpp"

#include "mcp/tools/tool_test_support.hpp"

namespace tovik_mcp::tools::reads {
namespace {

using tovik_core::LinkedResource;
using tovik_core::ResourceIdentity;

class Reads : public testing::ToolTest {};

// With no trees, the reply is a fixed sentence and an empty trees array.
TEST_F(Reads, ListTreesWithNoTrees) {
  const auto out = ok("list_trees");
  EXPECT_EQ(out.text, "no trees yet. point tovik at a folder to begin.");
  EXPECT_EQ(out.structured, Json::parse(R"({"trees":[]})"));
}

// Sets every field list_trees reports, so the single row shows all of them. Locks and links appear
// only as counts. Arguments given as an array are simply ignored.
TEST_F(Reads, ListTreesNamesEachTreeWithItsCounts) {
  auto& atlas = adopt("Atlas", "atlas");
  atlas.id = "id-atlas";
  atlas.mode = tovik_core::Mode::FreeRein;
  atlas.lock_policy = tovik_core::LockPolicy::AutoConfigure;
  atlas.settle_secs = 30;
  atlas.locks.relative = {"a", "b"};
  atlas.preferences = {"keep pdfs in docs"};
  atlas.linked = {LinkedResource::create("site", {ResourceIdentity::Url{"https://x.test"}})};
  save();
  const std::string root = atlas.root.string();

  auto one = ok("list_trees", Json::array());
  EXPECT_EQ(one.text, "tovik is tending one project.\nAtlas lives in " + root +
                          ", tended in free rein mode.");
  EXPECT_EQ(
      one.structured->dump(),
      R"({"trees":[{"id":"id-atlas","linked_count":1,"lock_policy":"auto-configure",)"
      R"("locked_count":2,"mode":"free-rein","name":"Atlas","preferences":["keep pdfs in docs"],)"
      R"("root":")" +
          root + R"(","settle_secs":30}]})");

  // A freshly adopted tree reports auto tidy mode, and it is listed after the first tree.
  const auto& bravo = adopt("Bravo", "bravo");
  auto two = ok("list_trees");
  EXPECT_EQ(two.text, "tovik is tending 2 projects.\nAtlas lives in " + root +
                          ", tended in free rein mode.\nBravo lives in " + bravo.root.string() +
                          ", tended in auto tidy mode.");
  EXPECT_EQ(two.structured->at("trees").size(), 2u);
}

// The name query is trimmed, including the ideographic space U+3000. Default settings read as 600
// seconds ("10 minutes"), all-unlocked and auto-tidy. The hidden file is left out, while both the
// empty briefs folder and archive, created through a nested file, count as top-level folders.
TEST_F(Reads, GetTreeDescribesAPlainTree) {
  const auto& atlas = adopt("Atlas", "atlas");
  roots.mkdir("atlas/briefs");
  roots.write("atlas/archive/2024-01-01 kickoff.md", "# Kickoff");
  roots.write("atlas/AGENTS.md", "# Atlas");
  roots.write("atlas/.hidden", "");

  const auto out = ok("get_tree", {{"tree", "  Atlas\u3000"}});
  EXPECT_EQ(out.text, "Atlas lives in " + atlas.root.string() +
                          ", tended in auto tidy mode.\n"
                          "it waits about 10 minutes of quiet before tending.\n"
                          "nothing is held in place; tovik may tend anything here.\n"
                          "no tidy preferences set yet.\n"
                          "at the top level: 2 folders (archive, briefs) and one loose file "
                          "(AGENTS.md).");
  EXPECT_EQ(out.structured->dump(),
            R"({"id":")" + atlas.id +
                R"(","layout":{"files":["AGENTS.md"],"folders":["archive","briefs"]},)"
                R"("linked":[],"lock_policy":"all-unlocked","locked_paths":[],"mode":"auto-tidy",)"
                R"("name":"Atlas","preferences":[],"root":")" +
                atlas.root.string() + R"(","settle_secs":600})");
}

// Locks come back as a, a/b, a-b, not in the order they were assigned. Link labels keep their
// order, and a tree link resolves to "tree t-2". The nested alpha/deeper folder stays out of the
// top-level layout.
TEST_F(Reads, GetTreeTellsLocksPreferencesLinksAndLayout) {
  auto& atlas = adopt("Atlas", "atlas");
  atlas.mode = tovik_core::Mode::AskFirst;
  atlas.locks.relative = {"a-b", "a/b", "a"};
  atlas.preferences = {"dates first", "no spaces"};
  atlas.linked = {
      LinkedResource::create("site", {ResourceIdentity::Url{"https://x.test"}}),
      LinkedResource::create("repo", {ResourceIdentity::Repo{"git@x.test:r.git", std::nullopt}}),
      LinkedResource::create("sibling", {ResourceIdentity::Tree{"t-2"}}),
  };
  save();
  roots.mkdir("atlas/Zeta");
  roots.mkdir("atlas/alpha/deeper");
  roots.write("atlas/alpha/inside.md", "");
  roots.write("atlas/b.txt", "");
  roots.write("atlas/B.txt", "");

  const auto out = ok("get_tree", {{"tree", atlas.id}});
  EXPECT_EQ(out.text, "Atlas lives in " + atlas.root.string() +
                          ", tended in ask first mode.\n"
                          "it waits about 10 minutes of quiet before tending.\n"
                          "3 spots are held in place and left untouched.\n"
                          "tidy preferences: dates first; no spaces.\n"
                          "linked: site, repo, sibling.\n"
                          "at the top level: 2 folders (Zeta, alpha) and 2 loose files (B.txt, "
                          "b.txt).");
  EXPECT_EQ(out.structured->at("locked_paths"), Json::parse(R"(["a","a/b","a-b"])"));
  const Json& linked = out.structured->at("linked");
  ASSERT_EQ(linked.size(), 3u);
  EXPECT_EQ(linked[0].dump(),
            R"({"id":")" + atlas.linked[0].id +
                R"(","kind":"url","label":"site","resolves_to":"https://x.test"})");
  EXPECT_EQ(linked[1]["kind"], "repo");
  EXPECT_EQ(linked[1]["resolves_to"], "git@x.test:r.git");
  EXPECT_EQ(linked[2]["kind"], "tree");
  EXPECT_EQ(linked[2]["resolves_to"], "tree t-2");
}

// 0 and 1 seconds both keep the plural "seconds". 89 and 90 fall on either side of the rounding
// point between one and two minutes.
TEST_F(Reads, GetTreeWordsSettleTimeAndLockCounts) {
  auto& atlas = adopt("Atlas", "atlas");
  const std::vector<std::pair<std::uint64_t, std::string>> settle = {
      {0, "0 seconds"}, {1, "1 seconds"},  {59, "59 seconds"}, {60, "a minute"},
      {89, "a minute"}, {90, "2 minutes"}, {600, "10 minutes"}};
  for (const auto& [secs, words] : settle) {
    atlas.settle_secs = secs;
    save();
    const auto out = ok("get_tree", {{"tree", "Atlas"}});
    EXPECT_NE(out.text.find("\nit waits about " + words + " of quiet before tending.\n"),
              std::string::npos)
        << secs;
  }

  // A single empty lock path is worded as one spot. A tree with no files yields "nothing yet" and
  // empty arrays.
  atlas.locks.relative = {""};
  save();
  const auto whole = ok("get_tree", {{"tree", "Atlas"}});
  EXPECT_NE(whole.text.find("\none spot is held in place and left untouched.\n"),
            std::string::npos);
  EXPECT_EQ(whole.structured->at("locked_paths"), Json::parse(R"([""])"));
  EXPECT_TRUE(whole.text.ends_with("\nat the top level: nothing yet."));
  EXPECT_EQ(whole.structured->at("layout").dump(), R"({"files":[],"folders":[]})");
}

// The tree can be named by its root path with a trailing slash. "Chapter 3.md" has no "Chapter.md"
// beside it and is not reported, while the sync-conflict copy is reported even though its original
// is gone.
TEST_F(Reads, ConflictsPairsEachCopyWithItsOriginal) {
  const auto& atlas = adopt("Atlas", "atlas");
  for (const char* name : {"Budget.xlsx", "Budget copy.xlsx", "notes.md", "notes 2.md",
                           "report.sync-conflict-20240101-abc.md", "Chapter 3.md"})
    roots.write(std::string("atlas/") + name, "x");

  const auto out = ok("conflicts", {{"tree", atlas.root.string() + "/"}});
  EXPECT_EQ(out.text,
            "3 conflicts in Atlas to reconcile:\n"
            "- Budget copy.xlsx (a duplicate copy), alongside Budget.xlsx\n"
            "- notes 2.md (a numbered duplicate), alongside notes.md\n"
            "- report.sync-conflict-20240101-abc.md (a sync conflict copy), its original "
            "(report.md) is no longer here\n"
            "tovik never throws either away. open each pair and keep what you want.");
  EXPECT_EQ(
      out.structured->at("conflicts")[2].dump(),
      R"({"base":"report.md","base_exists":false,"copy":"report.sync-conflict-20240101-abc.md",)"
      R"("kind":"a sync conflict copy"})");
}

// Covers both singular wordings. A nested copy is shown with its relative path, and its missing
// original is named by that same relative path.
TEST_F(Reads, ConflictsCountsOneAndNone) {
  adopt("Atlas", "atlas");
  const auto none = ok("conflicts", {{"tree", "Atlas"}});
  EXPECT_EQ(none.text, "no sync conflicts in Atlas. nothing to reconcile.");
  EXPECT_EQ(none.structured->dump(), R"({"conflicts":[]})");

  roots.write("atlas/sub/plan (conflicted copy 2024-01-01).md", "x");
  const auto one = ok("conflicts", {{"tree", "Atlas"}});
  EXPECT_EQ(one.text,
            "1 conflict in Atlas to reconcile:\n"
            "- sub/plan (conflicted copy 2024-01-01).md (a duplicate copy), its original "
            "(sub/plan.md) is no longer here\n"
            "tovik never throws either away. open each pair and keep what you want.");
}

// Before the store breaks, both tools report an unknown tree. Afterwards, get_tree still rejects a
// non-string tree first, while conflicts reports the store error even for a blank name.
TEST_F(Reads, ChecksArgumentsAndStoreInEachToolsOrder) {
  const std::string no_match = "no tree matches Atlas. see list_trees, or adopt it in tovik first.";
  EXPECT_EQ(failure("get_tree", {{"tree", "Atlas"}}), no_match);
  EXPECT_EQ(failure("conflicts", {{"tree", "Atlas"}}), no_match);

  break_store();
  const std::string unreadable = "tovik could not read its trees: serialization error: ";
  EXPECT_TRUE(failure("list_trees").starts_with(unreadable));
  EXPECT_EQ(failure("get_tree", {{"tree", 5}}), "this tool needs a tree.");
  EXPECT_TRUE(failure("get_tree", {{"tree", "Atlas"}}).starts_with(unreadable));
  EXPECT_TRUE(failure("conflicts", {{"tree", " "}}).starts_with(unreadable));
}

// Only exact, case-sensitive names are claimed, and definitions list them in dispatch order.
TEST_F(Reads, PassesOnNamesThatAreNotItsOwn) {
  EXPECT_FALSE(reads::call("search", Json::object()));
  EXPECT_FALSE(reads::call("List_trees", Json::object()));
  std::vector<std::string_view> names;
  for (const auto& def : reads::definitions()) names.push_back(def.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"list_trees", "get_tree", "conflicts"}));
}

}  // namespace
}  // namespace tovik_mcp::tools::reads
