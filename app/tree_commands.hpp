// The commands that manage the list of trees and each tree's own settings:
// adopt_tree, create_tree, release_tree, set_tree_mode, set_tree_settle and
// set_tree_preferences.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "app/command.hpp"
#include "core/error.hpp"
#include "core/store.hpp"
#include "core/types.hpp"

namespace tovik_app_lib {

std::span<const Command> tree_commands();

// Adopts the existing folder PATH (as given) as a new tree at the end of
// STORE: "/" and the system's own folders are refused as organize refuses
// them, then the folder is checked, canonicalised, refused when a tree already
// has that root, scanned for its first locks; the new tree takes the
// settings' default mode and settle time. Gives the new tree's id.
tovik_core::Result<std::string> new_tree_record(tovik_core::Store& store, std::string name,
                                                const std::filesystem::path& path,
                                                tovik_core::LockPolicy policy);

// Creates the folder PATH with its missing parents, only when nothing is
// there yet and it is not among the system's own folders, then adopts it.
// A folder made before a failed adoption stays.
tovik_core::Result<std::string> checked_tree_for_folder(tovik_core::Store& store, std::string name,
                                                        const std::filesystem::path& path,
                                                        tovik_core::LockPolicy policy);

}  // namespace tovik_app_lib
