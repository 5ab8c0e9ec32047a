// The adopted trees and the settings, loaded from and saved to the state
// directory; the edits change memory only until the caller saves.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/meeting_config.hpp"
#include "core/settings.hpp"
#include "core/types.hpp"

namespace tovik_core::store {

struct Store {
  std::vector<types::Tree> trees;
  settings::Settings settings;

  // settings.json, then trees.json (a missing file is no trees).
  static Result<Store> load();
  // Writes trees.json; the settings are saved by Settings::save.
  Result<void> save() const;

  // The first tree in list order whose id is ID.
  const types::Tree* get(std::string_view id) const;
  types::Tree* get_mut(std::string_view id);

  // The tree whose root names FOLDER once both are resolved; not a tree
  // that merely contains it.
  const types::Tree* get_by_root(const std::filesystem::path& folder) const;
  types::Tree* get_by_root(const std::filesystem::path& folder);

  Result<void> set_meeting_source(std::string_view tree_id,
                                  std::optional<meetings::MeetingSourceConfig> source);
  Result<void> detach_link(std::string_view tree_id, std::string_view link_id);
  Result<types::Tree> release(std::string_view tree_id);
};

}  // namespace tovik_core::store

namespace tovik_core {
using store::Store;
}  // namespace tovik_core
