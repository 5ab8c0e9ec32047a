// The search tool: the full-text index of every tree.
#pragma once

#include <string_view>
#include <vector>

#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::search {

// Opens the index on a thread of its own while the server starts and waits
// for its first request, so the first search finds it open. An index not
// made yet is left for the first search to make. Safe to call once, before
// serving.
void open_ahead();

std::vector<ToolDef> definitions();
// None when NAME is not one of this module's tools.
CallOutcome call(std::string_view name, const Json& arguments);

}  // namespace tovik_mcp::tools::search
