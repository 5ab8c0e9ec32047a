#include "core/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tovik_core::scan {

namespace {

// Linux keeps no cloud-placeholder flag: every file's content is on the disk.
bool is_cloud_placeholder(const struct stat& /*st*/) {
  return false;
}

// The entry filter: hidden names and noise are left out, and a folder left out
// is never entered. (The root is never offered to it.)
bool visible_entries(std::string_view name) {
  return !name.starts_with('.') && !is_noise(name);
}

struct Child {
  std::size_t offset;
  std::size_t length;
  unsigned char type;
};

// The text of the name RAW, invalid UTF-8 replaced (HOLDER keeps it alive).
std::string_view name_text(std::string_view raw, std::string& holder) {
  if (text::is_valid_utf8(raw)) return raw;
  holder = text::lossy_utf8(raw);
  return holder;
}

FileTime file_time(const struct timespec& at) {
  return FileTime{static_cast<std::int64_t>(at.tv_sec), static_cast<std::uint32_t>(at.tv_nsec)};
}

// The entry REL (named NAME) as the walk lists it; ST is its own metadata,
// or none when that cannot be read, and then IS_DIR comes from the listing.
ScanEntry make_entry(std::string_view rel, std::string_view name, std::uint64_t depth,
                     const struct stat* st, bool listed_as_dir) {
  ScanEntry entry;
  if (st) {
    entry.size = static_cast<std::uint64_t>(st->st_size);
    entry.modified = file_time(st->st_mtim);
    entry.changed = file_time(st->st_ctim);
    entry.dataless = is_cloud_placeholder(*st);
    entry.is_dir = S_ISDIR(st->st_mode);
  } else {
    entry.is_dir = listed_as_dir;
  }
  entry.rel_path = fs::path(std::string(rel));
  entry.depth = depth;
  entry.kind = entry.is_dir ? FileKind::File : classify(name);
  entry.date = parse_date(name);
  return entry;
}

// A folder below the root, entered the way the walk enters one: never
// through a link (a folder swapped for one since its stat is not entered).
files::Fd open_folder(int parent_fd, const char* name) {
  return files::Fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Every name in the folder DIR_FD except "." and "..", each stored in NAMES
// with a NUL after it, through BUFFER. False when the folder cannot be
// listed at all; a listing that fails part way keeps the names read before.
bool read_names(int dir_fd, std::vector<char>& buffer, std::string& names,
                std::vector<Child>& children) {
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return !children.empty();
    }
    if (n == 0) return true;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + pos);
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      children.push_back(Child{names.size(), name.size(), d->d_type});
      names.append(name);
      names.push_back('\0');
    }
  }
}

// One folder's part of a walk: its visible entries in byte order and, for
// each of them that is a folder (in the same order), what lies below it.
struct Listing {
  std::vector<ScanEntry> entries;
  std::vector<std::unique_ptr<Listing>> below;
};

// A folder waiting to be listed. Until it opens itself from its parent, it
// shares the parent's descriptor with its siblings instead of holding one.
struct Folder {
  std::shared_ptr<const files::Fd> parent;
  std::string rel;  // raw bytes, ending with its own name
  std::size_t name_at = 0;
  std::uint64_t depth = 0;  // of the entries in it
  Listing* listing = nullptr;
};

// What a thread of the walk reuses from one folder to the next.
struct Scratch {
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  std::string names;
  std::vector<Child> children;
  std::vector<Folder> found;  // the folders in the last one listed
};

