// The search tool: the full-text index of every tree.
#pragma once

#include <string_view>
#include <vector>

#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::search {

std::vector<ToolDef> definitions();
// None when NAME is not one of this module's tools.
CallOutcome call(std::string_view name, const Json& arguments);

}  // namespace tovik_mcp::tools::search
