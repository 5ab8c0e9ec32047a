/*
 * Tests the planning entry points against a fake gateway: the judge is asked once with the
 * rule-based plan in its prompt, its approve, skip and revise verdicts are followed, any failure
 * keeps the rule-based plan, tidy, missing and system folders send nothing, and the auto path
 * takes its gateway and token from the environment.
 */
#include "llm/planning.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "core/scan.hpp"
#include "core/test_support.hpp"
#include "llm/keychain.hpp"
#include "llm/test_support.hpp"

namespace tovik_core {
namespace {

using engine::Plan;
using engine::PlannedAction;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;
using tovik_llm::testing::Answer;
using tovik_llm::testing::FakeGateway;

// Three PDFs at the root, which the rule-based planner gathers into
// references/, beside a folder of notes.
class PlanningTest : public ::testing::Test {
 protected:
  // The heuristic planner turns the three PDFs into a create-directory action followed by moves.
  PlanningTest() {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir.write(name, "%PDF");
    dir.write("notes/one.md", "1");
    dir.write("notes/two.md", "2");
  }

  // The reference plan: the heuristic planner run directly on the same scan with no locks, which
  // the gateway paths must match or transform.
  Plan heuristic_plan() const {
    return engine::HeuristicTender().plan(scan::scan(dir.path()), prefs, {});
  }

  Plan gateway_plan(const std::string& base) const {
    auto plan = plan_folder_gateway(dir.path(), prefs, {}, std::nullopt, base, "tok");
    EXPECT_TRUE(plan.has_value());
    // value_or keeps a failed plan from throwing, so the EXPECT above reports it.
    return plan.value_or(Plan{});
  }

