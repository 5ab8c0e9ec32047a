#include "core/history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace tovik_core::history {

namespace {

// A tree-relative path as plain components joined by "/"; "" is the root.
std::string key_of(const fs::path& path) {
  std::string key;
  for (const std::string_view part : paths::components(path)) {
    if (part == "." || part == "/") continue;
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

std::string folder_of(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return n == 1 ? "one " + std::string(one) : std::to_string(n) + " " + std::string(many);
}

std::string shown(const std::string& key) {
  return key.empty() ? "the top folder" : text::lossy_utf8(key);
}

// "a", "a and b", "a, b and c".
bool is_agent_doc(const std::string& key) {
  return key == "AGENTS.md" || key == "CLAUDE.md";
}

bool is_filed_note(const std::string& key) {
  return key.starts_with("archive/");
}

// One or many documents: the one by its path, many by their count.
std::string documents(std::string_view verb, const std::set<std::string>& keys,
                      std::string_view many) {
  if (keys.size() == 1) return std::string(verb) + " " + text::lossy_utf8(*keys.begin());
  return std::string(verb) + " " + std::to_string(keys.size()) + " " + std::string(many);
}

}  // namespace

std::string describe(const Receipt& receipt) {
  std::size_t moves = 0, renames = 0;
  std::set<std::string> into;  // the folders moves went into
  std::vector<std::string> made;
  std::set<std::string> agent_docs, filed, written;
  for (const auto& action : receipt.actions) {
    if (const auto* dir = std::get_if<AppliedAction::CreatedDir>(&action.value)) {
      made.push_back(key_of(dir->path));
    } else if (const auto* moved = std::get_if<AppliedAction::Moved>(&action.value)) {
      std::string to = folder_of(key_of(moved->to));
      // A new name in the same folder: a rename, not a move into a folder.
      if (to == folder_of(key_of(moved->from))) {
        ++renames;
      } else {
        ++moves;
        into.insert(std::move(to));
      }
    } else {
      std::string key = key_of(std::get<AppliedAction::WroteDoc>(action.value).path);
      auto& kind = is_agent_doc(key) ? agent_docs : is_filed_note(key) ? filed : written;
      kind.insert(std::move(key));
    }
  }

  // A folder made to hold what moved or was filed goes without saying: the
  // text names where things went.
  std::set<std::string> holding;
  const auto hold = [&holding](std::string folder) {
    while (!folder.empty() && holding.insert(folder).second) folder = folder_of(folder);
  };
  for (const auto& folder : into) hold(folder);
  for (const auto* docs : {&filed, &written})
    for (const auto& key : *docs) hold(folder_of(key));
  std::set<std::string> made_apart;
  for (auto& folder : made)
    if (!holding.contains(folder)) made_apart.insert(std::move(folder));

  std::vector<std::string> parts;
  if (moves > 0)
    parts.push_back(
        "moved " + counted(moves, "file", "files") + " into " +
        (into.size() == 1 ? shown(*into.begin()) : std::to_string(into.size()) + " folders"));
  if (renames > 0) parts.push_back("renamed " + counted(renames, "file", "files"));
  if (!made_apart.empty())
    parts.push_back("made " + counted(made_apart.size(), "folder", "folders"));
  if (!agent_docs.empty()) {
    std::vector<std::string> names(agent_docs.begin(), agent_docs.end());
    parts.push_back("brought " + text::and_list(names) + " current");
  }
  if (!filed.empty()) parts.push_back(documents("filed", filed, "notes into archive"));
  if (!written.empty()) parts.push_back(documents("wrote", written, "documents"));
  return parts.empty() ? "changed nothing" : text::and_list(parts);
}

namespace {

bool is_receipt_name(std::string_view name) {
  return name.size() > 5 && name.ends_with(".json");
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// How many of the newest files a refresh asks for their status again.
constexpr std::size_t RESTATED = 64;

// How much of a file too large to describe is read for its summary.
constexpr std::size_t HEAD_BYTES = 64 * 1024;

// Where the member KEY of the outermost object of TEXT begins (its opening
// quote), when TEXT holds it before it ends.
std::optional<std::size_t> top_level_key(std::string_view text, std::string_view key) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c != '"') continue;
    const std::size_t open = i;
    std::string_view::size_type close = i + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) return std::nullopt;
    i = close;
    if (depth != 1 || text.substr(open + 1, close - open - 1) != key) continue;
    const std::size_t colon = text.find_first_not_of(" \t\r\n", close + 1);
    if (colon != std::string_view::npos && text[colon] == ':') return open;
  }
  return std::nullopt;
}

// A receipt too large to describe, from the head of its file: every field
// written before its actions, and no actions.
std::optional<Receipt> receipt_head(const fs::path& path) {
  auto head = files::read_file_prefix(path, HEAD_BYTES, false);
  if (!head) return std::nullopt;
  const auto actions = top_level_key(*head, "actions");
  if (!actions) return std::nullopt;
  auto receipt = receipt::from_json(head->substr(0, *actions) + "\"actions\": []}");
  if (!receipt) return std::nullopt;
  return std::move(*receipt);
}

