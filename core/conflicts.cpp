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

// A scan entry's folder (empty at the root) and name, as its path's bytes.
std::pair<std::string_view, std::string_view> split_rel(const fs::path& rel) {
  const std::string_view path = rel.native();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// NAME as text, invalid UTF-8 replaced (REPAIRED keeps it alive).
std::string_view name_text(std::string_view name, std::string& repaired) {
  if (text::is_valid_utf8(name)) return name;
  repaired = text::lossy_utf8(name);
  return repaired;
}

// Whether any rule could match NAME, judged from what each one needs: the
// sync marker, an opening parenthesis, or a stem that ends in "copy" or in a
// space and digits. Cheap enough for every file, so the patterns run on few.
bool may_be_copy(std::string_view name) {
  if (name.find(kSyncMarker) != std::string_view::npos) return true;
  if (name.find('(') != std::string_view::npos) return true;
  const std::size_t dot = name.rfind('.');
  const std::string_view stem =
      dot != std::string_view::npos && dot != 0 ? name.substr(0, dot) : name;
  std::size_t digits = stem.size();
  while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
  // A byte beyond ASCII may belong to a digit of another script.
  const auto beyond_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  if (digits < stem.size())
    return digits > 0 && (stem[digits - 1] == ' ' || beyond_ascii(stem[digits - 1]));
  if (!stem.empty() && beyond_ascii(stem.back())) return true;
  return stem.size() >= 4 && text::ascii_lower(stem.substr(stem.size() - 4)) == "copy";
}

}  // namespace

Result<std::vector<Conflict>> find_conflicts(const fs::path& root) {
  return find_conflicts(scan::scan(root));
}

std::vector<Conflict> find_conflicts(const scan::Scan& tree) {
  struct Candidate {
    const scan::ScanEntry* entry;
    std::string_view folder;
    Match match;
  };
  std::vector<Candidate> candidates;
  for (const scan::ScanEntry& e : tree.entries) {
    if (e.is_dir) continue;
    const auto [folder, name] = split_rel(e.rel_path);
    std::string repaired;
    const std::string_view text = name_text(name, repaired);
    if (!may_be_copy(text)) continue;
    if (auto match = match_name(text)) candidates.push_back({&e, folder, std::move(*match)});
  }
  if (candidates.empty()) return {};

  // The names of the files in each folder that holds a candidate.
  std::map<std::string_view, std::set<std::string>> names;
  for (const Candidate& c : candidates) names[c.folder];
  for (const scan::ScanEntry& e : tree.entries) {
    if (e.is_dir) continue;
    const auto [folder, name] = split_rel(e.rel_path);
    const auto in_folder = names.find(folder);
    if (in_folder == names.end()) continue;
    std::string repaired;
    in_folder->second.emplace(name_text(name, repaired));
  }

  std::vector<Conflict> found;
  for (Candidate& c : candidates) {
    const bool base_exists = names.at(c.folder).contains(c.match.base_name);
    if (c.match.kind == ConflictKind::NumberedDuplicate && !base_exists) continue;
    found.push_back(Conflict{c.entry->rel_path, c.entry->rel_path.parent_path() / c.match.base_name,
                             base_exists, c.match.kind});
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
