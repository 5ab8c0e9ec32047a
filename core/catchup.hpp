// Where a project stands: its own description, its recent briefs, its recent
// meetings and what it links to, as one short briefing; and the briefing
// saved into the tree as briefs/catch-up.md.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/meetings.hpp"
#include "core/receipt.hpp"
#include "core/types.hpp"

namespace tovik_core::catchup {

namespace fs = std::filesystem;

struct RecentBrief {
  std::string path;  // tree-relative, "/" between components
  std::optional<std::string> date;
  std::string heading;  // the first markdown heading, else the file name

  friend bool operator==(const RecentBrief&, const RecentBrief&) = default;
};

struct CatchUp {
  std::string tree_name;
  std::optional<std::string> contract_excerpt;  // from the tree's AGENTS.md
  std::vector<RecentBrief> recent_briefs;       // newest first
  std::vector<meetings::MeetingEntry> recent_meetings;
  std::vector<std::string> linked;  // "{label} ({kind}): {reference}"
  std::string text;                 // the briefing

  friend bool operator==(const CatchUp&, const CatchUp&) = default;
};

// Reads TREE and MEETINGS and writes nothing; fails only when the meeting
// source cannot list its notes.
Result<CatchUp> catch_up(const types::Tree& tree, const meetings::MeetingSource& meetings,
                         std::size_t brief_limit, std::size_t meeting_limit);

// Saves the briefing as briefs/catch-up.md under ROOT and returns the receipt
// of that change (not saved). A brief there that cannot be read back as text
// is left alone: it could not be restored by undo.
Result<Receipt> write_brief(const fs::path& root, const CatchUp& brief, std::string_view at,
                            std::string_view tree_id);

}  // namespace tovik_core::catchup