  TempDir dir;
  std::vector<std::string> prefs{"PDFs go in PDFs"};
};

// Compares only root, actions and summary.
void expect_same(const Plan& plan, const Plan& expected) {
  EXPECT_EQ(plan.root, expected.root);
  EXPECT_EQ(plan.actions, expected.actions);
  EXPECT_EQ(plan.summary, expected.summary);
}

TEST_F(PlanningTest, AsksTheGatewayToJudgeTheRuleBasedPlan) {
  const Plan heuristic = heuristic_plan();
  ASSERT_FALSE(heuristic.actions.empty());

  FakeGateway fake;
  // The gateway body is JSON whose text field holds the model's own JSON as a string.
  fake.answer("/v1/complete", Answer{200, R"({"text":"{\"verdict\":\"approve\"}"})"});
  expect_same(gateway_plan(fake.base()), heuristic);

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/complete");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  // The prompt is rebuilt from the same scan, preferences and heuristic plan, so the sent body
  // must match byte for byte.
  const std::string prompt = model::build_prompt(scan::scan(dir.path()), prefs, heuristic);
  const nlohmann::json expected = {{"max_tokens", 512},
                                   {"prompt", prompt},
                                   {"system", std::string(model::JUDGMENT_SYSTEM_PROMPT)},
                                   {"temperature", 0.0}};
  EXPECT_EQ(sent[0].body, expected.dump());
  // The body ends with temperature written as the double 0.0, not as the integer 0.
  EXPECT_TRUE(sent[0].body.ends_with(R"(,"temperature":0.0})"));
}

TEST_F(PlanningTest, FollowsTheModelsJudgement) {
  FakeGateway fake;
  fake.answer("/v1/complete",
              Answer{200, R"({"text":"Here you go: {\"verdict\": \"skip\"} Bye."})"});
  const Plan skipped = gateway_plan(fake.base());
  EXPECT_EQ(skipped.root, dir.path());
  EXPECT_TRUE(skipped.actions.empty());
  // A skip verdict empties the actions and sets this summary.
  EXPECT_EQ(skipped.summary, "leaving this one as it is.");

  fake.answer("/v1/complete", Answer{200, R"({"text":"{\"verdict\": \"revise\", )"
                                          R"(\"rename_folders\": {\"references\": \"PDFs\"}}"})"});
  const Plan revised = gateway_plan(fake.base());
  const Plan heuristic = heuristic_plan();
  ASSERT_EQ(revised.actions.size(), heuristic.actions.size());
  EXPECT_EQ(revised.summary, heuristic.summary);
  // The first action stays a CreateDir with the heuristic's reason but the new name.
  EXPECT_EQ(
      revised.actions.front(),
      (PlannedAction{PlannedAction::CreateDir{
          "PDFs", std::get<PlannedAction::CreateDir>(heuristic.actions.front().value).reason}}));
  // Every later action is a Move with the same source whose destination now lies under PDFs.
  for (std::size_t i = 1; i < revised.actions.size(); ++i) {
    const auto& move = std::get<PlannedAction::Move>(revised.actions[i].value);
    const auto& before = std::get<PlannedAction::Move>(heuristic.actions[i].value);
    EXPECT_EQ(move.from, before.from);
    EXPECT_EQ(move.to, "PDFs" / before.to.filename());
  }
}

TEST_F(PlanningTest, AnyGatewayFailureKeepsTheRuleBasedPlan) {
  const Plan heuristic = heuristic_plan();
  // Each must be ignored: a server error, an unauthorized reply, a body that is not JSON, an error
  // field even beside text, a verdict in the wrong case, and text with no verdict.
  const Answer answers[] = {
      {500, R"({"text":"{\"verdict\":\"skip\"}"})"},
      {401, "{}"},
      {200, "not json"},
      {200, R"({"error":"over quota","text":"{\"verdict\":\"skip\"}"})"},
      {200, R"({"text":"{\"verdict\":\"Skip\"}"})"},
      {200, R"({"text":"no judgement here"})"},
  };
  FakeGateway fake;
  for (const auto& answer : answers) {
    fake.answer("/v1/complete", answer);
    expect_same(gateway_plan(fake.base()), heuristic);
  }
  // Each answer still drew exactly one request, so the fallback follows the reply rather than a
  // skipped call.
  EXPECT_EQ(fake.requests().size(), std::size(answers));

  // The fake is destroyed at the end of the block, leaving a base where nothing listens.
  std::string closed;
  {
    FakeGateway gone;
    closed = gone.base();
  }
  expect_same(gateway_plan(closed), heuristic);
  // A base with no fake gateway behind it also keeps the rule-based plan.
  expect_same(gateway_plan("http://gateway.example"), heuristic);
}

// A folder holding one PDF and a missing folder both give empty plans without asking the gateway.
TEST(PlanningTidyTest, ATidyOrMissingFolderAsksNothing) {
  TempDir dir;
  dir.write("a.pdf");
  FakeGateway fake;
  fake.answer("/v1/complete", Answer{200, R"({"text":"{\"verdict\":\"skip\"}"})"});
  for (const auto& root : {dir.path(), dir / "missing"}) {
    const auto plan = plan_folder_gateway(root, {}, {}, std::nullopt, fake.base(), "tok");
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->actions.empty());
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PlanningTest, RefusesFoldersWhoseWalkWouldEnterTheSystemsOwn) {
  FakeGateway fake;
  fake.answer("/v1/complete", Answer{200, R"({"text":"{\"verdict\":\"approve\"}"})"});
  // With a gateway and token in the environment, the auto path would reach the fake if the refusal
  // did not come first.
  ScopedEnv gateway("TOVIK_GATEWAY", fake.base());
  ScopedEnv token("TOVIK_SESSION_TOKEN", "tok");
  TempDir links;
  // A symlink to / must be refused like / itself.
  ASSERT_EQ(::symlink("/", (links / "to-root").c_str()), 0);
  const std::string holds =
      "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)";
  // / is refused for what its walk would enter; /proc is refused as a system folder itself, with
  // another message.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/", holds},
      {links / "to-root", holds},
      {"/proc", "tovik does not tidy /proc: it is a system folder"},
  };
  for (const auto& [folder, refusal] : cases) {
    const auto planned = plan_folder_auto(folder, prefs, {}, std::nullopt);
    ASSERT_FALSE(planned.has_value()) << folder;
    EXPECT_EQ(planned.error(), TovikError::other(refusal));
    const auto judged = plan_folder_gateway(folder, prefs, {}, std::nullopt, fake.base(), "tok");
    ASSERT_FALSE(judged.has_value()) << folder;
    EXPECT_EQ(judged.error(), TovikError::other(refusal));
  }
  // No refused folder sent any request.
  EXPECT_TRUE(fake.requests().empty());

  const auto ordinary = plan_folder_auto(dir.path(), prefs, {}, std::nullopt);
  ASSERT_TRUE(ordinary.has_value()) << ordinary.error().to_string();
  expect_same(*ordinary, heuristic_plan());
  // The ordinary folder then reaches the fake once, showing the environment setup works.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(PlanningTest, AutoUsesTheSessionTokenFromTheEnvironment) {
  FakeGateway fake;
  fake.answer("/v1/complete", Answer{200, R"({"text":"{\"verdict\":\"skip\"}"})"});
  // The trailing slash on the base and the spaces and newline around the token must not reach the
  // request, which shows "Bearer env-token".
  ScopedEnv gateway("TOVIK_GATEWAY", fake.base() + "/");
  ScopedEnv token("TOVIK_SESSION_TOKEN", "  env-token\n");

  const auto plan = plan_folder_auto(dir.path(), prefs, {}, std::nullopt);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->actions.empty());
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer env-token");
}

TEST_F(PlanningTest, AutoWithoutASessionTokenAsksNothing) {
  FakeGateway fake;
  fake.answer("/v1/complete", Answer{200, R"({"text":"{\"verdict\":\"skip\"}"})"});
  ScopedEnv gateway("TOVIK_GATEWAY", fake.base());
  // A token of only whitespace counts as none.
  ScopedEnv token("TOVIK_SESSION_TOKEN", " ");
  // If read_session_token still finds a token, the auto path would ask the gateway, so the test is
  // skipped.
  if (tovik_llm::keychain::read_session_token()) GTEST_SKIP() << "signed in on this machine";

  const auto plan = plan_folder_auto(dir.path(), prefs, {}, std::nullopt);
  ASSERT_TRUE(plan.has_value());
  expect_same(*plan, heuristic_plan());
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace tovik_core
