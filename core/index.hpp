// The full-text index of every tree's text files: one SQLite FTS5 table in
// the state directory, refreshed per tree on request and searched by words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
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

// One connection to index.sqlite3, for one thread at a time.
class Index {
 public:
  // Opens (creating when missing) the database and its table.
  static Result<Index> open();

  // Replaces the tree's rows by one row per eligible unlocked text file
  // under ROOT, all in one transaction: a failed refresh leaves the old rows.
  // A ROOT that is a symbolic link is refused (ELOOP). Gives the number of
  // rows inserted.
  Result<std::uint64_t> reindex_tree(std::string_view tree_id, const fs::path& root,
                                     const types::Locks& locks);
  Result<void> remove_tree(std::string_view tree_id);
  // Whether the tree has rows. The answer is remembered per tree until a
  // write shows in the database's data version (another connection's) or
  // this connection writes, since asking means scanning the table.
  Result<bool> has_rows(std::string_view tree_id);
  // At most LIMIT hits, best first; only TREE_ID's rows when given. A query
  // without words gives no hits without touching the database.
  Result<std::vector<SearchHit>> search(std::optional<std::string_view> tree_id,
                                        std::string_view query, std::uint64_t limit);

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Index(sqlite3* db) : db_(db) {}
  Result<std::int64_t> data_version();

  std::unique_ptr<sqlite3, Close> db_;
  std::unordered_map<std::string, bool> has_rows_;
  std::int64_t has_rows_version_ = -1;
};

// "index error: {}" with the connection's last error message.
TovikError sqlite_err(sqlite3* db);
// "index error: {}" with TEXT.
TovikError sqlite_err(std::string_view text);

// The query's words, lower-cased and each wrapped in double quotes, in query
// order: every run of Unicode letters and numbers is one word.
std::vector<std::string> match_terms(std::string_view query);

}  // namespace tovik_core::index
