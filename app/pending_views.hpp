// Stand-ins for the view builders until the views module provides them;
// removed when it lands. Their own namespace keeps both linkable meanwhile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "core/engine.hpp"
#include "core/receipt.hpp"
#include "core/settings.hpp"

namespace tovik_app_lib::pending_views {

std::string display_path(const std::filesystem::path& path);
std::string now_rfc3339();
Json action_view(const tovik_core::engine::PlannedAction& action);
Json receipt_view(const tovik_core::Receipt& receipt);
Json preview_view(std::string_view tree_id, const tovik_core::engine::Plan& plan,
                  const std::vector<std::string>& doc_writes);

}  // namespace tovik_app_lib::pending_views

namespace tovik_app_lib::pending_views {
Json settings_view(const tovik_core::Settings& settings);
}  // namespace tovik_app_lib::pending_views
