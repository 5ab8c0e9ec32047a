/*
 * Implements the catch_up tool. It resolves a tree from the store and builds a briefing from the
 * tree's contract, recent briefs and archived meetings. It returns the briefing text along with a
 * JSON mirror of it. With refresh set, it also writes the briefing into the tree's
 * briefs/catch-up.md and then saves the receipt that write returns, so the order is build, write,
 * record. A failure at any step comes back as that step's prefixed message through TOVIK_TRY.
 */
#include "mcp/tools/catchup.hpp"

#include "core/catchup.hpp"
#include "core/meetings.hpp"
#include "core/storage.hpp"

namespace tovik_mcp::tools::catchup {

namespace {

// Reported as brief_path after a refresh. The closing text added in run spells the same path out
// literally, so the two must change together.
constexpr std::string_view kBriefPath = "briefs/catch-up.md";

// An absent value becomes JSON null rather than a missing key, so every field is always present in
// the structured output.
Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Keys come out sorted when dumped, as the tests show (contract_excerpt first), not in the order
// written here; linked is passed through as the briefing holds it.
Json catch_up_json(const tovik_core::catchup::CatchUp& briefing) {
  Json briefs = Json::array();
  for (const auto& brief : briefing.recent_briefs)
    briefs.push_back(Json{
        {"path", brief.path}, {"date", optional_json(brief.date)}, {"heading", brief.heading}});
  Json meetings = Json::array();
  for (const auto& meeting : briefing.recent_meetings)
    meetings.push_back(Json{{"title", meeting.title},
                            {"date", optional_json(meeting.date)},
                            {"path", optional_json(meeting.rel_path)}});
  return Json{{"tree_name", briefing.tree_name},
              {"contract_excerpt", optional_json(briefing.contract_excerpt)},
              {"recent_briefs", std::move(briefs)},
              {"recent_meetings", std::move(meetings)},
              {"linked", briefing.linked}};
}

ToolResult run(const Json& arguments) {
  // The tree argument is read before the store is loaded, so a missing tree argument is reported
  // even when the store cannot be read.
  const auto query = TOVIK_TRY(required_str(arguments, "tree"));
  // Only a JSON true turns refresh on: the tests show that an absent flag, the string "true", the
  // number 1 and false all leave it off.
  const bool refresh = read_flag(arguments, "refresh");
  const auto store = TOVIK_TRY(load_store());
  // resolve_tree hands back a pointer into store, so store must outlive tree; both live until run
  // returns.
  const auto& tree = *TOVIK_TRY(resolve_tree(store, query));

  // The tree's own filed notes, not its configured source.
  const tovik_core::meetings::ArchiveMeetings archive(tree.root);
  // A core error is prefixed with the query as the caller gave it, not with the resolved tree's
  // name.
  const auto briefing = TOVIK_TRY(or_fail("tovik could not catch up on " + query + ": ",
                                          tovik_core::catchup::catch_up(tree, archive, 5, 5)));
  Json structured = catch_up_json(briefing);
  std::string text = briefing.text;
  // The read-only path: nothing is written and no receipt is made.
  if (!refresh) return ToolOutput::create(std::move(text), std::move(structured));

  // write_brief writes the file under the tree root and returns a receipt stamped with the current
  // time and the tree id; the tests show it keeps the previous contents for undo.
  const auto receipt = TOVIK_TRY(
      or_fail("tovik could not refresh the catch-up brief: ",
              tovik_core::catchup::write_brief(tree.root, briefing, now_rfc3339(), tree.id)));
  // By now the brief is already on disk, so if saving the receipt fails the new file stays written
  // and only this error is returned.
  TOVIK_TRY_VOID(
      or_fail("tovik could not record the refresh: ", tovik_core::storage::save_receipt(receipt)));

  // The tests strip exactly this closing to compare the rest with the saved file, which holds the
  // briefing alone.
  text +=
      "\n\nSaved this briefing into briefs/catch-up.md. The change can be undone if you want the "
      "old one back.\n";
  // These three keys appear only after a refresh.
  structured["refreshed"] = true;
  structured["brief_path"] = kBriefPath;
  structured["receipt_id"] = receipt.id;
  return ToolOutput::create(std::move(text), std::move(structured));
}

}  // namespace

std::vector<ToolDef> definitions() {
  return {
      {"catch_up",
       "Read a project's own words, its recent briefs, and its recent meetings, and return a short "
       "briefing of where it stands. Read-only by default. Set refresh to also save the briefing "
       "into briefs/catch-up.md. See also list_trees and read_brief.",
       input_schema(
           {{"tree",
             property("string", "Which project to catch up on, by name, id, or folder path.")},
            {"refresh",
             property("boolean",
                      "Also save the briefing into briefs/catch-up.md. Off by default.")}},
           {"tree"})},
  };
}

// Only the exact name catch_up runs; any other name, including catchup, gets no outcome.
CallOutcome call(std::string_view name, const Json& arguments) {
  if (name == "catch_up") return run(arguments);
  return std::nullopt;
}

}  // namespace tovik_mcp::tools::catchup
