/*
 * Routes planning between the rule-based planner and the gateway-judged one. The folder entry
 * points first refuse system folders; plan_scan_auto then chooses by whether a session token is
 * found, handing model::plan_scan either no client or a GatewayClient built from the gateway base
 * and that token.
 */
#include "llm/planning.hpp"

#include "core/model.hpp"
#include "llm/gateway.hpp"
#include "llm/keychain.hpp"

namespace tovik_core {

Result<engine::Plan> plan_folder_auto(const std::filesystem::path& root,
                                      const std::vector<std::string>& preferences,
                                      const types::Locks& locks,
                                      std::optional<std::chrono::nanoseconds> min_age) {
  // Refused before scanning, so a system folder is never walked.
  TOVIK_TRY_VOID(scan::check_not_system_folder(root));
  return plan_scan_auto(scan::scan(root), preferences, locks, min_age);
}

engine::Plan plan_scan_auto(const scan::Scan& scan, const std::vector<std::string>& preferences,
                            const types::Locks& locks,
                            std::optional<std::chrono::nanoseconds> min_age) {
  const auto token = tovik_llm::keychain::session_token();
  // Without a token no gateway client is built and none is passed.
  if (!token) return model::plan_scan(scan, preferences, locks, min_age, nullptr);
  // The client lives on this stack frame; plan_scan only borrows it for this call.
  tovik_llm::gateway::GatewayClient client{tovik_llm::keychain::gateway_base(), *token};
  return model::plan_scan(scan, preferences, locks, min_age, &client);
}

Result<engine::Plan> plan_folder_gateway(const std::filesystem::path& root,
                                         const std::vector<std::string>& preferences,
                                         const types::Locks& locks,
                                         std::optional<std::chrono::nanoseconds> min_age,
                                         std::string_view base, std::string_view token) {
  TOVIK_TRY_VOID(scan::check_not_system_folder(root));
  tovik_llm::gateway::GatewayClient client{std::string(base), std::string(token)};
  // Unlike the auto path, the root itself is passed and model::plan_folder does the scan.
  return model::plan_folder(root, preferences, locks, min_age, &client);
}

}  // namespace tovik_core
