#include "core/index.hpp"

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "core/files.hpp"
#include "core/scan.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"

namespace tovik_core::index {

namespace {

constexpr const char* CREATE_SQL =
    "CREATE VIRTUAL TABLE IF NOT EXISTS files USING fts5(tree_id UNINDEXED, rel_path, content, "
    "tokenize = 'porter unicode61');";
constexpr const char* INSERT_SQL =
    "INSERT INTO files (tree_id, rel_path, content) VALUES (?1, ?2, ?3)";
constexpr const char* DELETE_SQL = "DELETE FROM files WHERE tree_id = ?1";
constexpr const char* EXISTS_SQL = "SELECT EXISTS(SELECT 1 FROM files WHERE tree_id = ?1)";
constexpr const char* SEARCH_SQL =
    "SELECT tree_id, rel_path, snippet(files, 2, '[', ']', '…', 64) FROM files WHERE files MATCH "
    "?1";
constexpr const char* ALL_TREES_TAIL = " ORDER BY bm25(files) LIMIT ?2";
constexpr const char* ONE_TREE_TAIL = " AND tree_id = ?2 ORDER BY bm25(files) LIMIT ?3";

// One prepared statement, finalised when it goes out of scope. Texts are
// bound without a copy: they must outlive the next step.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK)
      return std::unexpected(sqlite_err(db));
    return Statement(db, raw);
  }
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Result<void> bind_text(int index, std::string_view value) {
    return check(
        sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  Result<void> bind_int64(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
  }

  // True with a row to read, false when the statement has run to its end.
  Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_err(db_));
  }
  Result<void> run() {
    TOVIK_TRY(step());
    return {};
  }
  void reset() { sqlite3_reset(stmt_); }

