// The project services on the pages: search across trees, meeting notes and
// their source, sync-conflict copies side by side, and catch-up briefings.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "app/views.hpp"
#include "core/types.hpp"

namespace tovik_app_lib {

std::span<const Command> project_commands();

// The core error's text as a command's failure.
std::unexpected<std::string> core_failure(const tovik_core::TovikError& error);

// A copy of the first tree whose id is ID, taken under the store guard;
// "no such tree" when none has it, the link refusal when its root is a link
// now, and organize's refusal when its root is "/" or a system folder.
std::expected<tovik_core::types::Tree, std::string> tree_copy_by_id(AppState& state, std::string_view id);

// One file as the conflict view shows it: its text (possibly cut) and a
// remark, if any. Reads only what the view can show: regular files only (a
// FIFO is never waited on), the first 8000 characters, and the size from the
// file's metadata.
ShownText read_conflict_texts(const std::filesystem::path& path);

}  // namespace tovik_app_lib
