// Full-text index figures:
//  1. refreshing a tree of 10,000 text files of about 2 KB, as a ratio to
//     inserting the same texts into a fresh FTS5 table of the same schema in
//     one transaction with the SQLite C API (goal: at most 1.3x);
//  2. search latency over 100,000 indexed files for two-word queries,
//     median and 95th percentile (goal: median under 5 ms).
// TOVIK_BENCH_QUICK=1 uses small sizes. Nothing is asserted about time.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/index.hpp"
#include "core/test_support.hpp"

namespace fs = std::filesystem;
using tovik_core::index::Index;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;
using namespace tovik_bench;

namespace {

struct File {
  std::string rel_path;
  std::string content;
};

// Writes COUNT files of about 2 KB under ROOT, 100 to a folder.
std::vector<File> make_tree(const fs::path& root, std::size_t count, Corpus& corpus) {
  std::vector<File> files;
  for (std::size_t i = 0; i < count; ++i) {
    File file{"folder-" + std::to_string(i / 100) + "/note-" + std::to_string(i) + ".md",
              corpus.text(2048)};
    fs::create_directories((root / file.rel_path).parent_path());
    std::ofstream(root / file.rel_path, std::ios::binary) << file.content;
    files.push_back(std::move(file));
  }
  return files;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The baseline: the same rows into a fresh table, one transaction, one
// prepared statement.
double insert_directly(const fs::path& file, const std::vector<File>& files) {
  fs::remove(file);
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db,
                     "CREATE VIRTUAL TABLE files USING fts5(tree_id UNINDEXED, rel_path, content, "
                     "tokenize = 'porter unicode61');",
                     nullptr, nullptr, nullptr),
        db);
  const auto start = Clock::now();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO files (tree_id, rel_path, content) VALUES (?1, ?2, ?3)",
                           -1, &insert, nullptr),
        db);
  for (const auto& f : files) {
    sqlite3_bind_text(insert, 1, "tree", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, f.rel_path.data(), static_cast<int>(f.rel_path.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, f.content.data(), static_cast<int>(f.content.size()),
                      SQLITE_STATIC);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  const double elapsed = seconds_since(start);
  sqlite3_close(db);
  return elapsed;
}

// Our refresh into a fresh index of its own state directory.
double reindex_fresh(const fs::path& state, const fs::path& root, std::size_t expected) {
  fs::remove_all(state);
  const ScopedEnv env("TOVIK_STATE_DIR", state.string());
  auto index = Index::open();
  if (!index) std::exit(1);
  const auto start = Clock::now();
  const auto count = index->reindex_tree("tree", root, {});
  const double elapsed = seconds_since(start);
  if (!count || *count != expected) {
    std::fprintf(stderr, "reindex failed\n");
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main() {
  const bool quick = quick_mode();
  const std::size_t tree_files = quick ? 500 : 10'000;
  const std::size_t trees = quick ? 4 : 10;  // the search corpus: trees x tree_files
  const int rounds = quick ? 2 : 5;
  const int queries = quick ? 50 : 400;

  Corpus corpus(20'000);
  TempDir work;
  std::printf("index_bench%s\n", quick ? " (quick)" : "");

  // 1. Refresh against the plain C API baseline, alternating to share noise.
  const auto files = make_tree(work / "tree-0", tree_files, corpus);
  std::vector<double> ours, direct;
  for (int round = 0; round < rounds; ++round) {
    direct.push_back(insert_directly(work / "direct.sqlite3", files));
    ours.push_back(reindex_fresh(work / "state-fresh", work / "tree-0", tree_files));
  }
  const double ours_median = percentile(ours, 0.5), direct_median = percentile(direct, 0.5);
  std::printf(
      "reindex of %zu files (~2 KB): %.1f ms; direct FTS5 insert: %.1f ms; ratio %.2fx (goal <= "
      "1.30x)\n",
      tree_files, ours_median * 1e3, direct_median * 1e3, ours_median / direct_median);

  // 2. Search over every tree's rows, refreshed the way the programs do.
  const ScopedEnv env("TOVIK_STATE_DIR", (work / "state").string());
  auto index = Index::open();
  if (!index) return 1;
  std::size_t indexed = 0;
  for (std::size_t t = 0; t < trees; ++t) {
    const fs::path root = work / ("tree-" + std::to_string(t));
    if (t > 0) make_tree(root, tree_files, corpus);
    const auto count = index->reindex_tree("tree-" + std::to_string(t), root, {});
    indexed += count ? *count : 0;
  }
  // Refreshing a tree that is indexed already also deletes its old rows.
  const auto refresh_start = Clock::now();
  if (!index->reindex_tree("tree-0", work / "tree-0", {})) return 1;
  std::printf("refresh of one tree of %zu among %zu indexed files: %.1f ms\n", tree_files, indexed,
              seconds_since(refresh_start) * 1e3);

  std::mt19937 pick(7);
  std::vector<double> all_trees, one_tree;
  std::size_t hits = 0;
  for (int q = 0; q < queries; ++q) {
    const std::string query = corpus.two_word_query(pick);
    auto start = Clock::now();
    const auto found = index->search(std::nullopt, query, 20);
    all_trees.push_back(seconds_since(start) * 1e3);
    hits += found ? found->size() : 0;
    start = Clock::now();
    (void)index->search("tree-1", query, 20);
    one_tree.push_back(seconds_since(start) * 1e3);
  }
  std::printf("search over %zu files, two-word queries (limit 20, %.1f hits on average):\n",
              indexed, static_cast<double>(hits) / queries);
  std::printf("  all trees: median %.2f ms, p95 %.2f ms (goal: median < 5 ms)\n",
              percentile(all_trees, 0.5), percentile(all_trees, 0.95));
  std::printf("  one tree:  median %.2f ms, p95 %.2f ms\n", percentile(one_tree, 0.5),
              percentile(one_tree, 0.95));
  return 0;
}
