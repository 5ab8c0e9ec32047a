/*
 * Turns the rule-based plan into a judged one. The heuristic tender plans first, and a non-empty
 * plan is described in a prompt and sent once through the LlmClient. The reply's first balanced
 * JSON object is read as a Judgment. A skip verdict empties the plan, and any other verdict pushes
 * its valid folder renames through every created folder and destination, component by component. A
 * failed request or an unreadable reply leaves the rule-based plan unchanged, and plan_scan takes
 * the judged path only when a client is given.
 */
#include "core/model.hpp"

#include <algorithm>
#include <variant>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tovik_core::model {

namespace {

bool is_ordinary(std::string_view component) {
  return component != "/" && component != "." && component != "..";
}

// The last component when it is an ordinary name, else the whole root.
std::string project_name(const fs::path& root) {
  const auto parts = paths::components(root);
  // For example "/work/acme/." yields "/", "work", "acme" and names the project "acme", while
  // "/work/.." ends in ".." and is shown whole.
  if (!parts.empty() && is_ordinary(parts.back())) return text::lossy_utf8(parts.back());
  return text::lossy(root);
}

const std::string& reason_of(const engine::PlannedAction& action) {
  return std::visit([](const auto& a) -> const std::string& { return a.reason; }, action.value);
}

// Exactly one ordinary component, so a rename never leaves its folder. A NUL
// names no file here: the system would cut the name short at it.
bool is_single_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  const fs::path path(name);  // outlives the views into it
  // "x/y" and "/x" give two components, an empty name gives none, and "." or ".." is one component
  // but not ordinary, so all of these are refused.
  const auto parts = paths::components(path);
  return parts.size() == 1 && is_ordinary(parts.front());
}

RenameMap valid_renames(const Judgment& judgment) {
  RenameMap out;
  std::vector<std::string_view> taken;
  for (const auto& [proposed, preferred] : judgment.rename_folders) {
    if (preferred == proposed || !is_single_name(preferred)) continue;
    // Two new folders sent to one preferred name would land in the same folder, so only the first
    // proposed name met keeps it; with {b: Same, c: Same}, b is renamed and c stays.
    if (std::find(taken.begin(), taken.end(), preferred) != taken.end()) continue;
    taken.push_back(preferred);
    out.emplace(proposed, preferred);
  }
  return out;
}

}  // namespace

std::string LlmError::to_string() const {
  switch (kind) {
    case Kind::Request:
      return "the model request failed: " + text;
    case Kind::Reply:
      return "could not read the model's reply: " + text;
  }
  return text;
}

engine::Plan JudgedTender::plan(const scan::Scan& scan, const std::vector<std::string>& preferences,
                                const types::Locks& locks) {
  engine::Plan proposed = heuristic.plan(scan, preferences, locks);
  // A tidy tree costs no network call.
  if (proposed.actions.empty()) return proposed;

  // The prompt describes the very plan that is returned or edited, so the model judges exactly
  // these actions; token limit and temperature are fixed constants.
  CompletionRequest request{build_prompt(scan, preferences, proposed),
                            std::string(JUDGMENT_SYSTEM_PROMPT), kJudgmentMaxTokens,
                            kJudgmentTemperature};
  Judgment judgment;
  // Any failure leaves the default judgement: the rule-based plan as it is.
  if (auto reply = client.complete(request)) {
    if (auto parsed = parse_judgment(*reply)) judgment = std::move(*parsed);
  }
  return apply_judgment(std::move(proposed), judgment);
}

