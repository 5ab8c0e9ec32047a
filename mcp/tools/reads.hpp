// The tree reading tools: list_trees, get_tree and conflicts.
#pragma once

#include <string_view>
#include <vector>

#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::reads {

std::vector<ToolDef> definitions();
// None when NAME is not one of this module's tools.
CallOutcome call(std::string_view name, const Json& arguments);

}  // namespace tovik_mcp::tools::reads
