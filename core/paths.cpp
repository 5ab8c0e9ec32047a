/*
 * Splits paths into byte-slice components and builds ordering, equality, prefix tests and keys on
 * them, so one folder spelled with extra separators or dots compares equal. The views that
 * components returns point into the given path and are valid only while it lives. Everything
 * except canonical_or_given and same_root works on text alone, without touching the file system.
 */
#include "core/paths.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

#include "core/text.hpp"

namespace tovik_core::paths {

std::vector<std::string_view> components(const fs::path& path) {
  const std::string_view s = path.native();
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    // An absolute path's leading separators, however many, become the single component "/".
    out.emplace_back(s.substr(0, 1));
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view part = s.substr(i, end - i);
    // A "." survives only as the very first component of a relative path: "./a/." gives ".", "a",
    // while "/./a" gives "/", "a".
    if (!part.empty() && !(part == "." && !(first && out.empty()))) out.push_back(part);
    first = false;
    i = end;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

std::strong_ordering compare_components(const fs::path& a, const fs::path& b) {
  const auto ca = components(a);
  const auto cb = components(b);
  const std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i) {
    // string_view compares as unsigned bytes (char_traits<char>).
    const int c = ca[i].compare(cb[i]);
    // Component order differs from byte order: "a/b" sorts before "a.b" because "a" is a prefix of
    // "a.b".
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return ca.size() <=> cb.size();
}

bool components_equal(const fs::path& a, const fs::path& b) {
  return compare_components(a, b) == 0;
}

bool same_path(const fs::path& a, const fs::path& b) {
  // Byte equality is tried first, which avoids splitting both paths.
  return a.native() == b.native() || components_equal(a, b);
}

bool has_component_prefix(const fs::path& path, const fs::path& prefix) {
  const auto cp = components(path);
  const auto cx = components(prefix);
  // An empty prefix matches every path, and whole components must match, so "a/bc" is not under
  // "a/b".
  if (cx.size() > cp.size()) return false;
  for (std::size_t i = 0; i < cx.size(); ++i)
    if (cp[i] != cx[i]) return false;
  return true;
}

fs::path strip_component_prefix(const fs::path& path, const fs::path& prefix) {
  const auto cp = components(path);
  // Only the prefix's component count is used, not its content.
  const std::size_t skip = components(prefix).size();
  fs::path out;
  for (std::size_t i = skip; i < cp.size(); ++i) out /= fs::path(std::string(cp[i]));
  return out;
}

bool is_plain_relative(const fs::path& path) {
  // An empty path has no components and counts as plain.
  for (const auto c : components(path))
    if (c == ".." || c == "/") return false;
  return true;
}

Result<void> check_inside(const fs::path& path) {
  if (!is_plain_relative(path)) return std::unexpected(TovikError::outside_root(path));
  return {};
}

fs::path canonical_or_given(const fs::path& path) {
  // c_str would end at the NUL and resolve a different path, so such a path is returned as given.
  if (path.native().find('\0') != std::string::npos) return path;
  // Given null, realpath allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return path;
  return fs::path(real.get());
}

bool same_root(const fs::path& a, const fs::path& b) {
  return same_path(canonical_or_given(a), canonical_or_given(b));
}

std::string file_name_text(const fs::path& path) {
  const auto parts = components(path);
  if (parts.empty()) return {};
  return text::lossy_utf8(parts.back());
}

// "./a//b" and "a/b" both give the key "a/b".
std::string key_of(const fs::path& rel) {
  std::string key;
  for (const std::string_view part : components(rel)) {
    if (part == ".") continue;
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

}  // namespace tovik_core::paths
