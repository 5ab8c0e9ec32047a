// The recent changes as the receipts folder holds them, newest first, each
// told in the past tense from its actions: what the panel lists for undo,
// including receipts the other program wrote and those completed at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/receipt.hpp"

namespace tovik_core::history {

namespace fs = std::filesystem;

// "moved 19 files into 5 folders", "brought AGENTS.md current",
// "moved one file into meetings, made one folder and brought AGENTS.md and
// CLAUDE.md current", "filed archive/standup.md"; "changed nothing" for a
// receipt without actions. A move within one folder is "renamed"; a folder
// made to hold what moved or was written there is not counted apart.
std::string describe(const Receipt& receipt);

// One receipt as a recent change.
struct Change {
  std::string id;
  std::optional<std::string> tree_id;
  fs::path root;
  std::string at;    // the receipt's own RFC 3339 text
  std::string text;  // describe()
  friend bool operator==(const Change&, const Change&) = default;
};

// Lists the newest receipts that hold actions. Only the newest files are
// read (by their modification time), and a receipt read once is not read
// again while its file stays the same, so the list stays quick with
// thousands of receipts. Files that cannot be read or parsed are passed
// over. Not shared between threads: each caller keeps its own.
class Recent {
 public:
  // The COUNT newest changes, newest `at` first; none when there is no
  // receipts folder.
  Result<std::vector<Change>> list(std::size_t count);

 private:
  // Enough of a file's status to tell that it changed.
  struct Stamp {
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;  // a file renamed over another may keep its time and size
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Seen {
    Stamp stamp;
    std::optional<Change> change;  // none: unparsable, or without actions
  };
  // Receipt files are replaced whole, never written in place: a name that
  // still has the inode it had at the last listing is the same file, and
  // its status is not asked for again.
  struct Listed {
    Stamp stamp;
    std::uint64_t listing = 0;  // the last listing that found it
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::unordered_map<std::string, Listed, NameHash, std::equal_to<>> listed_;
  std::uint64_t listings_ = 0;
  std::map<std::string, Seen> seen_;  // the files read, by name
};

}  // namespace tovik_core::history
