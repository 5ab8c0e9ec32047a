// The full-text index of every tree's text files: one SQLite FTS5 table in
// the state directory, refreshed per tree on request and searched by words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scan.hpp"
#include "core/types.hpp"

struct sqlite3;

namespace tovik_core::index {

namespace fs = std::filesystem;

// The largest file whose content is indexed, in bytes.
inline constexpr std::uint64_t MAX_INDEXED_SIZE = 1'048'576;

struct SearchHit {
  std::string tree_id;
  std::string rel_path;
  std::string snippet;  // an excerpt of the content, white space collapsed

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// One connection to index.sqlite3, for one thread at a time. Beside the
// full-text table the file keeps, per tree, how many rows it has and, per
// indexed file, the size and times it had when it was read, so a refresh
// reads only what changed and "has rows" is one lookup.
class Index {
 public:
  // Opens (creating when missing) the database and its tables. A file from
  // before the counts and stamps were kept is taken up from its rows once.
  static Result<Index> open();
  // Opens the index and reads which trees have rows, for a caller that would
  // rather not wait now: none when the index is missing, is to be set up or
  // taken up, or another program is writing it.
  static Result<std::optional<Index>> open_if_ready();

  // Brings the tree's rows to one row per eligible unlocked text file under
  // ROOT, all in one transaction: a failed refresh leaves the old rows.
  // Files whose size and times are as stored are left alone; new and
  // changed ones are read, vanished ones dropped. A ROOT that is a symbolic
  // link is refused (ELOOP), and so are "/" and the system's own folders
  // (scan::check_not_system_folder). Gives the tree's number of rows.
  Result<std::uint64_t> reindex_tree(std::string_view tree_id, const fs::path& root,
                                     const types::Locks& locks);
  // The same from SCAN, a scan of the tree's root as it is now.
  Result<std::uint64_t> reindex_tree(std::string_view tree_id, const scan::Scan& scan,
                                     const types::Locks& locks);
  Result<void> remove_tree(std::string_view tree_id);
  // Whether the tree has rows: a lookup in the counts, which the handle
  // reads once and again only after a write (its own, or another's that
  // shows in the database's data version).
  Result<bool> has_rows(std::string_view tree_id);
  // The ids of the trees with rows, for a pass over many trees at the cost
  // of one look at the data version.
  Result<std::set<std::string, std::less<>>> trees_with_rows();
  // At most LIMIT hits, best first; only TREE_ID's rows when given. A query
  // without words gives no hits without touching the database.
  Result<std::vector<SearchHit>> search(std::optional<std::string_view> tree_id,
                                        std::string_view query, std::uint64_t limit);

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Index(sqlite3* db) : db_(db) {}
  // The connection to FILE, its statements waiting up to BUSY_WAIT_MS for
  // another program's write.
  static Result<Index> connect(const fs::path& file, int flags, int busy_wait_ms);
  // Whether the connection's file has every table this version keeps.
  Result<bool> ready();
  // Brings trees_with_rows_ up to the database's data version.
  Result<void> read_trees_with_rows();

  std::unique_ptr<sqlite3, Close> db_;
  // The trees with rows, as read at the data version beside them (-1: to
  // be read).
  std::set<std::string, std::less<>> trees_with_rows_;
  std::int64_t trees_version_ = -1;
};

// "index error: {}" with the connection's last error message.
TovikError sqlite_err(sqlite3* db);
// "index error: {}" with TEXT.
TovikError sqlite_err(std::string_view text);

// The query's words, lower-cased and each wrapped in double quotes, in query
// order: every run of Unicode letters and numbers is one word.
std::vector<std::string> match_terms(std::string_view query);

}  // namespace tovik_core::index
