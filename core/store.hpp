// The adopted trees and the settings, loaded from and saved to the state
// directory; the edits change memory only until the caller saves, and
// update() is the one way two programs change trees.json without losing
// each other's changes.
#pragma once

#include <filesystem>
#include <functional>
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

  // How update() treats a trees.json that cannot be loaded.
  enum class Unreadable {
    // The load error is returned and nothing changes; a missing file is no
    // trees (a program that loads the store for each call).
    Fail,
    // The running program's answer: its own trees stand in for a file that
    // is missing or cannot be loaded, so one damaged file never empties the
    // list. An unloadable file is set aside first.
    UseHeld,
  };
  // Applies CHANGE to the trees as they are on disk now, under an exclusive
  // flock(2) on the lock file "trees.json.lock" in the state directory, saves
  // them atomically (Store::save) and makes this store hold the saved trees
  // (settings untouched). If CHANGE fails, nothing is saved, *this is
  // unchanged and CHANGE's error is returned. If the save fails, *this still
  // holds the changed trees (a failed save keeps the change in memory) and
  // the save error is returned.
  // With Unreadable::UseHeld, a trees.json that exists but cannot be loaded
  // is first renamed to "trees.json.unreadable-{UTC time, e.g.
  // 20261214T180501Z}" (never replacing an existing file: "-2", "-3"... are
  // added if taken) and a warning is logged; then CHANGE is applied to the
  // trees this store holds, as it is when the file is missing.
  Result<void> update(const std::function<Result<void>(Store&)>& change,
                      Unreadable unreadable = Unreadable::Fail);

  // Makes this store hold the trees trees.json holds now, read under a
  // shared flock on the lock file when it can be taken, so an update under
  // way in another program is seen whole. A missing file changes nothing; a
  // file that cannot be loaded changes nothing and gives the load error.
  // True when the trees changed.
  Result<bool> refresh_trees();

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
using Unreadable = store::Store::Unreadable;
}  // namespace tovik_core
