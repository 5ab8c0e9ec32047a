#include "core/index.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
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
// Kept beside the rows: each tree's number of rows; each indexed file's size
// and times as the scan saw them when it was read (`modified` none when they
// cannot be trusted) and its row (none when it could not be indexed), keyed
// by its path with each separator written as a zero byte, so that the keys
// come in the scan's own order; and the highest row id this bookkeeping has
// seen, which tells when a writer that keeps none of it has been at the rows.
constexpr const char* CREATE_KEPT_SQL =
    "CREATE TABLE IF NOT EXISTS tree_rows (tree_id TEXT PRIMARY KEY, rows INTEGER NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS file_stamps (tree_id TEXT NOT NULL, path BLOB NOT NULL, "
    "size INTEGER NOT NULL, modified INTEGER, changed INTEGER, row INTEGER, "
    "PRIMARY KEY (tree_id, path)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS index_state (last_row INTEGER NOT NULL);";
constexpr const char* INSERT_SQL =
    "INSERT INTO files (tree_id, rel_path, content) VALUES (?1, ?2, ?3)";
constexpr const char* UPDATE_SQL = "UPDATE files SET content = ?2 WHERE rowid = ?1";
constexpr const char* DELETE_ROW_SQL = "DELETE FROM files WHERE rowid = ?1";
constexpr const char* DELETE_TREE_SQL = "DELETE FROM files WHERE tree_id = ?1";
constexpr const char* STAMPS_SQL =
    "SELECT path, size, modified, changed, row FROM file_stamps WHERE tree_id = ?1 ORDER BY path";
constexpr const char* PUT_STAMP_SQL =
    "INSERT OR REPLACE INTO file_stamps (tree_id, path, size, modified, changed, row) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* DROP_STAMP_SQL = "DELETE FROM file_stamps WHERE tree_id = ?1 AND path = ?2";
constexpr const char* ROW_COUNT_SQL = "SELECT rows FROM tree_rows WHERE tree_id = ?1";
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
  Result<void> bind_blob(int index, std::string_view value) {
    return check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_STATIC));
  }
  Result<void> bind_int64(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
  }
  Result<void> bind_int64(int index, const std::optional<std::int64_t>& value) {
    if (!value.has_value()) return check(sqlite3_bind_null(stmt_, index));
    return check(sqlite3_bind_int64(stmt_, index, value.value_or(0)));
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
  std::optional<std::int64_t> column_optional_int64(int column) {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, column);
  }
  // Valid until the next step.
  std::string_view column_blob(int column) {
    const void* bytes = sqlite3_column_blob(stmt_, column);
    return bytes ? std::string_view(static_cast<const char*>(bytes),
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string_view();
  }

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

// A search reads each page it needs once, and one over many trees needs
// more than SQLite's default cache of 2 MB holds, so a large cache buys it
// little while a fresh process pays for every new page of it. Reads keep a
// small cache; a write takes the default for its transaction, as changed
// pages that outgrow the cache are written out before the commit.
constexpr const char* READ_CACHE_SQL = "PRAGMA cache_size = -128";
// How long a statement waits for another program's write to end.
constexpr int kBusyWaitMs = 5000;
constexpr const char* WRITE_CACHE_SQL = "PRAGMA cache_size = -2000";

// The first pages SQLite caches come from one block, faulted in whole
// before SQLite starts, so a fresh process's first search does not grow the
// heap page by page; pages beyond the block come from the heap as usual. It
// must run before SQLite's first use, or it changes nothing.
void reserve_read_cache() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int kPageSize = 4096;  // SQLite's default; larger pages use the heap
    constexpr int kSlots = 32;       // a read cache's worth
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return;
    const int slot = (kPageSize + header + 7) & ~7;
    const std::size_t bytes = static_cast<std::size_t>(slot) * kSlots;
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) return;
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, block, slot, kSlots) != SQLITE_OK)
      ::munmap(block, bytes);
  });
}

// Back to the read cache; a cache left larger costs memory, not rows.
void end_write_cache(sqlite3* db) {
  sqlite3_exec(db, READ_CACHE_SQL, nullptr, nullptr, nullptr);
}

