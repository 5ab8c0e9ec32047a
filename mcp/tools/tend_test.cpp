#include "mcp/tools/tend.hpp"

#include <gtest/gtest.h>

#include "core/storage.hpp"
#include "core/test_support.hpp"
#include "llm/planning.hpp"

namespace tovik_mcp::tools::tend {
namespace {

namespace fs = std::filesystem;
using tovik_core::engine::Confidence;
using tovik_core::engine::Plan;
using tovik_core::engine::PlannedAction;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

TEST(SummaryText, JoinsTheNonZeroCounts) {
  struct Case {
    std::size_t moved, folders, docs;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, "nothing changed"},
      {1, 0, 0, "moved one file"},
      {0, 0, 2, "brought 2 docs current"},
      {2, 1, 0, "moved 2 files and made one folder"},
      {1, 0, 1, "moved one file and brought one doc current"},
      {3, 2, 1, "moved 3 files, made 2 folders, and brought one doc current"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_text(c.moved, c.folders, c.docs), c.text);
}

TEST(ParseMode, TrimsThenComparesExactly) {
  EXPECT_EQ(parse_mode(" auto-tidy\u00a0"), tovik_core::Mode::AutoTidy);
  EXPECT_EQ(parse_mode("ask-first"), tovik_core::Mode::AskFirst);
  EXPECT_EQ(parse_mode("free-rein"), tovik_core::Mode::FreeRein);
  EXPECT_EQ(parse_mode(" Free-Rein ").error(),
            "mode should be ask-first, auto-tidy, or free-rein, not Free-Rein.");
}

TEST(Definitions, AreTheFourToolsWithTheirExactTexts) {
  const std::string expected[] = {
      R"({"description":"look at a tree and describe where things would go, without moving )"
      R"(anything. a read-only preview: the proposed moves and renames, why, and which of the )"
      R"(tree's own docs would be brought current. run apply_moves to gather them, or tend to do )"
      R"(both at once.","inputSchema":{"additionalProperties":false,"properties":{"tree":)"
      R"({"description":"which tree to look at, by id, name, or folder path.","type":"string"}},)"
      R"("required":["tree"],"type":"object"},"name":"propose_reorg"})",
      R"({"description":"gather a tree's files into place, applying the plan you just saw from )"
      R"(propose_reorg, and bring the tree's docs current. every change is reversible. mode )"
      R"(decides how much is applied; the default applies the whole plan.","inputSchema":)"
      R"({"additionalProperties":false,"properties":{"mode":{"description":"how much to apply: )"
      R"(ask-first (nothing), auto-tidy (only the sure moves), or free-rein (the whole plan). )"
      R"(defaults to free-rein.","enum":["ask-first","auto-tidy","free-rein"],"type":"string"},)"
      R"("tree":{"description":"which tree to tidy, by id, name, or folder path.","type":)"
      R"("string"}},"required":["tree"],"type":"object"},"name":"apply_moves"})",
      R"({"description":"tend a tree: see what would move and which docs would refresh, and )"
      R"(optionally gather them in one pass. defaults to a preview; set apply to true to carry )"
      R"(it out, reversibly. for a preview only, propose_reorg does the same look.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"apply":{"description":)"
      R"("false (the default) previews; true carries the pass out.","type":"boolean"},"mode":)"
      R"({"description":"how much to apply when apply is true. defaults to the tree's own )"
      R"(setting.","enum":["ask-first","auto-tidy","free-rein"],"type":"string"},"tree":)"
      R"({"description":"which tree to tend, by id, name, or folder path.","type":"string"}},)"
      R"("required":["tree"],"type":"object"},"name":"tend"})",
      R"({"description":"a one-off tidy of any folder, whether or not it is a tree in tovik. )"
      R"(previews by default; set apply to true to gather the files, reversibly. tovik never )"
      R"(deletes and never overwrites.","inputSchema":{"additionalProperties":false,)"
      R"("properties":{"apply":{"description":"false (the default) previews; true carries the )"
      R"(tidy out.","type":"boolean"},"folder":{"description":"the folder to tidy, by path.",)"
      R"("type":"string"},"mode":{"description":"how much to apply when apply is true: )"
      R"(ask-first, auto-tidy, or free-rein. defaults to auto-tidy.","enum":["ask-first",)"
      R"("auto-tidy","free-rein"],"type":"string"}},"required":["folder"],"type":"object"},)"
      R"("name":"organize"})",
  };
  const auto defs = definitions();
  ASSERT_EQ(defs.size(), std::size(expected));
  for (std::size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(defs[i].to_json().dump(), expected[i]);
}

