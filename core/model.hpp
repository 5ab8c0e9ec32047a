// Model-judged planning: the completion interface a language model is reached
// through, the prompt that asks it to judge a rule-based plan, and the reading
// and applying of its judgement. The gateway client library implements the
// interface; the core never talks to the network itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "core/error.hpp"
#include "core/scan.hpp"
#include "core/types.hpp"

namespace tovik_core::model {

namespace fs = std::filesystem;

using types::Judgment;
using types::Verdict;

struct CompletionRequest {
  std::string prompt;
  std::optional<std::string> system;
  std::uint32_t max_tokens = 0;
  float temperature = 0.0f;
};

// The gateway client's one error: a request that failed (no connection, a
// time-out, an error status, an error named in the reply) or a reply that
// could not be read.
struct LlmError {
  enum class Kind { Request, Reply };

  Kind kind = Kind::Request;
  std::string text;  // the HTTP client's, the gateway's or the JSON reader's words

  static LlmError request(std::string text) { return {Kind::Request, std::move(text)}; }
  static LlmError reply(std::string text) { return {Kind::Reply, std::move(text)}; }

  // "the model request failed: {}" or "could not read the model's reply: {}".
  std::string to_string() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;
};

template <typename T>
using LlmResult = std::expected<T, LlmError>;

// One completion: the model's reply text as the gateway returns it.
class LlmClient {
 public:
  virtual ~LlmClient() = default;
  virtual LlmResult<std::string> complete(const CompletionRequest& request) = 0;
};

inline constexpr std::string_view JUDGMENT_SYSTEM_PROMPT =
    "You are Tovik's tending judgment. Tovik keeps a project's folder tidy by moving and renaming "
    "files, never deleting. You are given a conservative, deterministic plan and the project's own "
    "preferences and existing folder names. Your only job is to judge that plan. You may not add "
    "moves. Reply with one JSON object and nothing else:\n"
    "{\"verdict\": \"approve\" | \"skip\" | \"revise\", \"rename_folders\": {\"proposed\": "
    "\"preferred\"}}\n"
    "- approve: the plan is good as written.\n"
    "- skip: do nothing this pass (for example, the preferences ask to keep things flat).\n"
    "- revise: approve the moves, but rename the new folders per rename_folders to match the names "
    "the project already uses.\n"
    "Honor the preferences. Prefer the project's existing naming. When in doubt, approve.";

inline constexpr std::uint32_t kJudgmentMaxTokens = 512;
inline constexpr float kJudgmentTemperature = 0.0f;

// Proposed folder name to preferred name, in byte order of the proposed name.
using RenameMap = std::map<std::string, std::string>;

// The rule-based plan, judged by a model: approved as it is, skipped, or with
// its new folders renamed. Any failure to get a judgement keeps the plan.
class JudgedTender : public engine::Tender {
 public:
  JudgedTender(LlmClient& client, engine::HeuristicTender heuristic)
      : client(client), heuristic(std::move(heuristic)) {}

  engine::Plan plan(const scan::Scan& scan, const std::vector<std::string>& preferences,
                    const types::Locks& locks) override;

  LlmClient& client;
  engine::HeuristicTender heuristic;
};

// The question put to the model: the project, its top-level folders, its
// preferences and the reasons of the proposed actions.
std::string build_prompt(const scan::Scan& scan, const std::vector<std::string>& preferences,
                         const engine::Plan& plan);

// The first balanced JSON object of REPLY read as a judgement; none when there
// is no such object or it is not a valid judgement.
std::optional<Judgment> parse_judgment(std::string_view reply);

// PLAN as the judgement leaves it: emptied by a skip, else with the valid
// renames applied to the destinations.
engine::Plan apply_judgment(engine::Plan plan, const Judgment& judgment);

// The action with its created folder or destination renamed; merges and
// document updates stay as they are.
engine::PlannedAction rename_action(const engine::PlannedAction& action, const RenameMap& renames);

// PATH rebuilt from its components, each ordinary one named in RENAMES
// replaced by its preferred name.
fs::path rename_path(const fs::path& path, const RenameMap& renames);

// Scans ROOT and plans it with the rule-based planner, judged by CLIENT when
// there is one. The entry points that look up the session token and build the
// gateway client live in the gateway client library.
Result<engine::Plan> plan_folder(const fs::path& root, const std::vector<std::string>& preferences,
                                 const types::Locks& locks,
                                 std::optional<std::chrono::nanoseconds> min_age,
                                 LlmClient* client);
// The same for a scan already taken, so a caller that also needs the scan
// for something else walks the tree once.
engine::Plan plan_scan(const scan::Scan& scan, const std::vector<std::string>& preferences,
                       const types::Locks& locks, std::optional<std::chrono::nanoseconds> min_age,
                       LlmClient* client);

}  // namespace tovik_core::model