// BEGIN IMMEDIATE takes the write lock at once, so two refreshes never
// interleave; the transaction is rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db) {
    TOVIK_TRY_VOID(exec(db, WRITE_CACHE_SQL));
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) {
      end_write_cache(db);
      return std::unexpected(std::move(begun).error());
    }
    return Transaction(db);
  }
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (!db_) return;
    // SQLite may already have rolled back after an I/O or memory failure.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    end_write_cache(db_);
  }

  Result<void> commit() {
    TOVIK_TRY_VOID(exec(db_, "COMMIT"));
    end_write_cache(std::exchange(db_, nullptr));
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

// The key of the file REL (a path as the scan writes it): its separators as
// zero bytes, which no name holds. Keys in byte order are paths in the
// scan's component order.
std::string stamp_key(std::string_view rel) {
  std::string key(rel);
  std::replace(key.begin(), key.end(), '/', '\0');
  return key;
}

// The order of the path REL against the key KEY.
int compare_to_key(std::string_view rel, std::string_view key) {
  const std::size_t n = std::min(rel.size(), key.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(rel[i] == '/' ? '\0' : rel[i]);
    const auto b = static_cast<unsigned char>(key[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return rel.size() < key.size() ? -1 : rel.size() > key.size() ? 1 : 0;
}

// One value of a query that gives at most one row; none without a row.
Result<std::optional<std::int64_t>> query_value(sqlite3* db, const char* sql,
                                                std::optional<std::string_view> text = {}) {
  auto query = TOVIK_TRY(Statement::prepare(db, sql));
  if (text) TOVIK_TRY_VOID(query.bind_text(1, *text));
  if (!TOVIK_TRY(query.step())) return std::nullopt;
  return query.column_optional_int64(0);
}

Result<bool> has_table(sqlite3* db, std::string_view name) {
  const auto found = TOVIK_TRY(
      query_value(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name));
  return found.has_value();
}

// The highest row id of the full-text table, 0 when it is empty.
constexpr const char* TOP_ROW_SQL =
    "SELECT coalesce((SELECT rowid FROM files ORDER BY rowid DESC LIMIT 1), 0)";

Result<std::int64_t> top_row(sqlite3* db) {
  return TOVIK_TRY(query_value(db, TOP_ROW_SQL)).value_or(0);
}

// One statement, as this runs on the first look after every write.
Result<bool> rows_moved_behind_our_back(sqlite3* db) {
  static const std::string sql =
      std::string("SELECT (SELECT last_row FROM index_state) IS NOT (") + TOP_ROW_SQL + ")";
  return TOVIK_TRY(query_value(db, sql.c_str())).value_or(1) != 0;
}

// Ends a write: the row ids as this bookkeeping leaves them.
Result<void> note_top_row(sqlite3* db) {
  TOVIK_TRY_VOID(exec(db, "DELETE FROM index_state"));
  auto insert = TOVIK_TRY(Statement::prepare(db, "INSERT INTO index_state (last_row) VALUES (?1)"));
  TOVIK_TRY_VOID(insert.bind_int64(1, TOVIK_TRY(top_row(db))));
  return insert.run();
}

Result<std::int64_t> row_count(sqlite3* db, std::string_view tree_id) {
  return TOVIK_TRY(query_value(db, ROW_COUNT_SQL, tree_id)).value_or(0);
}

Result<void> set_row_count(sqlite3* db, std::string_view tree_id, std::int64_t rows) {
  auto put = TOVIK_TRY(Statement::prepare(
      db, rows > 0 ? "INSERT OR REPLACE INTO tree_rows (tree_id, rows) VALUES (?1, ?2)"
                   : "DELETE FROM tree_rows WHERE tree_id = ?1"));
  TOVIK_TRY_VOID(put.bind_text(1, tree_id));
  if (rows > 0) TOVIK_TRY_VOID(put.bind_int64(2, rows));
  return put.run();
}

// Rebuilds the counts and stamps from the rows themselves, inside the
// caller's transaction: for a file from before they were kept, or after a
// writer that keeps none. The stamps know each row but no file times, so
// the next refresh of each tree reads its files once; a row whose path is
// stamped already (two files of one name, as text) leaves its tree's count
// above its stamps, and that tree's next refresh starts from nothing.
Result<void> take_up_rows(sqlite3* db) {
  TOVIK_TRY_VOID(exec(db, "DELETE FROM tree_rows; DELETE FROM file_stamps;"));
  auto rows = TOVIK_TRY(Statement::prepare(db, "SELECT rowid, tree_id, rel_path FROM files"));
  auto stamp = TOVIK_TRY(Statement::prepare(
      db, "INSERT OR IGNORE INTO file_stamps (tree_id, path, size, row) VALUES (?1, ?2, 0, ?3)"));
  std::map<std::string, std::int64_t> counts;
  while (TOVIK_TRY(rows.step())) {
    const std::string tree_id = TOVIK_TRY(rows.column_text(1));
    const std::string path = TOVIK_TRY(rows.column_text(2));
    ++counts[tree_id];
    TOVIK_TRY_VOID(stamp.bind_text(1, tree_id));
    const std::string key = stamp_key(path);
    TOVIK_TRY_VOID(stamp.bind_blob(2, key));
    TOVIK_TRY_VOID(stamp.bind_int64(3, rows.column_int64(0)));
    TOVIK_TRY_VOID(stamp.run());
    stamp.reset();
  }
  for (const auto& [tree_id, count] : counts) TOVIK_TRY_VOID(set_row_count(db, tree_id, count));
  return note_top_row(db);
}

// Inside a write transaction, before the counts and stamps are trusted.
Result<void> cover_other_writers(sqlite3* db) {
  if (!TOVIK_TRY(rows_moved_behind_our_back(db))) return {};
  return take_up_rows(db);
}

Result<std::int64_t> data_version(sqlite3* db) {
  return TOVIK_TRY(query_value(db, "PRAGMA data_version")).value_or(0);
}

// What a refresh knows of one file: the size and times the scan gave it and
// the row it has, if any.
struct Stamp {
  std::int64_t size = 0;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> changed;
  std::optional<std::int64_t> row;

  // Whether the file can be taken to read as it did.
  bool same_file(const Stamp& now) const {
    return modified && now.modified && size == now.size && *modified == *now.modified &&
           changed == now.changed;
  }
};

std::optional<std::int64_t> nanos(const std::optional<scan::FileTime>& at) {
  if (!at) return std::nullopt;
  return at->secs * 1'000'000'000 + at->nanos;
}

// A time closer to now than this may be shared by a later write in the same
// tick of the file system's clock, so it does not vouch for the content.
constexpr std::int64_t kUnsettledNanos = 2'000'000'000;

Stamp stamp_of(const scan::ScanEntry& entry, std::int64_t unsettled_from) {
  Stamp stamp{static_cast<std::int64_t>(entry.size), nanos(entry.modified), nanos(entry.changed),
              std::nullopt};
  if (!stamp.changed || *stamp.changed >= unsettled_from ||
      (stamp.modified && *stamp.modified >= unsettled_from))
    stamp.modified.reset();
  return stamp;
}

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool eligible(const scan::ScanEntry& entry, const types::Locks& locks) {
  return !entry.is_dir && !entry.dataless && indexed_kind(entry.kind) &&
         entry.size <= MAX_INDEXED_SIZE && !locks.is_locked(entry.rel_path);
}

// The prepared writes of one tree's refresh.
class TreeWriter {
 public:
  static Result<TreeWriter> prepare(sqlite3* db, std::string_view tree_id) {
    TreeWriter writer{db,
                      TOVIK_TRY(Statement::prepare(db, INSERT_SQL)),
                      TOVIK_TRY(Statement::prepare(db, UPDATE_SQL)),
                      TOVIK_TRY(Statement::prepare(db, DELETE_ROW_SQL)),
                      TOVIK_TRY(Statement::prepare(db, PUT_STAMP_SQL)),
                      TOVIK_TRY(Statement::prepare(db, DROP_STAMP_SQL))};
    TOVIK_TRY_VOID(writer.insert_.bind_text(1, tree_id));
    TOVIK_TRY_VOID(writer.put_stamp_.bind_text(1, tree_id));
    TOVIK_TRY_VOID(writer.drop_stamp_.bind_text(1, tree_id));
    return writer;
  }

  // Gives the file at PATH the CONTENT (none: no row) and STAMP; ROW is its
  // row so far. Gives its row from now on.
  Result<std::optional<std::int64_t>> put(std::string_view path,
                                          std::optional<std::string_view> content,
                                          const Stamp& stamp, std::optional<std::int64_t> row) {
    if (content && row) {
      TOVIK_TRY_VOID(update_.bind_int64(1, *row));
      TOVIK_TRY_VOID(update_.bind_text(2, *content));
      TOVIK_TRY_VOID(run(update_));
    } else if (content) {
      const std::string rel_path = text::lossy(fs::path(std::string(path)));
      TOVIK_TRY_VOID(insert_.bind_text(2, rel_path));
      TOVIK_TRY_VOID(insert_.bind_text(3, *content));
      TOVIK_TRY_VOID(run(insert_));
      row = sqlite3_last_insert_rowid(db_);
    } else if (row) {
      TOVIK_TRY_VOID(drop_row(*row));
      row.reset();
    }
    const std::string key = stamp_key(path);
    TOVIK_TRY_VOID(put_stamp_.bind_blob(2, key));
    TOVIK_TRY_VOID(put_stamp_.bind_int64(3, stamp.size));
    TOVIK_TRY_VOID(put_stamp_.bind_int64(4, stamp.modified));
    TOVIK_TRY_VOID(put_stamp_.bind_int64(5, stamp.changed));
    TOVIK_TRY_VOID(put_stamp_.bind_int64(6, row));
    TOVIK_TRY_VOID(run(put_stamp_));
    return row;
  }

  // Forgets the file of the key KEY and its row.
  Result<void> drop(std::string_view key, std::optional<std::int64_t> row) {
    if (row) TOVIK_TRY_VOID(drop_row(*row));
    TOVIK_TRY_VOID(drop_stamp_.bind_blob(2, key));
    return run(drop_stamp_);
  }

 private:
  TreeWriter(sqlite3* db, Statement insert, Statement update, Statement delete_row,
             Statement put_stamp, Statement drop_stamp)
      : db_(db),
        insert_(std::move(insert)),
        update_(std::move(update)),
        delete_row_(std::move(delete_row)),
        put_stamp_(std::move(put_stamp)),
        drop_stamp_(std::move(drop_stamp)) {}

  static Result<void> run(Statement& statement) {
    TOVIK_TRY_VOID(statement.run());
    statement.reset();
    return {};
  }
  Result<void> drop_row(std::int64_t row) {
    TOVIK_TRY_VOID(delete_row_.bind_int64(1, row));
    return run(delete_row_);
  }

  sqlite3* db_;
  Statement insert_, update_, delete_row_, put_stamp_, drop_stamp_;
};

// The text a row holds for BYTES: the file's content with invalid UTF-8
// replaced (REPAIRED keeps it alive); none for a file that is no text.
std::optional<std::string_view> row_text(const std::optional<std::string>& bytes,
                                         std::string& repaired) {
  if (!bytes || std::memchr(bytes->data(), '\0', bytes->size())) return std::nullopt;
  if (text::is_valid_utf8(*bytes)) return std::string_view(*bytes);
  repaired = text::lossy_utf8(*bytes);
  return std::string_view(repaired);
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

Result<Index> Index::connect(const fs::path& file, int flags, int busy_wait_ms) {
  reserve_read_cache();
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // From here on the handle closes the connection on every way out.
  Index index(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_err(raw));
  if (sqlite3_busy_timeout(raw, busy_wait_ms) != SQLITE_OK)
    return std::unexpected(sqlite_err(raw));
  return index;
}

Result<bool> Index::ready() {
  // A file made by this version has both tables: one look, and no schema
  // work on every open.
  return TOVIK_TRY(query_value(db_.get(),
                               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                               "name IN ('files', 'index_state')")) == 2;
}

Result<Index> Index::open() {
  const fs::path dir = storage::state_dir();
  if (auto made = files::create_dir_all(dir); !made)
    return std::unexpected(TovikError::io_at(dir, made.error()));
  auto index = TOVIK_TRY(
      connect(dir / "index.sqlite3", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyWaitMs));
  sqlite3* raw = index.db_.get();
  TOVIK_TRY_VOID(exec(raw, READ_CACHE_SQL));
  if (TOVIK_TRY(index.ready())) return index;
  TOVIK_TRY_VOID(exec(raw, CREATE_SQL));
  if (!TOVIK_TRY(has_table(raw, "index_state"))) {
    // Under the write lock, so two programs opening an older file at once
    // take it up once.
    auto transaction = TOVIK_TRY(Transaction::begin(raw));
    if (!TOVIK_TRY(has_table(raw, "index_state"))) {
      TOVIK_TRY_VOID(exec(raw, CREATE_KEPT_SQL));
      TOVIK_TRY_VOID(take_up_rows(raw));
    }
    TOVIK_TRY_VOID(transaction.commit());
  }
  return index;
}

Result<std::optional<Index>> Index::open_if_ready() {
  const fs::path file = storage::state_dir() / "index.sqlite3";
  if (!files::entry_exists(file)) return std::nullopt;
  // Nor is another program's write waited for, until the index is open.
  auto index = TOVIK_TRY(connect(file, SQLITE_OPEN_READWRITE, 0));
  sqlite3* raw = index.db_.get();
  const auto look = [&]() -> Result<bool> {
    TOVIK_TRY_VOID(exec(raw, READ_CACHE_SQL));
    if (!TOVIK_TRY(index.ready())) return false;
    TOVIK_TRY_VOID(index.read_trees_with_rows());
    return true;
  };
  const auto ready = look();
  if (!ready && sqlite3_errcode(raw) == SQLITE_BUSY) return std::nullopt;
  if (!TOVIK_TRY(ready)) return std::nullopt;
  if (sqlite3_busy_timeout(raw, kBusyWaitMs) != SQLITE_OK) return std::unexpected(sqlite_err(raw));
  return index;
}

Result<std::uint64_t> Index::reindex_tree(std::string_view tree_id, const fs::path& root,
                                          const types::Locks& locks) {
  // A link at the root stands where the tree's folder was: what it points to
  // is not the tree.
  if (files::folder_state(root) == files::FolderState::Link)
    return std::unexpected(TovikError::io_at(root, IoError::from_errno(ELOOP)));
  TOVIK_TRY_VOID(scan::check_not_system_folder(root));
  return reindex_tree(tree_id, scan::scan(root), locks);
}

Result<std::uint64_t> Index::reindex_tree(std::string_view tree_id, const scan::Scan& tree,
                                          const types::Locks& locks) {
  const std::int64_t unsettled_from = now_nanos() - kUnsettledNanos;
  const auto dir = files::Tree::open(tree.root);
  sqlite3* db = db_.get();
  trees_version_ = -1;
  auto transaction = TOVIK_TRY(Transaction::begin(db));
  TOVIK_TRY_VOID(cover_other_writers(db));

  // The eligible files, in scan order, each with its stamp now and the one
  // stored, if any.
  struct File {
    const scan::ScanEntry* entry;
    Stamp now;
    std::optional<Stamp> stored;
  };
  std::vector<File> files;
  for (const auto& entry : tree.entries)
    if (eligible(entry, locks)) files.push_back(File{&entry, stamp_of(entry, unsettled_from), {}});

  // The stored stamps come in the files' order: one pass pairs them. Those
  // of files no longer eligible go, under their keys.
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> gone;
  std::int64_t stamped_rows = 0;
  {
    auto stamps = TOVIK_TRY(Statement::prepare(db, STAMPS_SQL));
    TOVIK_TRY_VOID(stamps.bind_text(1, tree_id));
    std::size_t next = 0;
    while (TOVIK_TRY(stamps.step())) {
      const std::string_view key = stamps.column_blob(0);
      const Stamp stored{stamps.column_int64(1), stamps.column_optional_int64(2),
                         stamps.column_optional_int64(3), stamps.column_optional_int64(4)};
      if (stored.row) ++stamped_rows;
      const auto path_of = [&](std::size_t i) -> std::string_view {
        return files[i].entry->rel_path.native();
      };
      while (next < files.size() && compare_to_key(path_of(next), key) < 0) ++next;
      if (next < files.size() && compare_to_key(path_of(next), key) == 0)
        files[next++].stored = stored;
      else
        gone.emplace_back(std::string(key), stored.row);
    }
  }
  if (stamped_rows != TOVIK_TRY(row_count(db, tree_id))) {
    // Rows no stamp accounts for: the tree starts again from nothing.
    for (const char* sql : {DELETE_TREE_SQL, "DELETE FROM file_stamps WHERE tree_id = ?1"}) {
      auto clear = TOVIK_TRY(Statement::prepare(db, sql));
      TOVIK_TRY_VOID(clear.bind_text(1, tree_id));
      TOVIK_TRY_VOID(clear.run());
    }
    for (auto& file : files) file.stored.reset();
    gone.clear();
  }

  auto writer = TOVIK_TRY(TreeWriter::prepare(db, tree_id));
  for (const auto& [key, row] : gone) TOVIK_TRY_VOID(writer.drop(key, row));
  std::int64_t rows = 0;
  for (auto& file : files) {
    if (file.stored && file.stored->same_file(file.now)) {
      rows += file.stored->row ? 1 : 0;
      continue;
    }
    const std::optional<std::string> bytes =
        dir ? read_indexable(*dir, file.entry->rel_path) : std::nullopt;
    std::string repaired;
    const auto row = TOVIK_TRY(writer.put(file.entry->rel_path.native(), row_text(bytes, repaired),
                                          file.now, file.stored ? file.stored->row : std::nullopt));
    rows += row ? 1 : 0;
  }
  TOVIK_TRY_VOID(set_row_count(db, tree_id, rows));
  TOVIK_TRY_VOID(note_top_row(db));
  TOVIK_TRY_VOID(transaction.commit());
  return static_cast<std::uint64_t>(rows);
}

Result<void> Index::remove_tree(std::string_view tree_id) {
  sqlite3* db = db_.get();
  trees_version_ = -1;
  auto transaction = TOVIK_TRY(Transaction::begin(db));
  TOVIK_TRY_VOID(cover_other_writers(db));
  std::vector<std::int64_t> rows;
  {
    auto stamped = TOVIK_TRY(Statement::prepare(
        db, "SELECT row FROM file_stamps WHERE tree_id = ?1 AND row IS NOT NULL"));
    TOVIK_TRY_VOID(stamped.bind_text(1, tree_id));
    while (TOVIK_TRY(stamped.step())) rows.push_back(stamped.column_int64(0));
  }
  if (static_cast<std::int64_t>(rows.size()) == TOVIK_TRY(row_count(db, tree_id))) {
    auto remove = TOVIK_TRY(Statement::prepare(db, DELETE_ROW_SQL));
    for (const std::int64_t row : rows) {
      TOVIK_TRY_VOID(remove.bind_int64(1, row));
      TOVIK_TRY_VOID(remove.run());
      remove.reset();
    }
  } else {
    // Rows no stamp accounts for are found by looking at every row.
    auto remove = TOVIK_TRY(Statement::prepare(db, DELETE_TREE_SQL));
    TOVIK_TRY_VOID(remove.bind_text(1, tree_id));
    TOVIK_TRY_VOID(remove.run());
  }
  auto forget = TOVIK_TRY(Statement::prepare(db, "DELETE FROM file_stamps WHERE tree_id = ?1"));
  TOVIK_TRY_VOID(forget.bind_text(1, tree_id));
  TOVIK_TRY_VOID(forget.run());
  TOVIK_TRY_VOID(set_row_count(db, tree_id, 0));
  TOVIK_TRY_VOID(note_top_row(db));
  return transaction.commit();
}

Result<void> Index::read_trees_with_rows() {
  sqlite3* db = db_.get();
  const std::int64_t version = TOVIK_TRY(data_version(db));
  if (version == trees_version_) return {};
  if (TOVIK_TRY(rows_moved_behind_our_back(db))) {
    auto transaction = TOVIK_TRY(Transaction::begin(db));
    TOVIK_TRY_VOID(cover_other_writers(db));
    TOVIK_TRY_VOID(transaction.commit());
  }
  trees_with_rows_.clear();
  auto trees = TOVIK_TRY(Statement::prepare(db, "SELECT tree_id FROM tree_rows WHERE rows > 0"));
  while (TOVIK_TRY(trees.step())) trees_with_rows_.insert(TOVIK_TRY(trees.column_text(0)));
  trees_version_ = version;
  return {};
}

Result<bool> Index::has_rows(std::string_view tree_id) {
  TOVIK_TRY_VOID(read_trees_with_rows());
  return trees_with_rows_.contains(tree_id);
}

Result<std::set<std::string, std::less<>>> Index::trees_with_rows() {
  TOVIK_TRY_VOID(read_trees_with_rows());
  return trees_with_rows_;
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
