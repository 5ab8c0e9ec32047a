// Paths taken by components: the component order used wherever tree-relative
// paths are sorted, component equality, and the plain-components test that
// keeps every write inside a tree.
#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tovik_core::paths {

namespace fs = std::filesystem;

// The components of PATH: repeated separators, a trailing separator and "."
// inside the path are ignored; a leading "." is a component of its own, ".."
// is a component, and an absolute path starts with the component "/".
std::vector<std::string_view> components(const fs::path& path);

// Component by component, each as bytes; a path that runs out first is less.
std::strong_ordering compare_components(const fs::path& a, const fs::path& b);
bool components_equal(const fs::path& a, const fs::path& b);
// Equal bytes, or equal components.
bool same_path(const fs::path& a, const fs::path& b);

struct PathLess {
  bool operator()(const fs::path& a, const fs::path& b) const {
    return compare_components(a, b) < 0;
  }
};

// Whether every component of PREFIX equals the one at the same place in PATH.
bool has_component_prefix(const fs::path& path, const fs::path& prefix);
// PATH with the components of PREFIX removed from its front (PREFIX must be one).
fs::path strip_component_prefix(const fs::path& path, const fs::path& prefix);

// Every component is a plain name or ".": no "..", no root.
bool is_plain_relative(const fs::path& path);
// OutsideRoot with PATH unless it is plain.
Result<void> check_inside(const fs::path& path);

// The real path the system resolves PATH to, or PATH as given when that fails.
fs::path canonical_or_given(const fs::path& path);
// Two tree roots name one folder once both are resolved.
bool same_root(const fs::path& a, const fs::path& b);

// A relative path as one text, its components joined by '/' with "."
// left out, so "./a/b" and "a//b" are one key.
std::string key_of(const fs::path& rel);

// The text of the last component (lossy UTF-8), empty when there is none.
std::string file_name_text(const fs::path& path);

}  // namespace tovik_core::paths
