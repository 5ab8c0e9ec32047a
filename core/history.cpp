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

}  // namespace

Result<std::vector<Change>> Recent::list(std::size_t count) {
  const fs::path folder = storage::receipts_dir();
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno != ENOENT) return std::unexpected(TovikError::io_at(folder, IoError::last()));
    listed_.clear();
    seen_.clear();
    return std::vector<Change>{};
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
  std::sort(files.begin(), files.end(), [](const File* a, const File* b) {
    const auto ta = a->second.stamp.mtime_ns, tb = b->second.stamp.mtime_ns;
    return ta != tb ? ta > tb : a->first < b->first;
  });
  if (count == 0) return std::vector<Change>{};

  // A receipt's `at` comes before its file's time, but a receipt completed
  // from a journal at start is new on disk and old by its `at`: files are
  // read newest first, more than asked for, until COUNT changes are at
  // least as new as every file left unread.
  const std::size_t window = count * 4 + 8;
  std::map<std::string, Seen> kept;
  std::vector<Change> changes;
  std::multiset<std::string, std::greater<>> newest_at;  // the COUNT greatest
  const auto take = [&](const Change& change) {
    changes.push_back(change);
    newest_at.insert(change.at);
    if (newest_at.size() > count) newest_at.erase(std::prev(newest_at.end()));
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i]->first;
    if (i >= window && newest_at.size() == count) {
      const auto unread = std::chrono::system_clock::time_point(
          std::chrono::seconds(files[i]->second.stamp.mtime_ns / 1'000'000'000));
      if (*newest_at.rbegin() >= clock::format_rfc3339(unread)) break;
    }
    // Asked again: a file written in place would keep its inode.
    const auto stamp = status(name.c_str());
    if (!stamp) continue;
    files[i]->second.stamp = *stamp;
    if (auto cached = seen_.find(name); cached != seen_.end() && cached->second.stamp == *stamp) {
      if (cached->second.change) take(*cached->second.change);
      kept.insert(seen_.extract(cached));
      continue;
    }
    auto text = files::read_text_file(folder / name);
    // Not remembered: a failure to read may pass, unlike a file that does not parse.
    if (!text) continue;
    Seen seen{*stamp, std::nullopt};
    if (auto receipt = receipt::from_json(*text); receipt && !receipt->actions.empty()) {
      seen.change =
          Change{receipt->id, receipt->tree_id, receipt->root, receipt->at, describe(*receipt)};
      take(*seen.change);
    }
    kept.insert_or_assign(name, std::move(seen));
  }
  // What is no longer among the newest, or no longer there, is let go.
  seen_ = std::move(kept);

  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    return a.at != b.at ? a.at > b.at : a.id < b.id;
  });
  if (changes.size() > count) changes.resize(count);
  return changes;
}

}  // namespace tovik_core::history
