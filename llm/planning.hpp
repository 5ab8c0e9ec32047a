// The planning entry points of both programs. They choose the planner by the
// session token, so they live beside the gateway client rather than in the
// core, which only knows the completion interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "core/error.hpp"
#include "core/scan.hpp"
#include "core/types.hpp"

namespace tovik_core {

// The plan of ROOT: the rule-based plan without a session token, else that
// plan judged by the model through the gateway. The token is looked up on
// every call. A folder whose walk would enter the system's own folders is
// refused (scan::check_not_system_folder).
Result<engine::Plan> plan_folder_auto(const std::filesystem::path& root,
                                      const std::vector<std::string>& preferences,
                                      const types::Locks& locks,
                                      std::optional<std::chrono::nanoseconds> min_age);

// The same for a scan already taken.
engine::Plan plan_scan_auto(const scan::Scan& scan, const std::vector<std::string>& preferences,
                            const types::Locks& locks,
                            std::optional<std::chrono::nanoseconds> min_age);

// The rule-based plan of ROOT judged through the gateway at BASE with TOKEN;
// a system folder is refused as above.
Result<engine::Plan> plan_folder_gateway(const std::filesystem::path& root,
                                         const std::vector<std::string>& preferences,
                                         const types::Locks& locks,
                                         std::optional<std::chrono::nanoseconds> min_age,
                                         std::string_view base, std::string_view token);

}  // namespace tovik_core
