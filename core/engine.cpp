#include "core/engine.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <map>
#include <unordered_map>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tovik_core::engine {

namespace {

using scan::FileKind;
using scan::ScanEntry;

// Gathering stops at this depth: a kind or family folder has at most three components.
constexpr std::size_t kMaxDestinationComponents = 3;
constexpr std::size_t kMinGroup = 3;
constexpr std::size_t kMinFamilyLetters = 3;

// One spelling per path, so that paths equal by components share a key: the
// components joined by "/". Paths as the scan writes them are already in this
// form and are used as they stand.
bool is_plain_spelling(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path == "." || path.ends_with("/.")) return false;
  return path.find("//") == std::string_view::npos && path.find("/./") == std::string_view::npos;
}

std::string key_of(const fs::path& path) {
  if (is_plain_spelling(path.native())) return path.native();
  std::string key;
  for (const std::string_view part : paths::components(path)) {
    if (!key.empty() && key != "/") key += '/';
    key.append(part);
  }
  return key;
}

std::string child_key(std::string_view folder_key, std::string_view name) {
  std::string key;
  key.reserve(folder_key.size() + 1 + name.size());
  key.append(folder_key);
  if (!key.empty() && key != "/") key += '/';
  key.append(name);
  return key;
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
  if (run.size() < kMinFamilyLetters) return std::nullopt;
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

// Copies of keys that live as long as the planner, packed into large blocks:
// a million small strings would each cost an allocation and a free.
class KeyArena {
 public:
  std::string_view keep(std::string_view key) {
    if (blocks_.empty() || key.size() > kBlock - used_) {
      blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, key.size())));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(key.begin(), key.end(), at);
    used_ += key.size();
    return {at, key.size()};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = kBlock;
};

// What occupies each path, by key, in one open-addressed array: a lookup
// touches one slot and reads the key's bytes only when the full hash
// matches, so planning stays linear in time and memory traffic however
// large the tree. Keys must outlive the table.
class OccupantTable {
 public:
  explicit OccupantTable(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.resize(capacity);
  }

  // The occupants of KEY, or null when nothing holds it.
  std::uint8_t* find(std::string_view key) {
    Slot& slot = probe(key, std::hash<std::string_view>{}(key));
    return slot.used ? &slot.value : nullptr;
  }
  const std::uint8_t* find(std::string_view key) const {
    return const_cast<OccupantTable*>(this)->find(key);
  }

  // The occupants of KEY, added as none when new; KEEP gives the key to
  // store when it is new.
  template <typename Keep>
  std::uint8_t& at(std::string_view key, Keep&& keep) {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    Slot* slot = &probe(key, hash);
    if (slot->used) return slot->value;
    if (2 * (size_ + 1) > slots_.size()) {
      grow();
      slot = &probe(key, hash);
    }
    const std::string_view kept = keep(key);
    *slot = Slot{hash, kept.data(), static_cast<std::uint32_t>(kept.size()), 0, true};
    ++size_;
    return slot->value;
  }

 private:
  // 24 bytes: the table holds a few million of them at a million files.
  struct Slot {
    std::size_t hash = 0;
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint8_t value = 0;
    bool used = false;
  };
  static_assert(sizeof(Slot) == 24);

  Slot& probe(std::string_view key, std::size_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used) return slot;
      if (slot.hash == hash && std::string_view(slot.data, slot.size) == key) return slot;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

struct Child {
  const ScanEntry* entry;
  std::string_view name;  // the raw last component of its path
};

class Planner {
 public:
  Planner(const scan::Scan& scan, const types::Locks& locks,
          std::optional<std::chrono::nanoseconds> min_age)
      : scan_(scan), locks_(locks), min_age_(min_age) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    now_ = to_file_time(now);
    if (min_age_) old_enough_before_ = to_file_time(now - *min_age_);
  }

  Plan run() {
    index_scan();
    for (const fs::path* folder : folder_list()) plan_folder(*folder);
    std::string text = summary();
    return Plan{scan_.root, std::move(actions_), std::move(text)};
  }

 private:
  // What holds a path: the scan (a folder, or anything else) or this plan.
  enum Occupant : std::uint8_t {
    kScanFolder = 1,
    kScanOther = 2,
    kMoveTarget = 4,
    kCreatedDir = 8
  };

