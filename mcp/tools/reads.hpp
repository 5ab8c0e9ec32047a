// The tree reading tools: list_trees, get_tree and conflicts.
#pragma once

#include <string_view>
#include <vector>

#include "core/conflicts.hpp"
#include "core/types.hpp"
#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::reads {

std::vector<ToolDef> definitions();
// None when NAME is not one of this module's tools.
CallOutcome call(std::string_view name, const Json& arguments);

// "all-locked", "all-unlocked", "auto-configure".
std::string_view lock_policy_label(tovik_core::LockPolicy policy);
// {"id", "kind", "label", "resolves_to"} of one linked resource.
Json linked_json(const tovik_core::LinkedResource& link);
// {"base", "base_exists", "copy", "kind"} of one conflict pair.
Json conflict_json(const tovik_core::conflicts::Conflict& conflict);

}  // namespace tovik_mcp::tools::reads
