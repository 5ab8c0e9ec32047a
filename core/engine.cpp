#include "core/engine.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tovik_core::engine {

namespace {

using scan::FileKind;
using scan::ScanEntry;

// Gathering stops at this depth: a kind or family folder has at most three components.
constexpr std::size_t kMaxDestinationComponents = 3;
constexpr std::size_t kMinGroup = 3;

// One spelling per path: its components joined by "/", so that paths equal by
// components share a key.
std::string key_of(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) key += '/';
    key.append(parts[i]);
  }
  return key;
}

std::string key_of(const fs::path& path) {
  const auto parts = paths::components(path);
  return key_of(parts, parts.size());
}

fs::path join(const fs::path& folder, std::string_view name) {
  return folder.empty() ? fs::path(std::string(name)) : folder / std::string(name);
}

// A folder's own name as text; empty when the path ends in no name (as "/" does).
std::string own_name(const fs::path& path) {
  const auto parts = paths::components(path);
  if (parts.empty()) return {};
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return {};
  return text::lossy_utf8(last);
}

std::string normalize_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += c;
  }
  return out;
}

bool folder_already_named(std::string_view proposed, std::string_view normalized_folder) {
  const std::string normalized = normalize_name(proposed);
  return !normalized.empty() && normalized_folder.find(normalized) != std::string::npos;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The lower-cased leading letters of the stem, once a date written at its
// front is dropped; none when fewer than three letters remain.
std::optional<std::string> family_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  if (const auto date = scan::parse_date(stem)) {
    std::string compact = *date;
    std::erase(compact, '-');
    if (stem.find(*date) != std::string_view::npos ||
        stem.find(compact) != std::string_view::npos) {
      const auto first_letter = std::find_if(stem.begin(), stem.end(), is_ascii_letter);
      stem = stem.substr(static_cast<std::size_t>(first_letter - stem.begin()));
    }
  }
  const auto run_end = std::find_if_not(stem.begin(), stem.end(), is_ascii_letter);
  const std::string_view run = stem.substr(0, static_cast<std::size_t>(run_end - stem.begin()));
  if (run.size() < kMinGroup) return std::nullopt;
  return text::ascii_lower(run);
}

std::string_view kind_folder(FileKind kind) {
  switch (kind) {
    case FileKind::Meeting:
      return "meetings";
    case FileKind::Brief:
      return "briefs";
    case FileKind::Presentation:
      return "presentations";
    case FileKind::Pdf:
      return "references";
    case FileKind::Image:
      return "images";
    case FileKind::Data:
      return "data";
    default:
      return {};
  }
}

bool joins_families(FileKind kind) {
  return kind == FileKind::Note || kind == FileKind::Code || kind == FileKind::Page ||
         kind == FileKind::File;
}

struct Child {
  const ScanEntry* entry;
  std::string_view name;  // the raw last component of its path
};

