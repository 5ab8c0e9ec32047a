/*
 * Tests the catch_up tool through the ToolTest fixture, whose helpers adopt a tree under the roots
 * folder, call a tool expecting output (ok) or an error message (failure), and inspect the roots
 * and state folders. The cases cover a read-only briefing, briefs and meetings surfacing as
 * structured data, and a refresh with its receipt and undo data. They also cover how far a refresh
 * gets before each kind of failure, and the order in which the tree argument, tree lookup and
 * store are checked.
 */
#include "mcp/tools/catchup.hpp"

#include "core/digest.hpp"
#include "core/storage.hpp"
#include "mcp/tools/tool_test_support.hpp"

namespace tovik_mcp::tools::catchup {
namespace {

namespace fs = std::filesystem;
using tovik_core::AppliedAction;

// Must match, character for character, the text run appends after a refresh; the tests cut it off
// to recover the briefing that was saved.
const std::string kClosing =
    "\n\nSaved this briefing into briefs/catch-up.md. The change can be undone if you want the old "
    "one back.\n";

class CatchUpTool : public testing::ToolTest {};

// With no documents on disk both lists read none yet and the excerpt is null.
TEST_F(CatchUpTool, ReadsWithoutWriting) {
  adopt("Atlas", "atlas");
  // Each of these leaves refresh off: absent, the string "true", the number 1, and false.
  for (const Json& refresh : {Json(), Json("true"), Json(1), Json(false)}) {
    Json args = {{"tree", "Atlas"}};
    if (!refresh.is_null()) args["refresh"] = refresh;
    const auto out = ok("catch_up", args);
    EXPECT_EQ(out.text,
              "Where Atlas stands\n\nRecent briefs:\n- none yet\n\nRecent meetings:\n- none yet\n");
    EXPECT_EQ(out.structured->dump(),
              R"({"contract_excerpt":null,"linked":[],"recent_briefs":[],"recent_meetings":[],)"
              R"("tree_name":"Atlas"})");
  }
  // Neither a briefs folder in the tree nor a receipts folder in state was created.
  EXPECT_FALSE(roots.exists("atlas/briefs"));
  EXPECT_FALSE(state.exists("receipts"));
}

TEST_F(CatchUpTool, ListsBriefsAndMeetingsAsData) {
  adopt("Atlas", "atlas");
  // The excerpt comes back as this file's text with its trailing newline dropped.
  roots.write("atlas/AGENTS.md", "# Atlas\nA map of things.\n");
  // Dates come from the leading yyyy-mm-dd of each file name; the brief's heading comes from its
  // first line without the hash, but the meeting's title is the rest of its file name, kickoff,
  // not its heading.
  roots.write("atlas/briefs/2024-05-01 status.md", "# Status in May");
  roots.write("atlas/archive/2024-04-01 kickoff.md", "# Kickoff");
  const auto out = ok("catch_up", {{"tree", "Atlas"}});
  EXPECT_EQ(out.structured->at("contract_excerpt"), "# Atlas\nA map of things.");
  EXPECT_EQ(
      out.structured->at("recent_briefs").dump(),
      R"([{"date":"2024-05-01","heading":"Status in May","path":"briefs/2024-05-01 status.md"}])");
  EXPECT_EQ(out.structured->at("recent_meetings").dump(),
            R"([{"date":"2024-04-01","path":"archive/2024-04-01 kickoff.md","title":"kickoff"}])");
  EXPECT_NE(out.text.find("The project, in its own words:"), std::string::npos);
}

TEST_F(CatchUpTool, RefreshSavesTheBriefWithAReceipt) {
  const auto& atlas = adopt("Atlas", "atlas");
  // Passing the root folder path as the tree shows a tree can be found by its path.
  const auto first = ok("catch_up", {{"tree", atlas.root.string()}, {"refresh", true}});
  ASSERT_TRUE(first.text.ends_with(kClosing));
  const std::string briefing = first.text.substr(0, first.text.size() - kClosing.size());
  // The file on disk is exactly the briefing text, without the closing.
  EXPECT_EQ(roots.read("atlas/briefs/catch-up.md"), briefing);
  EXPECT_EQ(first.structured->at("refreshed"), true);
  EXPECT_EQ(first.structured->at("brief_path"), "briefs/catch-up.md");

  auto receipt =
      tovik_core::storage::load_receipt(first.structured->at("receipt_id").get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->tree_id, atlas.id);
  EXPECT_EQ(receipt->summary, "refreshing the catch-up brief");
  // The first refresh creates briefs, then writes the doc with no prior content (nullopt) and the
  // sha256 of what it wrote.
  EXPECT_EQ(receipt->actions, (std::vector<AppliedAction>{
                                  {AppliedAction::CreatedDir{"briefs"}},
                                  {AppliedAction::WroteDoc{"briefs/catch-up.md", std::nullopt,
                                                           tovik_core::digest::sha256_hex(briefing)}}}));

  // The second refresh keeps the first one's text for undo.
  const auto second = ok("catch_up", {{"tree", "Atlas"}, {"refresh", true}});
  // The second receipt has no CreatedDir action because briefs already exists, and it records the
  // first briefing as the prior text so undo can restore it.
  auto again =
      tovik_core::storage::load_receipt(second.structured->at("receipt_id").get<std::string>());
  ASSERT_TRUE(again);
  const std::string rewritten = second.text.substr(0, second.text.size() - kClosing.size());
  EXPECT_EQ(again->actions,
            (std::vector<AppliedAction>{{AppliedAction::WroteDoc{
                "briefs/catch-up.md", briefing, tovik_core::digest::sha256_hex(rewritten)}}}));
}

// Each failure leaves what came before it: an existing brief the refresh cannot take stops before
// any write, while a blocked receipts folder fails only after the brief is written.
TEST_F(CatchUpTool, RefreshFailuresSayWhatStays) {
  adopt("Atlas", "atlas");
  const Json args = {{"tree", "Atlas"}, {"refresh", true}};

  // A brief that could not be given back by undo is never overwritten.
  roots.write("atlas/briefs/catch-up.md", "caf\xE9");
  // write_brief fails with an io error on the existing brief's content, leaves the file byte for
  // byte as it was, and no receipt is recorded.
  const auto unreadable = failure("catch_up", args);
  EXPECT_TRUE(unreadable.starts_with("tovik could not refresh the catch-up brief: io error at "))
      << unreadable;
  EXPECT_EQ(roots.read("atlas/briefs/catch-up.md"), "caf\xE9");
  EXPECT_FALSE(state.exists("receipts"));

  fs::remove(roots / "atlas/briefs/catch-up.md");
  // A plain file where the receipts folder belongs makes save_receipt fail.
  state.write("receipts", "a file where the receipts folder belongs");
  const auto unrecorded = failure("catch_up", args);
  EXPECT_TRUE(unrecorded.starts_with("tovik could not record the refresh: ")) << unrecorded;
  // The brief was written before the receipt save failed, so the new briefing stays on disk.
  EXPECT_TRUE(roots.read("atlas/briefs/catch-up.md").starts_with("Where Atlas stands\n"));
}

// With no tree adopted the lookup fails by name; once the store is broken, a missing tree argument
// is still reported before the store error.
TEST_F(CatchUpTool, ChecksTheTreeBeforeTheStore) {
  EXPECT_EQ(failure("catch_up", {{"tree", "Atlas"}}),
            "no tree matches Atlas. see list_trees, or adopt it in tovik first.");
  break_store();
  EXPECT_EQ(failure("catch_up", {{"refresh", true}}), "this tool needs a tree.");
  EXPECT_TRUE(
      failure("catch_up", {{"tree", "Atlas"}}).starts_with("tovik could not read its trees: "));
  // call matches names exactly, so catchup gets no outcome.
  EXPECT_FALSE(catchup::call("catchup", Json::object()));
}

}  // namespace
}  // namespace tovik_mcp::tools::catchup
