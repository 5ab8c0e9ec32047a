/*
 * Exercises the search tool end to end through the ToolTest fixture: trees are adopted, files are
 * written under the roots, and the tool is called by name with JSON arguments. Second connections
 * from Index::open, and raw sqlite3 handles, act as other programs that change, empty or replace
 * the index file between calls, so the kept connection's checks are driven from outside. The tests
 * also pin the exact reply text, the structured hits, the order in which argument, store, index
 * and tree failures are reported, and how blank or ill-typed arguments fall back.
 */
#include "mcp/tools/search.hpp"

#include <sqlite3.h>

#include "core/index.hpp"
#include "mcp/tools/tool_test_support.hpp"

namespace tovik_mcp::tools::search {
namespace {

// Tests compare the text reply against the structured hits by rebuilding each hit's lines the way
// run() writes them: two spaces before the tree and path, four before the snippet.
class Search : public testing::ToolTest {
 protected:
  // The text line pair of one structured hit.
  static std::string hit_lines(const Json& hit) {
    return "\n  " + hit["tree_name"].get<std::string>() + " \u00B7 " +
           hit["rel_path"].get<std::string>() + "\n    " + hit["snippet"].get<std::string>();
  }
};

TEST_F(Search, IndexesANewTreeOnItsFirstSearch) {
  const auto& atlas = adopt("Atlas", "atlas");
  roots.write("atlas/plans/budget.md", "The q3 budget   is\n\tapproved.");
  roots.write("atlas/other.md", "nothing to see");

  // The query is padded with spaces, yet the reply echoes it as "budget", and the snippet must
  // show the match bracketed with the file's runs of spaces, newline and tab collapsed to single
  // spaces.
  const auto out = ok("search", {{"query", "  budget "}});
  const Json& hits = out.structured->at("hits");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["tree_id"], atlas.id);
  EXPECT_EQ(hits[0]["tree_name"], "Atlas");
  EXPECT_EQ(hits[0]["rel_path"], "plans/budget.md");
  EXPECT_NE(hits[0]["snippet"].get<std::string>().find("[budget] is approved."), std::string::npos)
      << hits[0]["snippet"];
  EXPECT_EQ(out.text, "found one match for \"budget\":" + hit_lines(hits[0]));

  // Rows once written are not refreshed here: a new file waits for the daemon.
  roots.write("atlas/later.md", "another budget");
  // Narrowing to Atlas goes through ensure_indexed, which skips reindexing because the tree
  // already has rows, so later.md stays unseen and the count stays at one.
  EXPECT_EQ(ok("search", {{"query", "budget"}, {"tree", "Atlas"}}).structured->at("hits").size(),
            1u);
}

TEST_F(Search, FollowsTheIndexWhenAnotherProgramChangesOrReplacesIt) {
  const auto& atlas = adopt("Atlas", "atlas");
  roots.write("atlas/a.md", "orchard");
  const auto hits = [&] { return ok("search", {{"query", "orchard"}}).structured->at("hits").size(); };
  EXPECT_EQ(hits(), 1u);

  // Another program drops the tree's rows: the next search indexes it again.
  roots.write("atlas/b.md", "orchard too");
  {
    // A second connection removes Atlas's rows; trees_with_rows on the kept connection then lacks
    // the tree, so the unnarrowed search reindexes it and finds both files.
    auto other = tovik_core::index::Index::open();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->remove_tree(atlas.id));
  }
  EXPECT_EQ(hits(), 2u);

  // The file itself is replaced by a new, empty one.
  std::filesystem::remove(state / "index.sqlite3");
  // The removed file is recreated empty; the next search is expected to notice the replacement
  // through the kept device and inode, reopen, and reindex Atlas with all three files.
  ASSERT_TRUE(tovik_core::index::Index::open());
  roots.write("atlas/c.md", "orchard three");
  EXPECT_EQ(hits(), 3u);
}

TEST_F(Search, AnIndexOpenedAheadServesTheFirstSearch) {
  // No index yet: none is made ahead of a search.
  open_ahead();
  // open_ahead must not create the index when none exists.
  EXPECT_FALSE(std::filesystem::exists(state / "index.sqlite3"));

  const auto& atlas = adopt("Atlas", "atlas");
  roots.write("atlas/a.md", "orchard");
  {
    auto other = tovik_core::index::Index::open();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->reindex_tree(atlas.id, roots.path() / "atlas", {}));
  }
  // Rows now exist, so this call is expected to keep an open index for the first search.
  open_ahead();
  // Rows another program writes after the opening still count.
  roots.write("atlas/b.md", "orchard too");
  {
    auto other = tovik_core::index::Index::open();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->reindex_tree(atlas.id, roots.path() / "atlas", {}));
  }
  // Atlas already has rows, so the tool does not reindex it; both hits come from rows the other
  // connection wrote after open_ahead.
  EXPECT_EQ(ok("search", {{"query", "orchard"}}).structured->at("hits").size(), 2u);
}

