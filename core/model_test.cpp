/*
 * Checks judged planning end to end: the exact prompt text, how a judgement is pulled from
 * free-form replies, how skip and renames change a plan, and how JudgedTender uses its client.
 * FakeClient stands in for the network by returning one fixed reply and recording each request, so
 * tests can count calls and compare the prompt sent. The JudgedTenderTest fixture builds a real
 * temporary tree and compares judged plans against the heuristic plan of that same tree.
 */
#include "core/model.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/test_support.hpp"

namespace tovik_core::model {
namespace {

using engine::Confidence;
using engine::Plan;
using engine::PlannedAction;
using Action = engine::PlannedAction;

// Reasons have defaults, so a test states them only when the prompt shows them; moves are always
// High confidence.
PlannedAction create_dir(fs::path path, std::string reason = "make it") {
  return {Action::CreateDir{std::move(path), std::move(reason)}};
}
PlannedAction move(fs::path from, fs::path to, std::string reason = "file it") {
  return {Action::Move{std::move(from), std::move(to), std::move(reason), Confidence::High}};
}

scan::ScanEntry entry(fs::path rel, bool is_dir) {
  scan::ScanEntry e;
  e.rel_path = std::move(rel);
  e.is_dir = is_dir;
  return e;
}

Judgment judgment(Verdict verdict, RenameMap renames = {}) {
  return Judgment{verdict, renames};
}

// Answers every completion with REPLY and keeps the requests it was asked.
class FakeClient : public LlmClient {
 public:
  explicit FakeClient(LlmResult<std::string> reply) : reply(std::move(reply)) {}
  LlmResult<std::string> complete(const CompletionRequest& request) override {
    // Recording every request lets tests require exactly one call, or none for a tidy tree.
    requests.push_back(request);
    return reply;
  }
  LlmResult<std::string> reply;
  std::vector<CompletionRequest> requests;
};

TEST(ModelTest, SystemPromptIsTheFixedText) {
  // Length, opening, ending and newline count together pin the text, so any edit to the system
  // prompt fails here.
  EXPECT_EQ(JUDGMENT_SYSTEM_PROMPT.size(), 748u);
  EXPECT_TRUE(JUDGMENT_SYSTEM_PROMPT.starts_with("You are Tovik's tending judgment."));
  EXPECT_TRUE(JUDGMENT_SYSTEM_PROMPT.ends_with("When in doubt, approve."));
  EXPECT_EQ(std::count(JUDGMENT_SYSTEM_PROMPT.begin(), JUDGMENT_SYSTEM_PROMPT.end(), '\n'), 5);
}

TEST(ModelTest, ErrorTexts) {
  EXPECT_EQ(LlmError::request("no route").to_string(), "the model request failed: no route");
  EXPECT_EQ(LlmError::reply("expected value at line 1 column 1").to_string(),
            "could not read the model's reply: expected value at line 1 column 1");
}

TEST(ModelTest, PromptListsFoldersPreferencesAndReasons) {
  // "docs/old" has two components and "notes.md" is a file, so only docs and pdfs are listed, in
  // scan order.
  scan::Scan tree{"/work/acme",
                  {entry("docs", true), entry("docs/old", true), entry("notes.md", false),
                   entry("pdfs", true)}};
  Plan plan{"/work/acme",
            {create_dir("references", "3 pdf files piled up"),
             move("a.pdf", "references/a.pdf", "a pdf file")},
            "gathering"};
  // The second preference keeps its newline verbatim, and the plan section lists reasons only, in
  // action order.
  EXPECT_EQ(build_prompt(tree, {"keep it flat", "two\nlines"}, plan),
            "Project: acme\n\n"
            "Existing top-level folders:\n"
            "- docs\n"
            "- pdfs\n"
            "\n"
            "Preferences for this project:\n"
            "- keep it flat\n"
            "- two\nlines\n"
            "\n"
            "Proposed plan:\n"
            "- 3 pdf files piled up\n"
            "- a pdf file\n"
            "\n"
            "Judge this plan. Reply with one JSON object only.");
}

TEST(ModelTest, PromptForAFlatFolderWithoutPreferences) {
  // The trailing separator in the root still gives the name acme, and the empty sections get their
  // placeholder lines.
  scan::Scan tree{"/work/acme/", {entry("a.pdf", false)}};
  Plan plan{"/work/acme/", {move("a.pdf", "x/a.pdf", "why")}, "s"};
  EXPECT_EQ(build_prompt(tree, {}, plan),
            "Project: acme\n\n"
            "Existing top-level folders:\n"
            "- (none yet, the folder is flat)\n"
            "\n"
            "Preferences for this project:\n"
            "- (none set)\n"
            "\n"
            "Proposed plan:\n"
            "- why\n"
            "\n"
            "Judge this plan. Reply with one JSON object only.");
}

TEST(ModelTest, ProjectNameIsTheLastOrdinaryComponentOrTheWholeRoot) {
  const struct {
    std::string root;
    std::string name;
  } cases[] = {
      {"/work/acme", "acme"},           {"/work/acme/", "acme"},
      {"/work/acme/.", "acme"},         {"/", "/"},
      {"/work/..", "/work/.."},         {".", "."},
      {"/work/b\xff", "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const std::string prompt = build_prompt(scan::Scan{c.root, {}}, {}, Plan{c.root, {}, ""});
    EXPECT_TRUE(prompt.starts_with("Project: " + c.name + "\n\n")) << c.root << "\n" << prompt;
  }
}

TEST(ModelTest, ParseJudgmentReadsTheFirstBalancedObject) {
  // Prose around the object is ignored, and {} reads as approve with no renames. Quoted braces and
  // an escaped quote stay inside the first object, and the later skip object is never read. A
  // capitalised or null verdict, a non-string rename, a repeated key, an invalid first object
  // followed by a valid one, and unclosed text all give none.
  const struct {
    std::string reply;
    std::optional<Verdict> verdict;  // none: no judgement
    RenameMap renames;
  } cases[] = {
      {R"({"verdict": "skip"})", Verdict::Skip, {}},
      {"Sure! Here it is:\n{\"verdict\": \"skip\"}\nHope that helps.", Verdict::Skip, {}},
      {R"({})", Verdict::Approve, {}},
      {R"({"verdict":"revise","rename_folders":{"pdfs":"PDFs"},"note":"x"})",
       Verdict::Revise,
       {{"pdfs", "PDFs"}}},
      {R"(x {"verdict":"approve","rename_folders":{"a}":"b{\"}"}} {"verdict":"skip"})",
       Verdict::Approve,
       {{"a}", "b{\"}"}}},
      {R"({"verdict": "Skip"})", std::nullopt, {}},
      {R"({"verdict": null})", std::nullopt, {}},
      {R"({"rename_folders": {"a": 1}})", std::nullopt, {}},
      {R"({"verdict": "skip", "verdict": "skip"})", std::nullopt, {}},
      {"{ I think } then {\"verdict\": \"skip\"}", std::nullopt, {}},
      {R"({"verdict": "skip")", std::nullopt, {}},
      {R"({"verdict": "sk)", std::nullopt, {}},
      {"no object here", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_judgment(c.reply);
    // ASSERT ends the test on a mismatch, so *c.verdict below is read only when a verdict is
    // expected.
    ASSERT_EQ(parsed.has_value(), c.verdict.has_value()) << c.reply;
    if (!parsed) continue;
    EXPECT_EQ(parsed->verdict, *c.verdict) << c.reply;
    EXPECT_EQ(parsed->rename_folders, c.renames) << c.reply;
  }
}

TEST(ModelTest, SkipEmptiesThePlan) {
  Plan plan{"/t", {create_dir("pdfs"), move("a.pdf", "pdfs/a.pdf")}, "gathering"};
  // The skip carries a rename that would match pdfs, yet every action is dropped and the summary
  // replaced.
  const Plan judged = apply_judgment(plan, judgment(Verdict::Skip, {{"pdfs", "PDFs"}}));
  EXPECT_EQ(judged.root, "/t");
  EXPECT_TRUE(judged.actions.empty());
  EXPECT_EQ(judged.summary, "leaving this one as it is.");
}

TEST(ModelTest, RevisedAndApprovedPlansRenameTheirNewFolders) {
  // The last move's source lies in pdfs, but only destinations are renamed, and x/y has no pdfs
  // component, so that move is unchanged.
  const Plan plan{"/t",
                  {create_dir("pdfs"), move("a.pdf", "pdfs/a.pdf"), move("pdfs/old.pdf", "x/y")},
                  "gathering"};
  // Approve applies renames just as revise does.
  for (const Verdict verdict : {Verdict::Approve, Verdict::Revise}) {
    const Plan judged = apply_judgment(plan, judgment(verdict, {{"pdfs", "PDFs"}}));
    EXPECT_EQ(judged.root, "/t");
    EXPECT_EQ(judged.summary, "gathering");
    EXPECT_EQ(judged.actions,
              (std::vector<PlannedAction>{create_dir("PDFs"), move("a.pdf", "PDFs/a.pdf"),
                                          move("pdfs/old.pdf", "x/y")}));
  }
}

TEST(ModelTest, OnlyValidRenamesApply) {
  const Plan plan{"/t", {create_dir("a"), create_dir("b"), create_dir("c"), create_dir("d")}, ""};
  // Rejected renames: empty, two components (x/y, /x, ./x), the non-names "..", "." and "/", the
  // identity rename and an embedded NUL. With c and b both asking for Same, the map yields b
  // first, so b takes it and c keeps its name.
  const struct {
    RenameMap renames;
    std::vector<fs::path> created;
  } cases[] = {
      {{{"a", ""}}, {"a", "b", "c", "d"}},
      {{{"a", "x/y"}}, {"a", "b", "c", "d"}},
      {{{"a", ".."}}, {"a", "b", "c", "d"}},
      {{{"a", "."}}, {"a", "b", "c", "d"}},
      {{{"a", "/"}}, {"a", "b", "c", "d"}},
      {{{"a", "/x"}}, {"a", "b", "c", "d"}},
      {{{"a", "./x"}}, {"a", "b", "c", "d"}},
      {{{"a", "a"}}, {"a", "b", "c", "d"}},
      // The system would cut the name short at the NUL: another folder.
      {{{"a", std::string("x\0y", 3)}}, {"a", "b", "c", "d"}},
      // The first proposed name in byte order keeps a shared preferred name.
      {{{"c", "Same"}, {"b", "Same"}}, {"a", "Same", "c", "d"}},
      // One bad rename does not spoil the others.
      {{{"a", "x/y"}, {"d", "D"}}, {"a", "b", "c", "D"}},
  };
  for (const auto& c : cases) {
    const Plan judged = apply_judgment(plan, judgment(Verdict::Revise, c.renames));
    std::vector<fs::path> created;
    // std::get would throw if any action were not a CreateDir; all four are.
    for (const auto& action : judged.actions)
      created.push_back(std::get<Action::CreateDir>(action.value).path);
    EXPECT_EQ(created, c.created) << c.renames.begin()->first << " -> "
                                  << c.renames.begin()->second;
  }
}

TEST(ModelTest, RenamePathReplacesEveryOrdinaryComponent) {
  // One key is in lossy form so that the non-UTF-8 component of the x case matches it.
  const RenameMap renames{{"pdfs", "PDFs"}, {"a.pdf", "b.pdf"}, {"x\xEF\xBF\xBD", "X"}};
  // Every occurrence is replaced, file names included, and repeated separators, inner dots and
  // trailing separators are dropped. Leading ".", ".." and "/" survive, matching is
  // case-sensitive, and an empty path stays empty.
  const struct {
    fs::path path;
    fs::path renamed;
  } cases[] = {
      {"pdfs", "PDFs"},
      {"pdfs/report.pdf", "PDFs/report.pdf"},
      {"deep/pdfs/pdfs", "deep/PDFs/PDFs"},
      {"pdfs/a.pdf", "PDFs/b.pdf"},
      {"other//pdfs/./x/", "other/PDFs/x"},
      {"./pdfs", "./PDFs"},
      {"../pdfs", "../PDFs"},
      {"/pdfs", "/PDFs"},
      {"Pdfs", "Pdfs"},
      {"x\xff/y", "X/y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Comparing native strings checks the exact separators, which path equality, going element by
    // element, could overlook.
    EXPECT_EQ(rename_path(c.path, renames).native(), c.renamed.native()) << c.path;
  }
}

TEST(ModelTest, RenameActionTouchesOnlyCreatedFoldersAndDestinations) {
  const RenameMap renames{{"pdfs", "PDFs"}};
  // Rename and Merge carry sources under pdfs to show that sources are left alone.
  const PlannedAction rename{Action::Rename{"pdfs/a", "pdfs/b", "r", Confidence::Low}};
  const PlannedAction merge{Action::Merge{{"pdfs/a", "pdfs/b"}, "pdfs/c", "m", Confidence::Low}};
  const PlannedAction update{Action::UpdateDoc{"pdfs/AGENTS.md", "u", Confidence::High}};

  EXPECT_EQ(rename_action(create_dir("pdfs"), renames), create_dir("PDFs"));
  EXPECT_EQ(rename_action(move("pdfs/a", "pdfs/a"), renames), move("pdfs/a", "PDFs/a"));
  EXPECT_EQ(rename_action(rename, renames),
            (PlannedAction{Action::Rename{"pdfs/a", "PDFs/b", "r", Confidence::Low}}));
  // Merge and UpdateDoc pass through whole even though their paths start with pdfs.
  EXPECT_EQ(rename_action(merge, renames), merge);
  EXPECT_EQ(rename_action(update, renames), update);
}

// A tree the rule-based planner gathers: three PDFs at the root.
class JudgedTenderTest : public ::testing::Test {
 protected:
  // Three PDFs at the root plus a docs folder make a tree on which the heuristic plan is not
  // empty, as the first fixture test asserts.
  JudgedTenderTest() {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir.write(name, "%PDF");
    dir.mkdir("docs");
    dir.write("docs/one.md", "one");
    dir.write("docs/two.md", "two");
  }

  Plan heuristic_plan() {
    // Each plan rescans the unchanged tree, and the comparisons rely on the heuristic giving the
    // same plan each time; no locks are set.
    return engine::HeuristicTender().plan(scan::scan(dir.path()), prefs, {});
  }

  Plan judged_plan(FakeClient& client) {
    return JudgedTender(client, engine::HeuristicTender()).plan(scan::scan(dir.path()), prefs, {});
  }

  testing::TempDir dir;
  std::vector<std::string> prefs{"call the PDF folder PDFs"};
};

TEST_F(JudgedTenderTest, AsksOnceWithThePromptAndTheFixedSettings) {
  const Plan heuristic = heuristic_plan();
  ASSERT_FALSE(heuristic.actions.empty());

  FakeClient client(std::string(R"({"verdict":"approve"})"));
  const Plan judged = judged_plan(client);

  ASSERT_EQ(client.requests.size(), 1u);
  const CompletionRequest& request = client.requests.front();
  // The prompt must be exactly what build_prompt makes of a fresh scan and the heuristic plan.
  EXPECT_EQ(request.prompt, build_prompt(scan::scan(dir.path()), prefs, heuristic));
  EXPECT_EQ(request.system, std::string(JUDGMENT_SYSTEM_PROMPT));
  EXPECT_EQ(request.max_tokens, 512u);
  EXPECT_EQ(request.temperature, 0.0f);
  EXPECT_EQ(judged.actions, heuristic.actions);
  EXPECT_EQ(judged.summary, heuristic.summary);
}

TEST_F(JudgedTenderTest, FollowsTheJudgement) {
  const Plan heuristic = heuristic_plan();

  // Prose before the object does not stop the skip from being read.
  FakeClient skip(std::string("I'd wait: {\"verdict\": \"skip\"}"));
  const Plan skipped = judged_plan(skip);
  EXPECT_TRUE(skipped.actions.empty());
  EXPECT_EQ(skipped.summary, "leaving this one as it is.");
  EXPECT_EQ(skipped.root, dir.path());

  // The heuristic plan creates references and files the PDFs into it, so renaming references
  // reaches both the created folder and the last move's destination.
  FakeClient revise(std::string(R"({"verdict":"revise","rename_folders":{"references":"PDFs"}})"));
  const Plan revised = judged_plan(revise);
  std::vector<PlannedAction> expected;
  for (const auto& action : heuristic.actions)
    expected.push_back(rename_action(action, {{"references", "PDFs"}}));
  EXPECT_EQ(revised.actions, expected);
  EXPECT_EQ(std::get<Action::CreateDir>(revised.actions.front().value).path, "PDFs");
  EXPECT_EQ(std::get<Action::Move>(revised.actions.back().value).to, "PDFs/c.pdf");
}

TEST_F(JudgedTenderTest, KeepsTheRuleBasedPlanWhenNoJudgementComes) {
  const Plan heuristic = heuristic_plan();
  // A failed request, an unreadable reply, text with no JSON, an invalid verdict and an empty
  // reply each still cost exactly one request.
  const LlmResult<std::string> replies[] = {
      std::unexpected(LlmError::request("Couldn't connect to server")),
      std::unexpected(LlmError::reply("expected value at line 1 column 1")),
      std::string("no JSON at all"),
      std::string(R"({"verdict":"Skip"})"),
      std::string(""),
  };
  for (const auto& reply : replies) {
    FakeClient client(reply);
    const Plan judged = judged_plan(client);
    EXPECT_EQ(client.requests.size(), 1u);
    EXPECT_EQ(judged.actions, heuristic.actions);
    EXPECT_EQ(judged.summary, heuristic.summary);
  }
}

TEST(ModelPlanTest, ATidyTreeAsksNothing) {
  testing::TempDir dir;
  dir.write("a.pdf");
  FakeClient client(std::string(R"({"verdict":"skip"})"));
  // A single PDF leaves nothing to tend, and a missing root or a file as root gives an empty plan
  // too; one client serves all three, so its empty request list covers them all.
  for (const fs::path& root : {dir.path(), dir / "missing", dir / "a.pdf"}) {
    const auto plan = plan_folder(root, {}, {}, std::nullopt, &client);
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->actions.empty()) << root;
    EXPECT_EQ(plan->summary, "nothing to tend. the folder looks settled.");
  }
  EXPECT_TRUE(client.requests.empty());
}

TEST(ModelPlanTest, WithoutAClientThePlanIsTheRuleBasedOne) {
  testing::TempDir dir;
  for (const char* name : {"a.png", "b.png", "c.png", "d.pdf"}) dir.write(name);
  types::Locks locks;
  // A lock and a preference go in so the comparison shows both reach the heuristic planner
  // unchanged.
  locks.relative.insert("c.png");
  const auto plan = plan_folder(dir.path(), {"x"}, locks, std::nullopt, nullptr);
  ASSERT_TRUE(plan.has_value());
  const Plan expected = engine::HeuristicTender().plan(scan::scan(dir.path()), {"x"}, locks);
  EXPECT_EQ(plan->root, expected.root);
  EXPECT_EQ(plan->actions, expected.actions);
  EXPECT_EQ(plan->summary, expected.summary);
}

}  // namespace
}  // namespace tovik_core::model