// A recorded time later than the file's own, or one that cannot be read, is
// not believed: the file's time stands in, so no receipt sits above changes
// made after it was written.
std::int64_t order_of(std::string_view at, std::int64_t mtime_ns) {
  const std::int64_t written = mtime_ns / 1000;
  const auto recorded = clock::parse_rfc3339_us(at);
  return recorded && *recorded <= written ? *recorded : written;
}

}  // namespace

Result<void> Recent::refresh(const std::function<bool()>& after_each) {
  const fs::path folder = storage::receipts_dir();
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno != ENOENT) return std::unexpected(TovikError::io_at(folder, IoError::last()));
    listed_.clear();
    if (!seen_.empty()) dirty_ = true;
    seen_.clear();
    complete_ = true;
    return {};
  }
  const int dir_fd = ::dirfd(dir.get());
  const auto status = [dir_fd](const char* name) -> std::optional<Stamp> {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return std::nullopt;
    return Stamp{std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
  };

  // One listing; a status call only for names new or renamed over since.
  using File = decltype(listed_)::value_type;
  std::vector<File*> files;
  const std::uint64_t listing = ++listings_;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(TovikError::io_at(folder, IoError::last()));
      break;
    }
    const std::string_view name = entry->d_name;
    if (!is_receipt_name(name)) continue;
    auto known = listed_.find(name);
    // A name renamed over while the folder is read may be listed twice.
    if (known != listed_.end() && known->second.listing == listing) continue;
    if (known == listed_.end() || known->second.stamp.inode != entry->d_ino) {
      const auto stamp = status(entry->d_name);
      if (!stamp) continue;
      if (known == listed_.end()) known = listed_.try_emplace(std::string(name)).first;
      known->second.stamp = *stamp;
    }
    known->second.listing = listing;
    files.push_back(&*known);
  }
  std::erase_if(listed_, [listing](const File& file) { return file.second.listing != listing; });
  if (std::erase_if(seen_, [this](const auto& file) { return !listed_.contains(file.first); }) > 0)
    dirty_ = true;
  std::sort(files.begin(), files.end(), [](const File* a, const File* b) {
    const auto ta = a->second.stamp.mtime_ns, tb = b->second.stamp.mtime_ns;
    return ta != tb ? ta > tb : a->first < b->first;
  });

  // Newest files first: a change is never newer than its file, so what was
  // read is in its final order down to the newest file still to read.
  complete_ = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    File* file = files[i];
    const std::string& name = file->first;
    // The newest are asked again, as a file written in place would keep its
    // inode; the rest go by the listing, which thousands of calls would slow.
    const auto stamp = i < RESTATED ? status(name.c_str()) : file->second.stamp;
    if (!stamp) {
      if (seen_.erase(name) > 0) dirty_ = true;
      continue;
    }
    file->second.stamp = *stamp;
    auto cached = seen_.find(name);
    if (cached != seen_.end() && cached->second.stamp == *stamp) {
      cached->second.confirmed = listing;
      continue;
    }
    dirty_ = true;
    std::optional<Receipt> receipt;
    if (stamp->size > DESCRIBED_BYTES) {
      receipt = receipt_head(folder / name);
    } else {
      auto text = files::read_text_file(folder / name);
      // Not remembered: a failure to read may pass, unlike a file that does not parse.
      if (!text) {
        if (cached != seen_.end()) seen_.erase(cached);
        continue;
      }
      if (auto parsed = receipt::from_json(*text); parsed && !parsed->actions.empty())
        receipt = std::move(*parsed);
    }
    Seen seen{.stamp = *stamp, .confirmed = listing};
    if (receipt) {
      seen.order_us = order_of(receipt->at, stamp->mtime_ns);
      std::string text = receipt->actions.empty() ? receipt->summary : describe(*receipt);
      seen.change = Change{std::move(receipt->id), std::move(receipt->tree_id),
                           std::move(receipt->root), std::move(receipt->at), std::move(text)};
    }
    seen_.insert_or_assign(name, std::move(seen));
    if (!after_each) continue;
    unread_from_.reset();
    if (i + 1 < files.size()) unread_from_ = files[i + 1]->second.stamp.mtime_ns / 1000;
    if (!after_each()) {
      unread_from_.reset();
      return {};
    }
  }
  unread_from_.reset();
  complete_ = true;
  return {};
}

Recent::Changes Recent::known() {
  if (!unread_from_ && !dirty_ && known_) return known_;
  std::vector<const Seen*> picked;
  picked.reserve(seen_.size());
  for (const auto& [name, seen] : seen_) {
    if (!seen.change) continue;
    if (unread_from_ && (seen.confirmed != listings_ || seen.order_us <= *unread_from_)) continue;
    picked.push_back(&seen);
  }
  std::sort(picked.begin(), picked.end(), [](const Seen* a, const Seen* b) {
    return a->order_us != b->order_us ? a->order_us > b->order_us : a->change->id < b->change->id;
  });
  auto changes = std::make_shared<std::vector<Change>>();
  changes->reserve(picked.size());
  for (const Seen* seen : picked) changes->push_back(*seen->change);
  if (unread_from_) return changes;
  known_ = std::move(changes);
  dirty_ = false;
  return known_;
}

Result<std::vector<Change>> Recent::list(std::size_t count) {
  TOVIK_TRY_VOID(refresh());
  const Changes all = known();
  return std::vector<Change>(all->begin(), all->begin() + std::min(count, all->size()));
}

}  // namespace tovik_core::history
