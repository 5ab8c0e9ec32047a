// The recent changes as the receipts folder holds them, newest first, each
// told in the past tense from its actions: what the panel lists for undo,
// including receipts the other program wrote and those completed at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

// Every receipt that holds actions, as a change, newest first. A refresh
// lists the folder and reads only what is new or replaced since the last
// one, newest files first, so it stays quick with thousands of receipts.
// Files that cannot be read or parsed are passed over; a file larger than
// DESCRIBED_BYTES is told by its summary, from its head alone. Not shared
// between threads: each caller keeps its own.
class Recent {
 public:
  using Changes = std::shared_ptr<const std::vector<Change>>;

  // Lists the receipts folder and reads what changed since. AFTER_EACH, when
  // given, runs after each file read from disk; returning false stops the
  // refresh there, keeping what was read. None when there is no folder.
  Result<void> refresh(const std::function<bool()>& after_each = {});

  // The changes whose place in the order is sure, newest first: all of them
  // after a whole refresh; during one (from AFTER_EACH), those newer than
  // every file still to read. The same pointer while nothing changed.
  Changes known();

  // Whether the last refresh read everything it listed.
  bool complete() const { return complete_; }

  // refresh(), then the COUNT newest changes.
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
    std::int64_t order_us = 0;     // where the change sorts (microseconds), see order_of()
    std::uint64_t confirmed = 0;   // the refresh that last found it current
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
  std::unordered_map<std::string, Seen> seen_;  // the files read, by name
  // While a refresh reads: the newest file time still to read (microseconds).
  std::optional<std::int64_t> unread_from_;
  bool complete_ = true;
  bool dirty_ = true;  // known_ no longer matches seen_
  Changes known_;
};

// Receipts larger than this are listed by their summary: describing every
// action of a forged or enormous file would hold the list up for long.
inline constexpr std::uint64_t DESCRIBED_BYTES = 16u << 20;

}  // namespace tovik_core::history
