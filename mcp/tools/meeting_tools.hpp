// The meeting tools: list_meetings, get_meeting, fetch_meetings and ingestion.
#pragma once

#include <string_view>
#include <vector>

#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::meeting_tools {

std::vector<ToolDef> definitions();
// None when NAME is not one of this module's tools.
CallOutcome call(std::string_view name, const Json& arguments);

}  // namespace tovik_mcp::tools::meeting_tools
