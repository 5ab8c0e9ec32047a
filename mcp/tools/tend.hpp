// The tending tools: propose_reorg previews a tree's plan, apply_moves and
// tend carry it out, organize tidies any folder once.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "core/receipt.hpp"
#include "core/scan.hpp"
#include "core/types.hpp"
#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::tend {

std::vector<ToolDef> definitions();
// None when NAME is not one of this module's tools.
CallOutcome call(std::string_view name, const Json& arguments);

// "ask-first", "auto-tidy" or "free-rein" once trimmed, else the message.
std::expected<tovik_core::Mode, std::string> parse_mode(std::string_view text);

// The preview of PLAN as a tool's output, written into the reply as it is
// made. DOCS: the documents a pass would rewrite ("doc_writes"), none for a
// folder that is no tree; SHOWS_APPLIED adds "applied": false.
ToolOutput preview(tovik_core::engine::Plan plan, std::optional<std::vector<std::string>> docs,
                   bool shows_applied);
// Writes a planned action as the previews show it.
void action_json(compact::Writer& out, const tovik_core::engine::PlannedAction& action);
// The preview text of a plan and the documents a pass would rewrite.
std::string plan_lines(const tovik_core::engine::Plan& plan, const std::vector<std::string>& docs);
// "moved 2 files and made one folder", "nothing changed", ...
std::string summary_text(std::size_t moved, std::size_t folders_made, std::size_t docs_refreshed);
// The structured result of a carried-out pass or tidy.
Json applied_json(const tovik_core::Receipt& receipt);
// The tree-relative paths of the agent documents a pass would rewrite, from
// SCAN, the tree's scan.
tovik_core::Result<std::vector<std::string>> doc_writes(
    const std::filesystem::path& root, const tovik_core::scan::Scan& scan,
    const std::vector<tovik_core::LinkedResource>& linked);

}  // namespace tovik_mcp::tools::tend
