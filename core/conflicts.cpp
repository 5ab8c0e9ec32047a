#include "core/conflicts.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"

namespace tovik_core::conflicts {

namespace {

// Unicode White_Space, written out because RE2's \s is ASCII-only.
#define TOVIK_WHITE_SPACE \
  "\\x{9}-\\x{D} "        \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

constexpr std::string_view kSyncMarker = ".sync-conflict";

const RE2& compiled(const char* pattern) {
  // Leaked on purpose: shared by every thread for the life of the process.
  const RE2* re = new RE2(pattern);
  if (!re->ok()) std::abort();
  return *re;
}

const RE2& conflicted_copy_re() {
  static const RE2& re = compiled("(?i)[" TOVIK_WHITE_SPACE "]*\\(conflicted copy[^)]*\\)");
  return re;
}

const RE2& copy_suffix_re() {
  static const RE2& re = compiled("(?i) copy( \\p{Nd}+)?$");
  return re;
}

const RE2& numbered_re() {
  static const RE2& re = compiled("^(.*[^" TOVIK_WHITE_SPACE "]) \\p{Nd}+$");
  return re;
}

#undef TOVIK_WHITE_SPACE

// Where the leftmost match of RE starts and ends in TEXT.
std::optional<std::pair<std::size_t, std::size_t>> leftmost(const RE2& re, std::string_view text) {
  re2::StringPiece match;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match,
                1))
    return std::nullopt;
  const auto start = static_cast<std::size_t>(match.data() - text.data());
  return std::pair{start, start + match.size()};
}

// TEXT without the Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
  const std::string_view kept = text::trim(text);
  if (kept.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
}

struct Match {
  std::string base_name;
  ConflictKind kind;
};

// The four rules, in order; the first that yields a base name decides.
std::optional<Match> match_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();

  if (const std::size_t marker = name.find(kSyncMarker); marker != std::string_view::npos) {
    // A copy of a file without extension has only the marker's own tail
    // after its last dot; that tail is no extension of the original.
    const std::string_view kept_ext = ext.starts_with(kSyncMarker) ? std::string_view() : ext;
    return Match{std::string(name.substr(0, marker)) + std::string(kept_ext),
                 ConflictKind::SyncConflict};
  }
  if (const auto m = leftmost(conflicted_copy_re(), stem)) {
    const std::string rest =
        std::string(stem.substr(0, m->first)) + std::string(stem.substr(m->second));
    const std::string_view left = text::trim(rest);
    if (!left.empty())
      return Match{std::string(left) + std::string(ext), ConflictKind::DuplicateCopy};
  }
  if (const auto m = leftmost(copy_suffix_re(), stem)) {
    const std::string_view left = trim_end(stem.substr(0, m->first));
    if (!left.empty())
      return Match{std::string(left) + std::string(ext), ConflictKind::DuplicateCopy};
  }
  re2::StringPiece before;
  if (RE2::FullMatch(re2::StringPiece(stem.data(), stem.size()), numbered_re(), &before))
    return Match{std::string(before.data(), before.size()) + std::string(ext),
                 ConflictKind::NumberedDuplicate};
  return std::nullopt;
}

}  // namespace

Result<std::vector<Conflict>> find_conflicts(const fs::path& root) {
  return find_conflicts(scan::scan(root));
}

std::vector<Conflict> find_conflicts(const scan::Scan& tree) {

  // The names of the files in each folder, by the folder's relative path.
  std::map<std::string, std::set<std::string>> names;
  for (const scan::ScanEntry& e : tree.entries)
    if (!e.is_dir)
      names[e.rel_path.parent_path().native()].insert(paths::file_name_text(e.rel_path));

  std::vector<Conflict> found;
  for (const scan::ScanEntry& e : tree.entries) {
    if (e.is_dir) continue;
    auto match = match_name(paths::file_name_text(e.rel_path));
    if (!match) continue;
    const fs::path folder = e.rel_path.parent_path();
    const auto in_folder = names.find(folder.native());
    const bool base_exists =
        in_folder != names.end() && in_folder->second.contains(match->base_name);
    if (match->kind == ConflictKind::NumberedDuplicate && !base_exists) continue;
    found.push_back(Conflict{e.rel_path, folder / match->base_name, base_exists, match->kind});
  }
  std::stable_sort(found.begin(), found.end(), [](const Conflict& a, const Conflict& b) {
    return paths::compare_components(a.copy, b.copy) < 0;
  });
  return found;
}

std::string_view kind_label(ConflictKind kind) {
  switch (kind) {
    case ConflictKind::SyncConflict:
      return "a sync conflict copy";
    case ConflictKind::DuplicateCopy:
      return "a duplicate copy";
    case ConflictKind::NumberedDuplicate:
      return "a numbered duplicate";
  }
  return "a sync conflict copy";
}

}  // namespace tovik_core::conflicts