  static scan::FileTime to_file_time(std::chrono::nanoseconds since_epoch) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    return scan::FileTime{secs.count(), static_cast<std::uint32_t>((since_epoch - secs).count())};
  }

  // A key for PATH that lives as long as the planner: the path's own text
  // when it is spelled plainly, else a kept copy of the key.
  std::string_view stable_key(const fs::path& path) {
    if (is_plain_spelling(path.native())) return path.native();
    return kept_keys_.keep(key_of(path));
  }

  std::uint8_t& occupants_of(std::string_view key) {
    return occupants_.at(key, [this](std::string_view k) { return kept_keys_.keep(k); });
  }

  void mark(const std::string& key, Occupant occupant) { occupants_of(key) |= occupant; }

  static std::string_view parent_key(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    if (slash == std::string_view::npos) return {};
    return key.substr(0, slash == 0 ? 1 : slash);
  }

  // Groups the entries by parent folder and notes every path the scan holds.
  void index_scan() {
    // Siblings mostly come one after another: their folder is looked up once.
    std::string_view last_parent;
    std::vector<Child>* siblings = nullptr;
    for (const ScanEntry& entry : scan_.entries) {
      const std::string_view key = stable_key(entry.rel_path);
      if (key.empty()) continue;
      const std::string_view parent = parent_key(key);
      const std::string_view name =
          key.substr(parent.empty() ? 0 : parent.size() + (parent != "/"));
      if (!siblings || parent != last_parent) {
        siblings = &children_[parent];
        last_parent = parent;
      }
      siblings->push_back(Child{&entry, name});
      occupants_.at(key, [](std::string_view k) { return k; }) |=
          entry.is_dir ? kScanFolder : kScanOther;
    }
  }

  // The root, then every unlocked folder, in component order.
  std::vector<const fs::path*> folder_list() const {
    std::vector<const fs::path*> folders{&root_rel_};
    for (const ScanEntry& entry : scan_.entries)
      if (entry.is_dir && !is_locked(entry.rel_path)) folders.push_back(&entry.rel_path);
    std::stable_sort(folders.begin(), folders.end(), [](const fs::path* a, const fs::path* b) {
      return paths::compare_components(*a, *b) < 0;
    });
    folders.erase(std::unique(folders.begin(), folders.end(),
                              [](const fs::path* a, const fs::path* b) {
                                return paths::components_equal(*a, *b);
                              }),
                  folders.end());
    return folders;
  }

  // A candidate's name is text: it is part of a path that is.
  bool is_candidate(const Child& file) const {
    if (file.entry->dataless) return false;
    // A receipt records paths as text: a move it could not record could not be undone.
    if (!text::is_valid_utf8(file.entry->rel_path.native())) return false;
    if (scan::is_noise(file.name) || scan::is_conflict_artifact(file.name)) return false;
    if (!min_age_ || !file.entry->modified) return true;
    const scan::FileTime modified = *file.entry->modified;
    return modified > now_ || modified <= old_enough_before_;
  }

  bool is_locked(const fs::path& path) const {
    return !locks_.relative.empty() && locks_.is_locked(path);
  }
  bool is_locked(const std::string& key) const {
    return !locks_.relative.empty() && locks_.is_locked(fs::path(key));
  }

  // A move may land only where the scan holds nothing and no earlier action
  // of this plan lands or makes a folder: such a move would fail on every
  // pass and stall the change set it belongs to. Claims the path when free.
  bool claim_target(const std::string& target_key) {
    std::uint8_t& occupants = occupants_of(target_key);
    if (occupants != 0) return false;
    occupants = kMoveTarget;
    return true;
  }

  // Files can be gathered into a folder only when no file or link holds its
  // path and no earlier move of this plan lands there.
  bool folder_free(const std::string& folder_key) const {
    const std::uint8_t* found = occupants_.find(folder_key);
    return !found || (*found & (kScanOther | kMoveTarget)) == 0;
  }

  void plan_move(const fs::path& from, std::string target_key, std::string reason,
                 Confidence confidence) {
    actions_.push_back({PlannedAction::Move{from, fs::path(std::move(target_key)),
                                            std::move(reason), confidence}});
  }

  void plan_folder(const fs::path& folder) {
    if (is_locked(folder)) return;
    const std::string_view folder_key = stable_key(folder);
    std::vector<Child> files;
    std::size_t sub_folders = 0;
    if (const auto found = children_.find(folder_key); found != children_.end()) {
      for (const Child& child : found->second) {
        if (child.entry->is_dir)
          ++sub_folders;
        else
          files.push_back(child);
      }
    }

    if (!folder_key.empty() && files.size() == 1 && sub_folders == 0) {
      lift_lone_file(folder, folder_key, files.front());
      return;
    }

    std::vector<Child> candidates;
    for (const Child& file : files)
      if (is_candidate(file)) candidates.push_back(file);
    if (candidates.empty()) return;

    const std::string own = normalize_name(own_name(folder_key.empty() ? scan_.root : folder));
    gather_kinds(folder_key, candidates, own);
    gather_families(folder_key, candidates, own);
  }

  void lift_lone_file(const fs::path& folder, std::string_view folder_key, const Child& file) {
    if (!is_candidate(file)) return;
    std::string target_key = child_key(parent_key(folder_key), file.name);
    if (is_locked(file.entry->rel_path) || is_locked(target_key) || !claim_target(target_key))
      return;
    plan_move(
        file.entry->rel_path, std::move(target_key),
        own_name(folder) + "/ holds just one file, lifting it back up so the folder stays light",
        Confidence::Medium);
  }

  // Plans a create-dir of FOLDER_KEY/NAME followed by the moves of GROUP into
  // it; nothing when the folder may not be gathered into or no file can move.
  void gather(std::string_view folder_key, std::string_view name,
              const std::vector<const Child*>& group, Confidence confidence,
              const std::string& move_reason, std::string_view create_reason_tail) {
    const std::string destination_key = child_key(folder_key, name);
    const fs::path destination(destination_key);
    if (is_locked(destination) ||
        paths::components(destination).size() > kMaxDestinationComponents ||
        !folder_free(destination_key))
      return;

    const std::size_t create_at = actions_.size();
    actions_.push_back({PlannedAction::CreateDir{destination, {}}});
    std::size_t planned = 0;
    for (const Child* file : group) {
      // A child of the folder lies under the destination only by being it.
      if (file->name == name) continue;
      std::string target_key = child_key(destination_key, file->name);
      if (is_locked(file->entry->rel_path) || is_locked(target_key) || !claim_target(target_key))
        continue;
      plan_move(file->entry->rel_path, std::move(target_key), move_reason, confidence);
      ++planned;
    }
    if (planned == 0) {
      actions_.erase(actions_.begin() + static_cast<std::ptrdiff_t>(create_at));
      return;
    }
    mark(destination_key, kCreatedDir);
    std::get<PlannedAction::CreateDir>(actions_[create_at].value).reason =
        std::to_string(planned) + std::string(create_reason_tail);
  }

  void gather_kinds(std::string_view folder_key, const std::vector<Child>& candidates,
                    std::string_view own) {
    // Keyed by folder name, so groups come in byte order of that name.
    std::map<std::string_view, std::vector<const Child*>> groups;
    for (const Child& file : candidates)
      if (const auto name = kind_folder(file.entry->kind); !name.empty())
        groups[name].push_back(&file);

    for (const auto& [name, group] : groups) {
      if (group.size() < kMinGroup || folder_already_named(name, own)) continue;
      const std::string word(scan::to_string(group.front()->entry->kind));
      const std::string folder(name);
      gather(folder_key, name, group, Confidence::High,
             "a " + word + " file, filing it under " + folder + "/",
             " " + word + " files piled up, gathering them into " + folder + "/");
    }
  }

  // Only kinds without a kind folder join families, so nothing gathered by
  // kind is considered here again.
  void gather_families(std::string_view folder_key, const std::vector<Child>& candidates,
                       std::string_view own) {
    std::map<std::string, std::vector<const Child*>> families;
    for (const Child& file : candidates) {
      if (!joins_families(file.entry->kind)) continue;
      if (auto key = family_stem(file.name)) families[*key].push_back(&file);
    }

    for (const auto& [key, family] : families) {
      if (family.size() < kMinGroup || folder_already_named(key, own)) continue;
      const FileKind kind = family.front()->entry->kind;
      if (!std::all_of(family.begin(), family.end(),
                       [&](const Child* file) { return file->entry->kind == kind; }))
        continue;
      gather(folder_key, key, family, Confidence::Medium,
             "shares the " + key + " name, keeping it with its siblings",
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
  const std::optional<std::chrono::nanoseconds> min_age_;
  scan::FileTime now_;
  scan::FileTime old_enough_before_;
  const fs::path root_rel_;

  KeyArena kept_keys_;  // keys that are not a path's own text
  std::unordered_map<std::string_view, std::vector<Child>> children_;
  // Every entry of the scan; move targets and new folders grow it once.
  OccupantTable occupants_{scan_.entries.size()};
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