TEST(Preview, EveryKindOfActionHasItsLineAndItsJson) {
  const Plan plan{
      "/r",
      {{PlannedAction::CreateDir{"notes", "3 notes"}},
       {PlannedAction::Move{"a.md", "notes/a.md", "a note", Confidence::High}},
       {PlannedAction::Rename{"B.txt", "b.txt", "lower case", Confidence::Low}},
       {PlannedAction::Merge{{"x/1.md", "y/1.md"}, "z", "same stem", Confidence::Medium}},
       {PlannedAction::UpdateDoc{"AGENTS.md", "stale", Confidence::High}}},
      "gathering things"};
  EXPECT_EQ(plan_lines(plan, {"AGENTS.md", "CLAUDE.md"}),
            "gathering things\n"
            "\n- make the folder notes (3 notes)"
            "\n- move a.md into notes/a.md (a note)"
            "\n- rename B.txt to b.txt (lower case)"
            "\n- gather 2 into z (same stem)"
            "\n- bring AGENTS.md current (stale)"
            "\n\nthese docs would be brought current:\n- AGENTS.md\n- CLAUDE.md");
  Json actions = Json::array();
  for (const auto& action : plan.actions) actions.push_back(action_json(action));
  EXPECT_EQ(
      actions.dump(),
      R"([{"op":"create-dir","reason":"3 notes","to":"notes"},)"
      R"({"confidence":"high","from":"a.md","op":"move","reason":"a note","to":"notes/a.md"},)"
      R"({"confidence":"low","from":"B.txt","op":"rename","reason":"lower case","to":"b.txt"},)"
      R"({"confidence":"medium","from":["x/1.md","y/1.md"],"op":"merge","reason":"same stem","to":"z"},)"
      R"({"confidence":"high","op":"update-doc","reason":"stale","to":"AGENTS.md"}])");

  const Plan empty{"/r", {}, "leaving this one as it is."};
  EXPECT_EQ(plan_lines(empty, {}), "nothing to move. it looks tidy already.");
  EXPECT_EQ(plan_lines(empty, {"CLAUDE.md"}),
            "nothing to move. it looks tidy already.\n\nthese docs would be brought current:\n- "
            "CLAUDE.md");
}

// A tree with three loose PDFs (a sure gathering into a new folder) and a
// folder holding one file (a lift of medium confidence).
class TendTools : public ::testing::Test {
 protected:
  TendTools() {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) project.write(name, "%PDF");
    project.write("solo/only.txt", "just me");
    auto tree = tovik_core::Tree::create("demo", project.path());
    tree.id = "t-1";
    tovik_core::Store store;
    store.trees.push_back(tree);
    EXPECT_TRUE(store.save());
  }

  ToolResult run(std::string_view name, Json arguments) { return *call(name, arguments); }

  // What the planner makes of the folder now, as the tools must show it.
  Plan plan_now(const fs::path& root) {
    auto plan = tovik_core::plan_folder_auto(root, {}, {}, std::nullopt);
    EXPECT_TRUE(plan);
    return *plan;
  }

  std::vector<std::string> receipts() {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state / "receipts", ec))
      ids.push_back(entry.path().stem().string());
    return ids;
  }

  TempDir state, project;
  ScopedEnv state_env{"TOVIK_STATE_DIR", state.path().string()};
  ScopedEnv token_env{"TOVIK_SESSION_TOKEN", std::nullopt};
};