// Lists the open folder DIR, which lies at REL (empty for the root), into
// LISTING, its entries at DEPTH: one fstatat per entry, links never
// followed. The folders met are left in SCRATCH.found, to be listed next.
void list_folder(const std::shared_ptr<const files::Fd>& dir, const std::string& rel,
                 std::uint64_t depth, Listing& listing, Scratch& scratch) {
  std::string& names = scratch.names;
  std::vector<Child>& children = scratch.children;
  names.clear();
  children.clear();
  scratch.found.clear();
  if (!read_names(dir->get(), scratch.buffer, names, children)) return;
  std::sort(children.begin(), children.end(), [&](const Child& a, const Child& b) {
    return std::string_view(names).substr(a.offset, a.length) <
           std::string_view(names).substr(b.offset, b.length);
  });

  listing.entries.reserve(children.size());
  std::string child_rel;
  for (const Child& child : children) {
    const std::string_view raw = std::string_view(names).substr(child.offset, child.length);
    // NAMES holds a NUL after each name, so RAW.data() is a C string.
    const char* c_name = raw.data();
    std::string lossy_holder;
    const std::string_view name = name_text(raw, lossy_holder);
    if (!visible_entries(name)) continue;

    struct stat st;
    const bool have_stat = ::fstatat(dir->get(), c_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!have_stat && errno == ENOENT) continue;  // vanished since the listing

    child_rel.assign(rel);
    if (!child_rel.empty()) child_rel += '/';
    child_rel.append(raw);
    listing.entries.push_back(
        make_entry(child_rel, name, depth, have_stat ? &st : nullptr, child.type == DT_DIR));
    if (listing.entries.back().is_dir) {
      listing.below.push_back(std::make_unique<Listing>());
      scratch.found.push_back(Folder{dir, child_rel, child_rel.size() - raw.size(), depth + 1,
                                     listing.below.back().get()});
    }
  }
}

// Opens FOLDER from its parent, lets the parent go and lists it. Its own
// descriptor stays open only while folders found in it wait for it.
void open_and_list(Folder& folder, Scratch& scratch) {
  const auto dir = std::make_shared<const files::Fd>(
      open_folder(folder.parent->get(), folder.rel.c_str() + folder.name_at));
  folder.parent.reset();
  if (dir->ok()) list_folder(dir, folder.rel, folder.depth, *folder.listing, scratch);
}

// Moves the entries of TOP and of every listing below it to OUT in component
// order: a folder, then everything beneath it, then its next sibling. Each
// listing is freed as soon as it has been moved.
void assemble(std::unique_ptr<Listing> top, std::vector<ScanEntry>& out) {
  struct Place {
    std::unique_ptr<Listing> listing;
    std::size_t entry = 0;
    std::size_t below = 0;
  };
  std::vector<Place> path;
  path.push_back(Place{std::move(top)});
  while (!path.empty()) {
    Place& at = path.back();
    if (at.entry == at.listing->entries.size()) {
      path.pop_back();
      continue;
    }
    ScanEntry& entry = at.listing->entries[at.entry++];
    const bool descend = entry.is_dir;
    out.push_back(std::move(entry));
    if (descend) path.push_back(Place{std::move(at.listing->below[at.below++])});
  }
}

// The threads a walk may run on, the caller's included: as many as the
// cores this process may use, at most eight.
std::size_t walk_threads() {
  std::size_t cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    cores = static_cast<std::size_t>(CPU_COUNT(&allowed));
  return std::clamp<std::size_t>(cores, 1, 8);
}

// The walk of everything below one open folder. Each folder is one piece of
// work: listed on its own, its subfolders then wait on a stack for whichever
// thread is free. The calling thread works too; more start only while more
// folders wait than the idle threads would take at once, so a small tree is
// walked on the caller's thread alone. Last in, first out keeps the open
// descriptors near the depth of the tree per thread. The listings are put
// in order at the end.
class Walk {
 public:
  // Appends everything below the open folder TOP, which lies at REL (empty
  // for the root), to OUT in component order, its entries at DEPTH.
  static void run(files::Fd top, const std::string& rel, std::uint64_t depth,
                  std::vector<ScanEntry>& out) {
    if (!top.ok()) return;
    auto listing = std::make_unique<Listing>();
    std::size_t entries = 0;
    {
      Walk walk;
      {
        Scratch scratch;
        list_folder(std::make_shared<const files::Fd>(std::move(top)), rel, depth, *listing,
                    scratch);
        const std::scoped_lock lock(walk.mutex_);
        walk.share(scratch.found, listing->entries.size());
      }
      walk.work();
      walk.stop();
      if (walk.failure_) std::rethrow_exception(walk.failure_);
      entries = walk.entries_;
    }
    out.reserve(out.size() + entries);
    assemble(std::move(listing), out);
  }

