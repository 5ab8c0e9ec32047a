// The commands that put parts of a tree off limits and tie outside
// resources to it: lock_path, unlock_path, code_check_path, list_tree_nodes,
// attach_link and detach_link.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "core/error.hpp"
#include "core/store.hpp"
#include "core/types.hpp"

namespace tovik_app_lib {

std::span<const Command> lock_commands();

// Appends a link with a fresh id to the tree TREE_ID of STORE and gives that id.
tovik_core::Result<std::string> new_linked_resource(tovik_core::Store& store,
                                                    std::string_view tree_id, std::string label,
                                                    tovik_core::ResourceIdentity identity);

}  // namespace tovik_app_lib
