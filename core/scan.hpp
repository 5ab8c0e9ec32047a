// One walk of a tree: every visible entry with its kind, date, size and
// time, in component order; and the name tests the other modules share.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tovik_core::scan {

namespace fs = std::filesystem;

enum class FileKind { Meeting, Brief, Note, Presentation, Pdf, Image, Code, Data, Page, File };

// "meeting", "brief", ... "file".
std::string_view to_string(FileKind kind);

// Seconds and nanoseconds since the Unix epoch.
struct FileTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

struct ScanEntry {
  fs::path rel_path;
  std::optional<std::string> date;
  std::optional<FileTime> modified;
  // The time of the entry's last status change: a write, a rename, a change
  // of permissions. Never set by hand, so it tells the index whether a file
  // could read differently now; absent when the metadata cannot be read.
  std::optional<FileTime> changed;
  std::uint64_t depth = 0;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool dataless = false;
  FileKind kind = FileKind::File;

  friend bool operator==(const ScanEntry&, const ScanEntry&) = default;
};

struct Scan {
  fs::path root;
  std::vector<ScanEntry> entries;
};

// A walk of ROOT enters nothing of the system's own folders: "/", which
// holds them, /proc, /sys and /dev and everything below them are given no
// entries, however ROOT names them ("/..", a link).
Scan scan(const fs::path& root);

// Why tovik leaves ROOT untidied when a walk of it would enter the system's
// own folders (Other): "tovik does not tidy /: it holds the system's own
// folders (/proc, /sys, /dev)", or "tovik does not tidy /proc/1: it is a
// system folder", the path resolved.
Result<void> check_not_system_folder(const fs::path& root);

// The entries of ROOT itself, as `scan` gives them, without what lies below
// its folders: enough for what describes only a tree's top level.
Scan scan_top_level(const fs::path& root);

// Brings SCAN, taken earlier of its root, up to date after the entries at
// CHANGED (tree-relative paths, and everything below them) may have changed
// since: each is looked at again, a folder walked again, and the folders
// above it are looked at again too; everything else is taken as it was.
// The result is what a fresh scan would give when nothing else changed
// meanwhile (a second hard link of a moved file keeps its old `changed`).
// When the changes are many, or the tree is not as the scan expects, the
// tree is simply scanned again.
void refresh(Scan& scan, const std::vector<fs::path>& changed);

FileKind classify(std::string_view name);
bool is_noise(std::string_view name);
std::optional<std::string> parse_date(std::string_view name);
bool is_conflict_artifact(std::string_view name);

}  // namespace tovik_core::scan