class Planner {
 public:
  Planner(const scan::Scan& scan, const types::Locks& locks,
          std::optional<std::chrono::nanoseconds> min_age)
      : scan_(scan), locks_(locks), min_age_(min_age) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    now_ = to_file_time(std::chrono::duration_cast<std::chrono::nanoseconds>(now));
    if (min_age_) {
      old_enough_before_ =
          to_file_time(std::chrono::duration_cast<std::chrono::nanoseconds>(now) - *min_age_);
    }
  }

  Plan run() {
    index_scan();
    for (const fs::path& folder : folder_list()) plan_folder(folder);
    return Plan{scan_.root, std::move(actions_), summary()};
  }

 private:
  static scan::FileTime to_file_time(std::chrono::nanoseconds since_epoch) {
    auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = since_epoch - secs;
    return scan::FileTime{secs.count(), static_cast<std::uint32_t>(nanos.count())};
  }

  // Groups the entries by parent and notes every path the scan holds.
  void index_scan() {
    held_.reserve(scan_.entries.size());
    for (const ScanEntry& entry : scan_.entries) {
      const auto parts = paths::components(entry.rel_path);
      if (parts.empty()) continue;
      children_[key_of(parts, parts.size() - 1)].push_back(Child{&entry, parts.back()});
      held_.emplace(key_of(parts, parts.size()), entry.is_dir);
    }
  }

  std::vector<fs::path> folder_list() const {
    std::vector<fs::path> folders{fs::path()};
    for (const ScanEntry& entry : scan_.entries)
      if (entry.is_dir && !locks_.is_locked(entry.rel_path)) folders.push_back(entry.rel_path);
    std::stable_sort(folders.begin(), folders.end(), paths::PathLess{});
    folders.erase(std::unique(folders.begin(), folders.end(), paths::components_equal),
                  folders.end());
    return folders;
  }

  bool is_candidate(const Child& file) const {
    const std::string name = text::lossy_utf8(file.name);
    if (scan::is_noise(name) || scan::is_conflict_artifact(name)) return false;
    if (file.entry->dataless) return false;
    if (!min_age_ || !file.entry->modified) return true;
    const scan::FileTime modified = *file.entry->modified;
    return modified > now_ || modified <= old_enough_before_;
  }

  // A move may land only where the scan holds nothing and no earlier action
  // of this plan lands or creates a folder: such a move would fail on every
  // pass and stall the whole change set.
  bool target_free(const fs::path& target) const {
    const std::string key = key_of(target);
    return !held_.contains(key) && !planned_.contains(key) && !created_.contains(key);
  }

  // A folder can be gathered into only when no file (or link) holds its path
  // in the scan and no earlier move of this plan lands there.
  bool folder_free(const fs::path& destination) const {
    const std::string key = key_of(destination);
    const auto held = held_.find(key);
    if (held != held_.end() && !held->second) return false;
    return !planned_.contains(key);
  }

  void plan_move(const fs::path& from, fs::path to, std::string reason, Confidence confidence) {
    planned_.insert(key_of(to));
    actions_.push_back({PlannedAction::Move{from, std::move(to), std::move(reason), confidence}});
  }

  void plan_folder(const fs::path& folder) {
    if (locks_.is_locked(folder)) return;
    std::vector<Child> files;
    std::size_t sub_folders = 0;
    if (const auto found = children_.find(key_of(folder)); found != children_.end()) {
      for (const Child& child : found->second) {
        if (child.entry->is_dir)
          ++sub_folders;
        else
          files.push_back(child);
      }
    }

    if (!folder.empty() && files.size() == 1 && sub_folders == 0) {
      lift_lone_file(folder, files.front());
      return;
    }

    moved_.clear();
    std::vector<Child> candidates;
    for (const Child& file : files)
      if (is_candidate(file)) candidates.push_back(file);
    if (candidates.empty()) return;

    const std::string normalized_own =
        normalize_name(own_name(folder.empty() ? scan_.root : folder));
    gather_kinds(folder, candidates, normalized_own);
    gather_families(folder, candidates, normalized_own);
  }

  void lift_lone_file(const fs::path& folder, const Child& file) {
    if (!is_candidate(file)) return;
    const auto parts = paths::components(folder);
    const fs::path parent(key_of(parts, parts.size() - 1));
    fs::path target = join(parent, file.name);
    if (locks_.is_locked(file.entry->rel_path) || locks_.is_locked(target)) return;
    if (!target_free(target)) return;
    plan_move(
        file.entry->rel_path, std::move(target),
        own_name(folder) + "/ holds just one file, lifting it back up so the folder stays light",
        Confidence::Medium);
  }

  // Whether a group may be gathered into DESTINATION at all.
  bool may_gather(const fs::path& destination) const {
    return !locks_.is_locked(destination) &&
           paths::components(destination).size() <= kMaxDestinationComponents &&
           folder_free(destination);
  }

  // Plans a create-dir of DESTINATION followed by the moves of GROUP into it;
  // nothing when no file of the group can move.
  void gather(const fs::path& destination, const std::vector<const Child*>& group,
              Confidence confidence, const std::string& move_reason,
              std::string_view create_reason_tail) {
    const std::size_t create_at = actions_.size();
    actions_.push_back({PlannedAction::CreateDir{destination, {}}});
    std::size_t planned = 0;
    for (const Child* file : group) {
      const fs::path& from = file->entry->rel_path;
      if (paths::has_component_prefix(from, destination)) continue;
      fs::path target = destination / std::string(file->name);
      if (locks_.is_locked(from) || locks_.is_locked(target) || !target_free(target)) continue;
      moved_.insert(file->entry);
      plan_move(from, std::move(target), move_reason, confidence);
      ++planned;
    }
    if (planned == 0) {
      actions_.erase(actions_.begin() + static_cast<std::ptrdiff_t>(create_at));
      return;
    }
    created_.insert(key_of(destination));
    std::get<PlannedAction::CreateDir>(actions_[create_at].value).reason =
        std::to_string(planned) + std::string(create_reason_tail);
  }

  void gather_kinds(const fs::path& folder, const std::vector<Child>& candidates,
                    std::string_view normalized_own) {
    // Keyed by folder name, so groups come in byte order of that name.
    std::map<std::string_view, std::vector<const Child*>> groups;
    for (const Child& file : candidates)
      if (const auto name = kind_folder(file.entry->kind); !name.empty())
        groups[name].push_back(&file);

    for (const auto& [name, group] : groups) {
      if (group.size() < kMinGroup || folder_already_named(name, normalized_own)) continue;
      const fs::path destination = join(folder, name);
      if (!may_gather(destination)) continue;
      const std::string word(scan::to_string(group.front()->entry->kind));
      const std::string move_reason =
          "a " + word + " file, filing it under " + std::string(name) + "/";
      gather(destination, group, Confidence::High, move_reason,
             " " + word + " files piled up, gathering them into " + std::string(name) + "/");
    }
  }

  void gather_families(const fs::path& folder, const std::vector<Child>& candidates,
                       std::string_view normalized_own) {
    std::map<std::string, std::vector<const Child*>> families;
    for (const Child& file : candidates) {
      if (moved_.contains(file.entry) || !joins_families(file.entry->kind)) continue;
      if (auto key = family_stem(text::lossy_utf8(file.name))) families[*key].push_back(&file);
    }

    for (const auto& [key, family] : families) {
      if (family.size() < kMinGroup || folder_already_named(key, normalized_own)) continue;
      const FileKind kind = family.front()->entry->kind;
      if (!std::all_of(family.begin(), family.end(),
                       [&](const Child* file) { return file->entry->kind == kind; }))
        continue;
      const fs::path destination = join(folder, key);
      if (!may_gather(destination)) continue;
      const std::string move_reason = "shares the " + key + " name, keeping it with its siblings";
      gather(destination, family, Confidence::Medium, move_reason,
             " files share the " + key + " name, gathering them into " + key + "/");
    }
  }

  std::string summary() const {
    if (actions_.empty()) return "nothing to tend. the folder looks settled.";
    std::size_t creates = 0, moves = 0;
    for (const PlannedAction& action : actions_) {
      if (std::holds_alternative<PlannedAction::CreateDir>(action.value)) ++creates;
      if (std::holds_alternative<PlannedAction::Move>(action.value)) ++moves;
    }
    if (creates > 0)
      return "gathering " + std::to_string(moves) + " files into " + std::to_string(creates) +
             " folders";
    return "tidying " + std::to_string(moves) + " files into place";
  }

  const scan::Scan& scan_;
  const types::Locks& locks_;
  std::optional<std::chrono::nanoseconds> min_age_;
  scan::FileTime now_;
  scan::FileTime old_enough_before_;

  std::unordered_map<std::string, std::vector<Child>> children_;
  std::unordered_map<std::string, bool> held_;  // path -> is a folder
  std::unordered_set<std::string> planned_;     // move targets so far
  std::unordered_set<std::string> created_;     // create-dir paths so far
  std::unordered_set<const ScanEntry*> moved_;  // gathered from the current folder
  std::vector<PlannedAction> actions_;
};

}  // namespace

std::string_view to_string(Confidence confidence) {
  switch (confidence) {
    case Confidence::Low:
      return "low";
    case Confidence::Medium:
      return "medium";
    case Confidence::High:
      return "high";
  }
  return "low";
}

std::string_view PlannedAction::op() const {
  static constexpr std::array<std::string_view, 5> kOps = {"create-dir", "move", "rename", "merge",
                                                           "update-doc"};
  return kOps[value.index()];
}

Plan HeuristicTender::plan(const scan::Scan& scan, const std::vector<std::string>& /*preferences*/,
                           const types::Locks& locks) {
  return Planner(scan, locks, min_age).run();
}

}  // namespace tovik_core::engine
