// The lock tools: lock and unlock put a subtree of a tree off limits for
// tending and open it again. They change only the tree store.
#pragma once

#include <string_view>
#include <vector>

#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::locks {

std::vector<ToolDef> definitions();
// None when NAME is not one of this module's tools.
CallOutcome call(std::string_view name, const Json& arguments);

}  // namespace tovik_mcp::tools::locks