  Result<std::string> column_text(int column) {
    const auto* bytes = sqlite3_column_text(stmt_, column);
    if (!bytes) {
      if (sqlite3_errcode(db_) == SQLITE_NOMEM) return std::unexpected(sqlite_err(db_));
      return std::unexpected(sqlite_err("column " + std::to_string(column) + " holds no text"));
    }
    return std::string(reinterpret_cast<const char*>(bytes),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::int64_t column_int64(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check(int rc) {
    if (rc != SQLITE_OK) return std::unexpected(sqlite_err(db_));
    return {};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_err(db));
  return {};
}

// BEGIN IMMEDIATE takes the write lock at once, so two refreshes never
// interleave; the transaction is rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db) {
    TOVIK_TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
    return Transaction(db);
  }
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    // SQLite may already have rolled back after an I/O or memory failure.
    if (db_ && !sqlite3_get_autocommit(db_))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  Result<void> commit() {
    TOVIK_TRY_VOID(exec(db_, "COMMIT"));
    db_ = nullptr;
    return {};
  }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

bool indexed_kind(scan::FileKind kind) {
  using enum scan::FileKind;
  switch (kind) {
    case Meeting:
    case Brief:
    case Note:
    case Code:
    case Data:
    case Page:
      return true;
    case Presentation:
    case Pdf:
    case Image:
    case File:
      return false;
  }
  return false;
}

// The content of the regular file REL of TREE, of at most MAX_INDEXED_SIZE
// bytes. Nothing else is opened: a FIFO could block, a device could act on
// being opened, and a symbolic link, at the end or on the way, could lead
// out of the tree (its target, when inside, is indexed under its own path).
std::optional<std::string> read_indexable(const files::Tree& tree, const fs::path& rel) {
  auto bytes = tree.read_prefix(rel, MAX_INDEXED_SIZE + 1, /*follow_last=*/false);
  // A file that grew past the limit since the scan stays out like any other.
  if (!bytes || bytes->size() > MAX_INDEXED_SIZE) return std::nullopt;
  return std::move(*bytes);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(cp) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// The full Unicode lower-case mapping of WORD (valid UTF-8).
std::string lower_case(std::string_view word) {
  bool ascii = true;
  for (const char c : word) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return text::ascii_lower(word);
  auto wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

// TEXT split at runs of Unicode white space, the pieces joined by one space.
std::string collapse_white_space(std::string_view snippet) {
  std::string out;
  out.reserve(snippet.size());
  bool gap = false;
  for (std::size_t pos = 0; pos < snippet.size();) {
    const std::size_t start = pos;
    const auto c = text::decode_utf8(snippet, pos);
    if (!c) ++pos;
    if (c && text::is_white_space(*c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(snippet.substr(start, pos - start));
  }
  return out;
}

std::string join_terms(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += ' ';
    out += term;
  }
  return out;
}

}  // namespace

void Index::Close::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

TovikError sqlite_err(sqlite3* db) {
  return sqlite_err(std::string_view(sqlite3_errmsg(db)));
}

TovikError sqlite_err(std::string_view text) {
  return TovikError::other("index error: " + std::string(text));
}

Result<Index> Index::open() {
  const fs::path dir = storage::state_dir();
  if (auto made = files::create_dir_all(dir); !made)
    return std::unexpected(TovikError::io_at(dir, made.error()));
  const fs::path file = dir / "index.sqlite3";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // From here on the handle closes the connection on every way out.
  Index index(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_err(raw));
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(sqlite_err(raw));
  TOVIK_TRY_VOID(exec(raw, CREATE_SQL));
  return index;
}

Result<std::uint64_t> Index::reindex_tree(std::string_view tree_id, const fs::path& root,
                                          const types::Locks& locks) {
  // A link at the root stands where the tree's folder was: what it points to
  // is not the tree.
  if (files::folder_state(root) == files::FolderState::Link)
    return std::unexpected(TovikError::io_at(root, IoError::from_errno(ELOOP)));
  const scan::Scan tree = scan::scan(root);
  const auto dir = files::Tree::open(root);
  sqlite3* db = db_.get();
  has_rows_.clear();
  auto transaction = TOVIK_TRY(Transaction::begin(db));
  TOVIK_TRY_VOID(remove_tree(tree_id));

  auto insert = TOVIK_TRY(Statement::prepare(db, INSERT_SQL));
  TOVIK_TRY_VOID(insert.bind_text(1, tree_id));
  std::uint64_t inserted = 0;
  for (const auto& entry : tree.entries) {
    if (entry.is_dir || entry.dataless) continue;
    if (!indexed_kind(entry.kind)) continue;
    if (entry.size > MAX_INDEXED_SIZE) continue;
    if (locks.is_locked(entry.rel_path)) continue;
    const auto bytes = dir ? read_indexable(*dir, entry.rel_path) : std::nullopt;
    if (!bytes) continue;
    if (std::memchr(bytes->data(), '\0', bytes->size())) continue;

    std::string_view content = *bytes;
    std::string repaired;
    if (!text::is_valid_utf8(content)) {
      repaired = text::lossy_utf8(content);
      content = repaired;
    }
    const std::string rel_path = text::lossy(entry.rel_path);
    TOVIK_TRY_VOID(insert.bind_text(2, rel_path));
    TOVIK_TRY_VOID(insert.bind_text(3, content));
    TOVIK_TRY_VOID(insert.run());
    insert.reset();
    ++inserted;
  }
  TOVIK_TRY_VOID(transaction.commit());
  return inserted;
}

Result<void> Index::remove_tree(std::string_view tree_id) {
  has_rows_.clear();
  auto remove = TOVIK_TRY(Statement::prepare(db_.get(), DELETE_SQL));
  TOVIK_TRY_VOID(remove.bind_text(1, tree_id));
  return remove.run();
}

Result<std::int64_t> Index::data_version() {
  auto version = TOVIK_TRY(Statement::prepare(db_.get(), "PRAGMA data_version"));
  if (!TOVIK_TRY(version.step())) return std::unexpected(sqlite_err("no result row"));
  return version.column_int64(0);
}

Result<bool> Index::has_rows(std::string_view tree_id) {
  const std::int64_t version = TOVIK_TRY(data_version());
  if (version != has_rows_version_) {
    has_rows_.clear();
    has_rows_version_ = version;
  }
  const std::string id(tree_id);
  if (const auto known = has_rows_.find(id); known != has_rows_.end()) return known->second;
  auto exists = TOVIK_TRY(Statement::prepare(db_.get(), EXISTS_SQL));
  TOVIK_TRY_VOID(exists.bind_text(1, tree_id));
  if (!TOVIK_TRY(exists.step())) return std::unexpected(sqlite_err("no result row"));
  const bool found = exists.column_int64(0) != 0;
  has_rows_.emplace(id, found);
  return found;
}

Result<std::vector<SearchHit>> Index::search(std::optional<std::string_view> tree_id,
                                             std::string_view query, std::uint64_t limit) {
  const auto terms = match_terms(query);
  if (terms.empty()) return std::vector<SearchHit>{};
  const std::string match = join_terms(terms);
  const auto bound_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));

  std::string sql = SEARCH_SQL;
  sql += tree_id ? ONE_TREE_TAIL : ALL_TREES_TAIL;
  auto select = TOVIK_TRY(Statement::prepare(db_.get(), sql));
  TOVIK_TRY_VOID(select.bind_text(1, match));
  if (tree_id) {
    TOVIK_TRY_VOID(select.bind_text(2, *tree_id));
    TOVIK_TRY_VOID(select.bind_int64(3, bound_limit));
  } else {
    TOVIK_TRY_VOID(select.bind_int64(2, bound_limit));
  }

  std::vector<SearchHit> hits;
  while (TOVIK_TRY(select.step())) {
    SearchHit hit;
    hit.tree_id = TOVIK_TRY(select.column_text(0));
    hit.rel_path = TOVIK_TRY(select.column_text(1));
    hit.snippet = collapse_white_space(TOVIK_TRY(select.column_text(2)));
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<std::string> match_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string word;
  const auto end_word = [&] {
    if (word.empty()) return;
    terms.push_back("\"" + lower_case(word) + "\"");
    word.clear();
  };
  for (std::size_t pos = 0; pos < query.size();) {
    const std::size_t start = pos;
    const auto c = text::decode_utf8(query, pos);
    if (!c) {
      // An ill-formed byte is no letter: it separates like U+FFFD would.
      ++pos;
      end_word();
    } else if (is_alphanumeric(*c)) {
      word.append(query.substr(start, pos - start));
    } else {
      end_word();
    }
  }
  end_word();
  return terms;
}

}  // namespace tovik_core::index