TEST_F(Search, NarrowsToOneTreeAndCountsHits) {
  adopt("Atlas", "atlas");
  adopt("Bravo", "bravo");
  for (const char* name : {"a.md", "b.md", "c.md"}) {
    roots.write(std::string("atlas/") + name, "orchard report");
    roots.write(std::string("bravo/") + name, "orchard report");
  }

  // A blank tree argument counts as no tree, so all six files from both trees are returned.
  const auto all = ok("search", {{"query", "orchard"}, {"tree", " "}});
  EXPECT_EQ(all.structured->at("hits").size(), 6u);
  EXPECT_TRUE(all.text.starts_with("found 6 matches for \"orchard\":\n"));

  const auto bravo = ok("search", {{"query", "orchard"}, {"tree", "Bravo"}});
  const Json& hits = bravo.structured->at("hits");
  ASSERT_EQ(hits.size(), 3u);
  std::string expected = "found 3 matches for \"orchard\":";
  for (const auto& hit : hits) {
    EXPECT_EQ(hit["tree_name"], "Bravo");
    expected += hit_lines(hit);
  }
  EXPECT_EQ(bravo.text, expected);
  // Each hit adds exactly two newlines, so three hits give six.
  EXPECT_EQ(std::count(bravo.text.begin(), bravo.text.end(), '\n'), 6);

  // A zero, negative, fractional or string limit is disregarded and the default of ten applies,
  // and a numeric tree counts as no tree, so every case returns all six hits.
  for (const Json& limit : {Json(0), Json(-1), Json(2.5), Json("2")})
    EXPECT_EQ(ok("search", {{"query", "orchard"}, {"tree", 7}, {"limit", limit}})
                  .structured->at("hits")
                  .size(),
              6u)
        << limit;
  const auto one = ok("search", {{"query", "orchard"}, {"limit", 1}});
  EXPECT_TRUE(one.text.starts_with("found one match for \"orchard\":\n"));
}

TEST_F(Search, NothingMatched) {
  adopt("Atlas", "atlas");
  roots.write("atlas/a.md", "words here");
  // A query of punctuation only and a query of an absent word both end in the empty reply, with an
  // empty hits array.
  for (const char* query : {"?!...", "absent"}) {
    const auto out = ok("search", {{"query", query}});
    EXPECT_EQ(out.text, std::string("nothing matched \"") + query + "\" yet.");
    EXPECT_EQ(out.structured->dump(), R"({"hits":[]})");
  }
}

TEST_F(Search, NamesAReleasedTreeByItsId) {
  adopt("Atlas", "atlas");
  roots.write("atlas/a.md", "lighthouse keeper");
  ASSERT_TRUE(ok("search", {{"query", "lighthouse"}}).structured);
  const std::string id = trees.front().id;
  // The store forgets the tree while the index keeps its rows, so store.get finds nothing and
  // run() names the hit by its tree id.
  trees.clear();
  save();

  const auto out = ok("search", {{"query", "lighthouse"}});
  const Json& hits = out.structured->at("hits");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["tree_name"], id);
  EXPECT_NE(out.text.find("\n  " + id + " \u00B7 a.md\n"), std::string::npos);
}

TEST_F(Search, ChecksQueryThenStoreThenIndexThenTree) {
  EXPECT_EQ(failure("search", {{"tree", "Atlas"}}), "this tool needs a query.");

  // A directory at the index path makes opening fail, and that is reported before the tree is
  // resolved; once it is removed, the unknown tree is what fails.
  state.mkdir("index.sqlite3");
  const auto unopened = failure("search", {{"query", "x"}, {"tree", "Atlas"}});
  EXPECT_TRUE(unopened.starts_with("tovik could not get ready to search just now: ")) << unopened;
  std::filesystem::remove(state / "index.sqlite3");
  EXPECT_EQ(failure("search", {{"query", "x"}, {"tree", "Atlas"}}),
            "no tree matches Atlas. see list_trees, or adopt it in tovik first.");

  break_store();
  // With the store unreadable, an empty query is still reported as missing, so the query is
  // checked before the store is read.
  EXPECT_EQ(failure("search", {{"query", ""}}), "this tool needs a query.");
  EXPECT_TRUE(failure("search", {{"query", "x"}}).starts_with("tovik could not read its trees: "));
}

TEST_F(Search, ReportsAnIndexingFailureOnlyForANamedTree) {
  adopt("Atlas", "atlas");
  roots.write("atlas/a.md", "orchard report");
  ASSERT_TRUE(tovik_core::index::Index::open());
  // Every row written to the index is refused from now on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((state / "index.sqlite3").c_str(), &db), SQLITE_OK);
  // A trigger aborting every insert into files_content makes reindexing fail. A named tree reports
  // that through ensure_indexed; the unnarrowed search ignores the reindex result and searches an
  // index with no rows.
  const int made = sqlite3_exec(db,
                                "CREATE TRIGGER refuse BEFORE INSERT ON files_content "
                                "BEGIN SELECT RAISE(ABORT, 'full'); END;",
                                nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(made, SQLITE_OK);

  const auto named = failure("search", {{"query", "orchard"}, {"tree", "Atlas"}});
  EXPECT_TRUE(named.starts_with("tovik could not get Atlas ready to search: index error: "))
      << named;
  EXPECT_EQ(ok("search", {{"query", "orchard"}}).text, "nothing matched \"orchard\" yet.");
}

TEST_F(Search, PassesOnOtherNames) {
  // Names match exactly, so "Search" yields no outcome and is left for other modules.
  EXPECT_FALSE(search::call("Search", Json::object()));
  ASSERT_EQ(search::definitions().size(), 1u);
  EXPECT_EQ(search::definitions()[0].input_schema["required"], Json::parse(R"(["query"])"));
}

}  // namespace
}  // namespace tovik_mcp::tools::search