  ~Walk() { stop(); }

 private:
  Walk() : most_workers_(walk_threads() - 1) { workers_.reserve(most_workers_); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // More folders than this waiting beyond what the idle threads will take
  // is worth one more thread.
  static constexpr std::size_t kHandful = 8;

  // Lists waiting folders until none is left, on this thread or any other.
  // An exception stops the whole walk; `run` passes it on to its caller.
  void work() noexcept {
    std::unique_lock lock(mutex_, std::defer_lock);
    try {
      Scratch scratch;
      lock.lock();
      for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty() || unfinished_ == 0; });
        if (stopping_ || waiting_.empty()) return;
        Folder folder = std::move(waiting_.back());
        waiting_.pop_back();
        ++busy_;
        lock.unlock();
        open_and_list(folder, scratch);
        lock.lock();
        --busy_;
        share(scratch.found, folder.listing->entries.size());
        if (--unfinished_ == 0) wake_.notify_all();
      }
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      if (!failure_) failure_ = std::current_exception();
      stopping_ = true;
      wake_.notify_all();
    }
  }

  // Puts FOUND on the stack for the first free thread (the mutex is held),
  // starting another thread while more wait than the idle ones will take.
  void share(std::vector<Folder>& found, std::size_t entries) {
    entries_ += entries;
    const std::size_t count = found.size();
    if (count == 0) return;
    unfinished_ += count;
    // Last first, so that the first of them is taken first.
    for (auto it = found.rbegin(); it != found.rend(); ++it) waiting_.push_back(std::move(*it));
    found.clear();
    while (!stopping_ && waiting_.size() > kHandful + idle() && workers_.size() < most_workers_)
      start_worker();
    for (std::size_t i = std::min(count, workers_.size()); i > 0; --i) wake_.notify_one();
  }

  // Threads not listing a folder now: waiting for one, starting, or (the
  // one calling) about to take one.
  std::size_t idle() const { return workers_.size() + 1 - busy_; }

  void start_worker() {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      most_workers_ = workers_.size();  // the system gives no more: go on with these
    }
  }

  // Ends the walk, finished or not, and waits for every worker to return.
  void stop() {
    {
      const std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    workers_.clear();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Folder> waiting_;
  std::size_t unfinished_ = 0;  // folders waiting or being listed
  std::size_t busy_ = 0;        // threads listing a folder
  std::size_t entries_ = 0;     // listed so far
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::size_t most_workers_;
  std::vector<std::jthread> workers_;
};

files::Fd open_root(const fs::path& root) {
  if (root.native().find('\0') != std::string::npos) return files::Fd(-1);
  // The root itself is followed when it is a link; nothing below it is.
  return files::Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Component order for paths as the scan writes them (relative, no empty or
// "." components): byte order, with the separator below every other byte.
bool path_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// PATH is PREFIX or lies below it.
bool at_or_under(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view last_name(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::uint64_t depth_of(std::string_view rel) {
  return 1 + static_cast<std::uint64_t>(std::count(rel.begin(), rel.end(), '/'));
}

// PATH as the scan writes it: its plain components joined by "/"; none for
// the root itself or a path that leaves it.
std::optional<std::string> scan_form(const fs::path& path) {
  std::string joined;
  for (const auto part : paths::components(path)) {
    if (part == ".." || part == "/") return std::nullopt;
    if (part == ".") continue;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Looks at a few paths of a scanned tree again (see `refresh`). Every step
// that meets something the scan did not expect gives up, and the caller
// scans the whole tree instead.
class Refresher {
 public:
  explicit Refresher(Scan& scan) : scan_(scan) {}

  bool run(std::vector<std::string> targets) {
    if (!take_targets(std::move(targets))) return false;
    const files::Fd root_fd = open_root(scan_.root);
    if (!root_fd.ok()) return false;

    // Each target with the folders above it, in component order: a folder
    // comes before everything below it, so the stack of open folders always
    // ends with the parent of the path at hand.
    std::vector<std::pair<std::string_view, bool>> visits;  // path, is a target
    std::set<std::string_view, decltype(&path_less)> folders(&path_less);
    for (const auto& target : targets_)
      for (std::string_view up = parent_of(target); !up.empty(); up = parent_of(up))
        folders.insert(up);
    for (const auto folder : folders) visits.emplace_back(folder, false);
    for (const auto& target : targets_) visits.emplace_back(target, true);
    std::stable_sort(visits.begin(), visits.end(),
                     [](const auto& a, const auto& b) { return path_less(a.first, b.first); });

    std::vector<std::pair<std::string_view, files::Fd>> open;
    std::vector<ScanEntry> added;
    for (const auto& [rel, is_target] : visits) {
      while (!open.empty() && !at_or_under(rel, open.back().first)) open.pop_back();
      if (parent_of(rel) != (open.empty() ? std::string_view() : open.back().first)) return false;
      const int parent_fd = open.empty() ? root_fd.get() : open.back().second.get();
      const std::string name(last_name(rel));
      std::string lossy_holder;
      if (is_target && !visible_entries(name_text(name, lossy_holder))) continue;

      struct stat st;
      if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_target && errno == ENOENT) continue;  // gone: nothing to list
        return false;
      }
      if (!is_target) {
        // A folder above a change: its own times moved, its place did not.
        const std::size_t at = find(rel);
        if (at == npos || !S_ISDIR(st.st_mode)) return false;
        ScanEntry& entry = scan_.entries[at];
        entry = make_entry(rel, name_text(name, lossy_holder), entry.depth, &st, true);
        files::Fd sub = open_folder(parent_fd, name.c_str());
        if (!sub.ok()) return false;
        open.emplace_back(rel, std::move(sub));
        continue;
      }
      added.push_back(make_entry(rel, name_text(name, lossy_holder), depth_of(rel), &st, false));
      if (added.back().is_dir)
        Walk::run(open_folder(parent_fd, name.c_str()), std::string(rel), depth_of(rel) + 1, added);
    }
    replace_targets(std::move(added));
    return true;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::string_view path_at(std::size_t i) const { return scan_.entries[i].rel_path.native(); }

  // The first entry not before REL in component order.
  std::size_t lower_bound(std::string_view rel) const {
    std::size_t low = 0, high = scan_.entries.size();
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (path_less(path_at(mid), rel))
        low = mid + 1;
      else
        high = mid;
    }
    return low;
  }

  std::size_t find(std::string_view rel) const {
    const std::size_t at = lower_bound(rel);
    return at < scan_.entries.size() && path_at(at) == rel ? at : npos;
  }

  // The paths to look at afresh: a path whose folder the scan does not hold
  // gives way to its highest folder that is missing (the pass may have made
  // it, and whatever else is in it is new as well); paths at or below
  // another target are covered by it.
  bool take_targets(std::vector<std::string> targets) {
    targets = outermost(std::move(targets));
    for (auto& target : targets) {
      for (std::size_t slash = target.find('/'); slash != std::string::npos;
           slash = target.find('/', slash + 1)) {
        const std::size_t at = find(std::string_view(target).substr(0, slash));
        if (at == npos) {
          target.resize(slash);
          break;
        }
        if (!scan_.entries[at].is_dir) return false;
      }
    }
    targets_ = outermost(std::move(targets));
    return true;
  }

  static std::vector<std::string> outermost(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end(), path_less);
    std::vector<std::string> kept;
    for (auto& path : paths)
      if (kept.empty() || !at_or_under(path, kept.back())) kept.push_back(std::move(path));
    return kept;
  }

  // Drops what the scan held at and below each target and merges in ADDED,
  // which is in component order already. Works in place: a change near the
  // end of the order moves little.
  void replace_targets(std::vector<ScanEntry> added) {
    std::vector<ScanEntry>& entries = scan_.entries;
    std::vector<bool> dropped(entries.size(), false);
    for (const auto& target : targets_)
      for (std::size_t i = lower_bound(target);
           i < entries.size() && at_or_under(path_at(i), target); ++i)
        dropped[i] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (dropped[i]) continue;
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
    entries.resize(kept + added.size());
    // Merged from the back: the larger of the two last ones goes last.
    std::size_t old_end = kept, new_end = added.size(), out = entries.size();
    while (new_end > 0) {
      if (old_end > 0 && path_less(added[new_end - 1].rel_path.native(), path_at(old_end - 1)))
        entries[--out] = std::move(entries[--old_end]);
      else
        entries[--out] = std::move(added[--new_end]);
    }
  }

  Scan& scan_;
  std::vector<std::string> targets_;
};

const RE2& date_re() {
  static const RE2 re(R"((\p{Nd}{4})[-_]?(\p{Nd}{2})[-_]?(\p{Nd}{2}))");
  return re;
}

const RE2& conflict_re() {
  static const RE2 re(R"((?i) copy( \p{Nd}+)?(\.[a-z0-9]+)?$|\(conflicted copy[^)]*\))");
  return re;
}

// The number written in ASCII digits, or none when any digit is not ASCII.
std::optional<unsigned> ascii_number(re2::StringPiece digits) {
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

void append_padded(std::string& out, unsigned value, int width) {
  const std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Whether NAME holds WORD (lower-case ASCII letters) in any case.
bool contains_ascii_word(std::string_view name, std::string_view word) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i + word.size() <= name.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && lower(name[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

FileKind document_kind(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  static constexpr std::array<std::string_view, 7> kMeetingWords = {
      "meeting", "standup", "1on1", "kickoff", "review", "sync", "notes"};
  const bool has_word = std::any_of(kMeetingWords.begin(), kMeetingWords.end(),
                                    [&](std::string_view word) { return contains(lower, word); });
  if (has_word && parse_date(lower)) return FileKind::Meeting;
  if (contains(lower, "brief")) return FileKind::Brief;
  return FileKind::Note;
}

// Marks the extensions whose files are judged by the document rule.
constexpr FileKind kDocument = static_cast<FileKind>(-1);

struct ExtensionKind {
  std::string_view extension;
  FileKind kind;
};

constexpr std::array<ExtensionKind, 41> kExtensions = {{
    {"md", kDocument},
    {"txt", kDocument},
    {"rtf", kDocument},
    {"doc", kDocument},
    {"docx", kDocument},
    {"pages", kDocument},
    {"pdf", FileKind::Pdf},
    {"ppt", FileKind::Presentation},
    {"pptx", FileKind::Presentation},
    {"key", FileKind::Presentation},
    {"png", FileKind::Image},
    {"jpg", FileKind::Image},
    {"jpeg", FileKind::Image},
    {"gif", FileKind::Image},
    {"svg", FileKind::Image},
    {"webp", FileKind::Image},
    {"heic", FileKind::Image},
    {"tiff", FileKind::Image},
    {"py", FileKind::Code},
    {"js", FileKind::Code},
    {"ts", FileKind::Code},
    {"rs", FileKind::Code},
    {"go", FileKind::Code},
    {"rb", FileKind::Code},
    {"sh", FileKind::Code},
    {"tsx", FileKind::Code},
    {"jsx", FileKind::Code},
    {"cpp", FileKind::Code},
    {"css", FileKind::Code},
    {"java", FileKind::Code},
    {"c", FileKind::Code},
    {"h", FileKind::Code},
    {"json", FileKind::Data},
    {"yaml", FileKind::Data},
    {"toml", FileKind::Data},
    {"csv", FileKind::Data},
    {"tsv", FileKind::Data},
    {"yml", FileKind::Data},
    {"xml", FileKind::Data},
    {"html", FileKind::Page},
    {"htm", FileKind::Page},
}};

constexpr std::size_t kLongestExtension = 5;

}  // namespace

std::string_view to_string(FileKind kind) {
  switch (kind) {
    case FileKind::Meeting:
      return "meeting";
    case FileKind::Brief:
      return "brief";
    case FileKind::Note:
      return "note";
    case FileKind::Presentation:
      return "presentation";
    case FileKind::Pdf:
      return "pdf";
    case FileKind::Image:
      return "image";
    case FileKind::Code:
      return "code";
    case FileKind::Data:
      return "data";
    case FileKind::Page:
      return "page";
    case FileKind::File:
      return "file";
  }
  return "file";
}

Scan scan(const fs::path& root) {
  Scan result{root, {}};
  // Their walk takes minutes and gigabytes, and would offer system files to move.
  if (!check_not_system_folder(root)) return result;
  Walk::run(open_root(root), std::string(), 1, result.entries);
  return result;
}

Result<void> check_not_system_folder(const fs::path& root) {
  const fs::path real = paths::canonical_or_given(root).lexically_normal();
  const auto parts = paths::components(real);
  if (parts.empty() || parts[0] != "/") return {};
  if (parts.size() == 1)
    return std::unexpected(TovikError::other(
        "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)"));
  if (parts[1] == "proc" || parts[1] == "sys" || parts[1] == "dev")
    return std::unexpected(
        TovikError::other("tovik does not tidy " + text::lossy(real) + ": it is a system folder"));
  return {};
}

Scan scan_top_level(const fs::path& root) {
  Scan result{root, {}};
  const auto root_fd = std::make_shared<const files::Fd>(open_root(root));
  if (!root_fd->ok()) return result;
  Listing listing;
  Scratch scratch;
  list_folder(root_fd, std::string(), 1, listing, scratch);  // what it finds is not entered
  result.entries = std::move(listing.entries);
  return result;
}

void refresh(Scan& scan, const std::vector<fs::path>& changed) {
  if (changed.empty()) return;
  std::vector<std::string> targets;
  for (const auto& path : changed) {
    auto rel = scan_form(path);
    // The root itself, or a path that is not plain, calls for a whole walk.
    if (!rel) {
      scan = scan::scan(scan.root);
      return;
    }
    targets.push_back(std::move(*rel));
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // Past a few changes per hundred entries, one walk is the cheaper way.
  const bool many = targets.size() > scan.entries.size() / 16 + 16;
  if (many || !Refresher(scan).run(std::move(targets))) scan = scan::scan(scan.root);
}

FileKind classify(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view raw_ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (raw_ext.empty() || raw_ext.size() > kLongestExtension) return FileKind::File;
  std::array<char, kLongestExtension> buffer{};
  for (std::size_t i = 0; i < raw_ext.size(); ++i) {
    const char c = raw_ext[i];
    buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view ext(buffer.data(), raw_ext.size());
  for (const auto& [extension, kind] : kExtensions) {
    if (extension != ext) continue;
    return kind == kDocument ? document_kind(name) : kind;
  }
  return FileKind::File;
}

bool is_noise(std::string_view name) {
  if (name == ".DS_Store" || name == "Thumbs.db" || name == ".localized") return true;
  if (name.starts_with('.') && (name.ends_with(".swp") || name.ends_with(".swo"))) return true;
  return name.ends_with('~');
}

std::optional<std::string> parse_date(std::string_view name) {
  // An all-ASCII name needs eight ASCII digits before the pattern can match.
  std::size_t digits = 0;
  bool ascii = true;
  for (const char c : name) {
    if (c >= '0' && c <= '9') ++digits;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  if (ascii && digits < 8) return std::nullopt;

  re2::StringPiece year_text, month_text, day_text;
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), date_re(), &year_text,
                         &month_text, &day_text))
    return std::nullopt;
  const auto year = ascii_number(year_text);
  const auto month = ascii_number(month_text);
  const auto day = ascii_number(day_text);
  if (!year || !month || !day) return std::nullopt;
  if (*year < 1970 || *year > 2100 || *month < 1 || *month > 12 || *day < 1 || *day > 31)
    return std::nullopt;
  std::string date;
  date.reserve(10);
  append_padded(date, *year, 4);
  date += '-';
  append_padded(date, *month, 2);
  date += '-';
  append_padded(date, *day, 2);
  return date;
}

bool is_conflict_artifact(std::string_view name) {
  if (contains(name, ".sync-conflict")) return true;
  // Both of the pattern's branches hold the word "copy", whose letters no
  // other character folds to: most names need not meet the pattern at all.
  if (!contains_ascii_word(name, "copy")) return false;
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), conflict_re());
}

}  // namespace tovik_core::scan