std::string build_prompt(const scan::Scan& scan, const std::vector<std::string>& preferences,
                         const engine::Plan& plan) {
  std::string out = "Project: " + project_name(scan.root) + "\n\n";

  out += "Existing top-level folders:\n";
  bool any_folder = false;
  for (const auto& entry : scan.entries) {
    // Only directories of one component count: "docs" is listed, while "docs/old" and the file
    // "notes.md" are not.
    if (!entry.is_dir || paths::components(entry.rel_path).size() > 1) continue;
    out += "- " + text::lossy(entry.rel_path) + "\n";
    any_folder = true;
  }
  if (!any_folder) out += "- (none yet, the folder is flat)\n";

  out += "\nPreferences for this project:\n";
  // Preferences go in as written, so one holding a newline spans several prompt lines.
  for (const auto& preference : preferences) out += "- " + preference + "\n";
  if (preferences.empty()) out += "- (none set)\n";

  out += "\nProposed plan:\n";
  for (const auto& action : plan.actions) out += "- " + reason_of(action) + "\n";

  out += "\nJudge this plan. Reply with one JSON object only.";
  return out;
}

std::optional<Judgment> parse_judgment(std::string_view reply) {
  const std::size_t start = reply.find('{');
  if (start == std::string_view::npos) return std::nullopt;

  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Braces are counted only outside strings, so in {"a}":"b{\"}"} neither the quoted braces nor
  // the escaped quote end the object.
  for (std::size_t i = start; i < reply.size(); ++i) {
    const char c = reply[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      // Only the first balanced object is tried; if it is not a valid judgement, no later object
      // is looked at.
      auto judgment = types::judgment_from_json(reply.substr(start, i - start + 1));
      if (!judgment) return std::nullopt;
      return std::move(*judgment);
    }
  }
  return std::nullopt;
}

engine::Plan apply_judgment(engine::Plan plan, const Judgment& judgment) {
  if (judgment.verdict == Verdict::Skip) {
    // A skip drops every action and ignores any renames, keeping only the root and a fixed
    // summary.
    return engine::Plan{std::move(plan.root), {}, "leaving this one as it is."};
  }
  // Renames apply for approve and revise alike; only skip is told apart.
  const RenameMap renames = valid_renames(judgment);
  if (renames.empty()) return plan;
  for (auto& action : plan.actions) action = rename_action(action, renames);
  return plan;
}

engine::PlannedAction rename_action(const engine::PlannedAction& action, const RenameMap& renames) {
  using Action = engine::PlannedAction;
  Action out = action;
  if (auto* create = std::get_if<Action::CreateDir>(&out.value)) {
    create->path = rename_path(create->path, renames);
  } else if (auto* move = std::get_if<Action::Move>(&out.value)) {
    move->to = rename_path(move->to, renames);
  } else if (auto* rename = std::get_if<Action::Rename>(&out.value)) {
    rename->to = rename_path(rename->to, renames);
  }
  return out;
}

fs::path rename_path(const fs::path& path, const RenameMap& renames) {
  fs::path out;
  // The path is rebuilt, so separators are normalised, and every matching component is replaced at
  // any depth, file names included: "other//pdfs/./x/" becomes "other/PDFs/x".
  for (const auto part : paths::components(path)) {
    if (is_ordinary(part)) {
      // Lookup uses the lossy UTF-8 text, so a component that is not valid UTF-8 matches the key
      // holding its lossy form.
      if (const auto it = renames.find(text::lossy_utf8(part)); it != renames.end()) {
        out /= it->second;
        continue;
      }
    }
    out /= part;
  }
  return out;
}

Result<engine::Plan> plan_folder(const fs::path& root, const std::vector<std::string>& preferences,
                                 const types::Locks& locks,
                                 std::optional<std::chrono::nanoseconds> min_age,
                                 LlmClient* client) {
  return plan_scan(scan::scan(root), preferences, locks, min_age, client);
}

engine::Plan plan_scan(const scan::Scan& scan, const std::vector<std::string>& preferences,
                       const types::Locks& locks, std::optional<std::chrono::nanoseconds> min_age,
                       LlmClient* client) {
  engine::HeuristicTender heuristic(min_age);
  // Without a client the heuristic plans alone; otherwise it is moved into the judged tender that
  // wraps it.
  if (!client) return heuristic.plan(scan, preferences, locks);
  JudgedTender judged(*client, std::move(heuristic));
  return judged.plan(scan, preferences, locks);
}

}  // namespace tovik_core::model
