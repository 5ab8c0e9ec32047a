// The search tool: the full-text index of every tree.
#pragma once

#include <string_view>
#include <vector>

#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::search {

// Opens the index while the server starts, so the first search finds it
// open and knows which trees have rows. An index not made yet, one to be
// taken up from an older version, or one another program is writing is
// left for the first search: the start never waits for it.
void open_ahead();

std::vector<ToolDef> definitions();
// None when NAME is not one of this module's tools.
CallOutcome call(std::string_view name, const Json& arguments);

}  // namespace tovik_mcp::tools::search