TEST_F(TendTools, ProposeReorgPreviewsWithoutChangingAnything) {
  const Plan plan = plan_now(project.path());
  ASSERT_EQ(plan.actions.size(), 5u);
  const auto result = run("propose_reorg", {{"tree", "demo"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, plan_lines(plan, {"AGENTS.md", "CLAUDE.md"}));
  Json actions = Json::array();
  for (const auto& action : plan.actions) actions.push_back(action_json(action));
  EXPECT_EQ(*result->structured, (Json{{"actions", actions},
                                       {"doc_writes", {"AGENTS.md", "CLAUDE.md"}},
                                       {"is_empty", false},
                                       {"summary", plan.summary}}));
  EXPECT_TRUE(project.exists("a.pdf"));
  EXPECT_FALSE(project.exists("AGENTS.md"));
  EXPECT_TRUE(receipts().empty());
}

TEST_F(TendTools, ApplyMovesCarriesOutTheWholePlanByDefault) {
  const auto result = run("apply_moves", {{"tree", "t-1"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(
      result->text,
      "moved 4 files, made one folder, and brought 2 docs current. you can undo this whenever "
      "you like.");
  const Json& s = *result->structured;
  EXPECT_EQ(s["moved"], 4);
  EXPECT_EQ(s["folders_made"], 1);
  EXPECT_EQ(s["docs_refreshed"], 2);
  EXPECT_EQ(s["applied"], true);
  EXPECT_EQ(s["reversible"], true);
  EXPECT_TRUE(project.exists("references/a.pdf"));
  EXPECT_TRUE(project.exists("only.txt"));
  const auto saved = tovik_core::storage::load_receipt(s["receipt_id"].get<std::string>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tree_id, "t-1");
  EXPECT_EQ(saved->summary, s["summary"]);

  // Tidy now: a pass still runs and is recorded.
  const auto again = run("apply_moves", {{"tree", "demo"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->text,
            "nothing needed moving, and the tree's docs are current. it was already tidy.");
  EXPECT_EQ(receipts().size(), 2u);
}

TEST_F(TendTools, ApplyMovesByMode) {
  const auto sure = run("apply_moves", {{"tree", "demo"}, {"mode", " auto-tidy "}});
  ASSERT_TRUE(sure) << sure.error();
  EXPECT_EQ(
      sure->text,
      "moved 3 files, made one folder, and brought 2 docs current. you can undo this whenever "
      "you like.");
  EXPECT_TRUE(project.exists("solo/only.txt"));

  const auto held = run("apply_moves", {{"tree", "demo"}, {"mode", "ask-first"}});
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->text, "nothing changed. you can undo this whenever you like.");
  EXPECT_TRUE(project.exists("solo/only.txt"));
  EXPECT_EQ(receipts().size(), 2u);
}

TEST_F(TendTools, ApplyMovesReadsTheModeBeforeTheStore) {
  state.write("trees.json", "{");
  EXPECT_EQ(run("apply_moves", {{"tree", "demo"}, {"mode", "Free-Rein"}}).error(),
            "mode should be ask-first, auto-tidy, or free-rein, not Free-Rein.");
  EXPECT_EQ(run("apply_moves", {{"mode", "Free-Rein"}}).error(), "this tool needs a tree.");
  EXPECT_TRUE(run("apply_moves", {{"tree", "demo"}})
                  .error()
                  .starts_with("tovik could not read its trees: "));
}

TEST_F(TendTools, TendPreviewsUnlessApplyIsTrue) {
  for (const Json& apply : {Json("true"), Json(1), Json(false)}) {
    const auto result = run("tend", {{"tree", "demo"}, {"apply", apply}, {"mode", "nonsense"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result->structured)["applied"], false);
    EXPECT_EQ((*result->structured)["doc_writes"], (Json{"AGENTS.md", "CLAUDE.md"}));
    EXPECT_EQ(result->text, plan_lines(plan_now(project.path()), {"AGENTS.md", "CLAUDE.md"}));
  }
  EXPECT_TRUE(project.exists("a.pdf"));
  EXPECT_EQ(run("tend", {{"tree", "demo"}, {"apply", true}, {"mode", "nonsense"}}).error(),
            "mode should be ask-first, auto-tidy, or free-rein, not nonsense.");
}

TEST_F(TendTools, TendAppliesByTheTreesModeAndSavesNoReceiptWhenNothingChanged) {
  const auto first = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      first->text,
      "moved 3 files, made one folder, and brought 2 docs current. you can undo this whenever "
      "you like.");
  EXPECT_EQ(receipts(),
            std::vector<std::string>{(*first->structured)["receipt_id"].get<std::string>()});

  const auto second = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->text, "already tidy, and the context is current.");
  EXPECT_EQ(*second->structured, (Json{{"applied", true},
                                       {"docs_refreshed", 0},
                                       {"folders_made", 0},
                                       {"moved", 0},
                                       {"receipt_id", nullptr},
                                       {"reversible", false},
                                       {"summary", plan_now(project.path()).summary}}));
  EXPECT_EQ(receipts().size(), 1u);

  const auto all = run("tend", {{"tree", "demo"}, {"apply", true}, {"mode", "free-rein"}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->text.starts_with("moved one file")) << all->text;
}

// A move its receipt could not record could not be undone: a receipts
// folder that cannot be written stops every pass before its first move.
TEST_F(TendTools, AReceiptsFolderThatCannotBeWrittenStopsThePassBeforeAnyMove) {
  state.write("receipts", "not a folder");
  const std::string refused =
      ": io error at " + (state / "receipts").string() + ": File exists (os error 17)";
  const struct {
    const char* tool;
    Json arguments;
    std::string error;
  } cases[] = {
      {"apply_moves", {{"tree", "demo"}}, "tovik could not gather the files" + refused},
      {"tend", {{"tree", "demo"}, {"apply", true}}, "tovik could not tend the tree" + refused},
      {"organize",
       {{"folder", project.path().string()}, {"apply", true}, {"mode", "free-rein"}},
       "tovik could not gather the files" + refused},
  };
  for (const auto& c : cases) {
    const auto result = run(c.tool, c.arguments);
    ASSERT_FALSE(result) << c.tool;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(project.exists("a.pdf")) << c.tool;
    EXPECT_FALSE(project.exists("AGENTS.md")) << c.tool;
  }
}

TEST_F(TendTools, OrganizeTidiesAnyFolderWithoutLocksOrATree) {
  auto store = tovik_core::Store::load();
  store->trees[0].locks.relative = {""};
  ASSERT_TRUE(store->save());

  const auto preview = run("organize", {{"folder", project.path().string() + "/solo/.."}});
  ASSERT_TRUE(preview) << preview.error();
  const Plan plan = plan_now(project.path());
  EXPECT_EQ(preview->text, plan_lines(plan, {}));
  EXPECT_FALSE(preview->structured->contains("doc_writes"));
  EXPECT_EQ((*preview->structured)["applied"], false);
  EXPECT_EQ((*preview->structured)["is_empty"], false);

  const auto applied = run("organize", {{"folder", project.path().string()}, {"apply", true}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->text,
            "moved 3 files and made one folder. you can undo this whenever you like.");
  EXPECT_FALSE(project.exists("AGENTS.md"));
  const auto saved =
      tovik_core::storage::load_receipt((*applied->structured)["receipt_id"].get<std::string>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tree_id, std::nullopt);

  struct Case {
    Json mode;
    const char* text;
  };
  const Case cases[] = {
      {nullptr,
       "nothing here was sure enough to gather on its own. free-rein gathers everything the "
       "preview showed."},
      {"ask-first",
       "ask-first holds everything for you to look over. run again with free-rein to gather what "
       "the preview "
       "showed."},
  };
  for (const auto& c : cases) {
    Json args{{"folder", project.path().string()}, {"apply", true}};
    if (!c.mode.is_null()) args["mode"] = c.mode;
    const auto result = run("organize", args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, c.text);
    EXPECT_FALSE(result->structured);
  }
  ASSERT_TRUE(run("organize",
                  {{"folder", project.path().string()}, {"apply", true}, {"mode", "free-rein"}}));
  const auto tidy = run(
      "organize", {{"folder", project.path().string()}, {"apply", true}, {"mode", "free-rein"}});
  ASSERT_TRUE(tidy);
  EXPECT_EQ(tidy->text, "nothing to apply. the folder is already tidy.");
  EXPECT_EQ(receipts().size(), 2u);
}

TEST_F(TendTools, OrganizeNamesAFolderItCannotFind) {
  const std::string missing = (project / "nowhere").string();
  EXPECT_EQ(
      run("organize", {{"folder", " " + missing + " "}}).error(),
      "tovik could not find the folder " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(run("organize", {{"tree", "demo"}}).error(), "this tool needs a folder.");
  // A NUL would cut the path short and tidy its parent instead.
  const std::string cut = project.path().string() + std::string("\0/solo", 6);
  EXPECT_EQ(
      run("organize", {{"folder", cut}, {"apply", true}}).error(),
      "tovik could not find the folder " + cut + ": file name contained an unexpected NUL byte");
  EXPECT_TRUE(project.exists("a.pdf"));
}

TEST_F(TendTools, TreeToolsUseTheRegistryLookup) {
  for (const char* tool : {"propose_reorg", "apply_moves", "tend"}) {
    EXPECT_EQ(run(tool, Json::object()).error(), "this tool needs a tree.");
    EXPECT_EQ(run(tool, {{"tree", "elsewhere"}}).error(),
              "no tree matches elsewhere. see list_trees, or adopt it in tovik first.");
  }
}

}  // namespace
}  // namespace tovik_mcp::tools::tend
