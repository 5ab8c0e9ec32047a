// The meeting tools: list_meetings, get_meeting, fetch_meetings, ingestion.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/meetings.hpp"
#include "core/receipt.hpp"
#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::meeting_tools {

std::vector<ToolDef> definitions();
// None when NAME is not one of this module's tools.
CallOutcome call(std::string_view name, const Json& arguments);

// {"date", "id", "rel_path", "title"} of one listed note.
Json meeting_json(const tovik_core::meetings::MeetingEntry& entry);
// The "participants" argument: its non-blank strings, trimmed, in order.
std::vector<std::string> participants(const Json& arguments);
// The documents a filing receipt wrote, in order.
std::vector<std::filesystem::path> filed_paths(const tovik_core::Receipt& receipt);

}  // namespace tovik_mcp::tools::meeting_tools
