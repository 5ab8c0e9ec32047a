// tovik-mcp over its pipes, as an agent meets it:
//  1. the start-up of the process to its reply to "initialize" (beside the
//     spawn of /bin/true), and the round trips of "tools/list" and of a
//     propose_reorg on a small tree (goals: start-up under 20 ms, tools/list
//     under 1 ms);
//  2. search over 1, 10 and 30 indexed trees of 10,000 files each, two-word
//     queries, steady state (goal: median under 5 ms at 30 trees); and at 30
//     trees the cold paths: a fresh server's first search, and a running
//     server's first search after another process wrote the index (goal:
//     under 5 ms each), beside the same query on a fresh SQLite connection.
// propose_reorg of large trees against `find`: preview_bench.
// TOVIK_BENCH_QUICK=1 uses small sizes and few samples. Nothing is asserted
// about time.
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/index.hpp"
#include "core/store.hpp"
#include "core/test_support.hpp"

namespace {

using namespace tovik_bench;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

struct Figures {
  double median, best;
};

Figures summarize(const std::vector<double>& samples) {
  return {percentile(samples, 0.5), *std::min_element(samples.begin(), samples.end())};
}

double spawn_true() {
  const auto start = Clock::now();
  pid_t pid = 0;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms_since(start);
}

void print(const char* what, Figures f, const char* goal) {
  std::printf("%-34s median %8.3f ms   best %8.3f ms   %s\n", what, f.median, f.best, goal);
}

// Writes the trees ROOTS (named and identified by their index) to trees.json.
void save_trees(const std::vector<fs::path>& roots) {
  tovik_core::Store store;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto tree = tovik_core::Tree::create("tree-" + std::to_string(i), roots[i]);
    tree.id = "tree-" + std::to_string(i);
    store.trees.push_back(std::move(tree));
  }
  if (!store.save()) std::exit(1);
}

std::string json_text(const std::string& text) {
  return "\"" + text + "\"";  // the bench's names need no escapes
}

void startup_and_round_trips(const std::string& server, bool quick) {
  const int starts = quick ? 5 : 40;
  const int lists = quick ? 200 : 5000;
  const int proposals = quick ? 20 : 400;

  // A small tree: loose PDFs to gather, notes, and a folder with one file.
  TempDir state, project;
  for (int i = 0; i < 6; ++i) project.write("paper " + std::to_string(i) + ".pdf", "%PDF");
  for (int i = 0; i < 10; ++i)
    project.write("notes/topic " + std::to_string(i) + ".md", "# topic\n");
  project.write("lonely/only.txt", "one");
  ScopedEnv state_env("TOVIK_STATE_DIR", state.path().string());
  save_trees({project.path()});

  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  std::vector<double> start_ms, true_ms;
  for (int i = 0; i < starts; ++i) {
    true_ms.push_back(spawn_true());
    const auto start = Clock::now();
    Child child(server);
    child.ask(initialize);
    start_ms.push_back(ms_since(start));
  }

  Child child(server);
  child.ask(initialize);
  std::vector<double> list_ms, propose_ms;
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  for (int i = 0; i < lists; ++i) {
    const auto start = Clock::now();
    child.ask(list);
    list_ms.push_back(ms_since(start));
  }
  child.call("propose_reorg", R"({"tree":"tree-0"})");
  for (int i = 0; i < proposals; ++i) {
    const auto start = Clock::now();
    child.call("propose_reorg", R"({"tree":"tree-0"})");
    propose_ms.push_back(ms_since(start));
  }

  print("start-up to the initialize reply", summarize(start_ms), "(goal < 20 ms)");
  print("  for scale: spawning /bin/true", summarize(true_ms), "");
  print("tools/list round trip", summarize(list_ms), "(goal < 1 ms)");
  print("propose_reorg round trip, 17 files", summarize(propose_ms), "");
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// A connection of the bench's own to the index file FILE. Like the programs'
// connections, it waits while another holds the file, as a server may while
// it searches beside the bench's writes.
sqlite3* open_index(const fs::path& file, int flags) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, flags, nullptr), db);
  check(sqlite3_busy_timeout(db, 5000), db);
  return db;
}

// Adds ROWS rows of about 1 KB for TREE_ID to the index file, as a refresh
// of a tree of that many text files would.
void fill_index(const fs::path& file, const std::string& tree_id, int rows, Corpus& corpus) {
  sqlite3* db = open_index(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO files (tree_id, rel_path, content) VALUES (?1, ?2, ?3)",
                           -1, &insert, nullptr),
        db);
  for (int i = 0; i < rows; ++i) {
    const std::string rel = "folder-" + std::to_string(i / 100) + "/note-" + std::to_string(i) + ".md";
    const std::string content = corpus.text(1024);
    sqlite3_bind_text(insert, 1, tree_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, rel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, content.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// The same search straight through SQLite on a fresh connection: the floor
// under any search of this index.
double direct_search_ms(const fs::path& file, const std::string& query) {
  const auto start = Clock::now();
  sqlite3* db = open_index(file, SQLITE_OPEN_READONLY);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT tree_id, rel_path, snippet(files, 2, '[', ']', '…', 64) FROM "
                           "files WHERE files MATCH ?1 ORDER BY bm25(files) LIMIT ?2",
                           -1, &select, nullptr),
        db);
  std::string match;
  for (const auto& term : tovik_core::index::match_terms(query))
    match += (match.empty() ? "" : " ") + term;
  sqlite3_bind_text(select, 1, match.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(select, 2, 10);
  while (sqlite3_step(select) == SQLITE_ROW) {
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return ms_since(start);
}

// The searches users meet first: in a server just started, and in a running
// server right after another program (the desktop daemon, after a tending)
// wrote the index.
void cold_searches(const std::string& server, const fs::path& state, const TempDir& roots,
                   Corpus& corpus, std::mt19937& pick, bool quick) {
  const int samples = quick ? 3 : 10;
  const fs::path file = state / "index.sqlite3";
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const auto arguments = [](const std::string& query) {
    return R"({"query":)" + json_text(query) + "}";
  };
  std::vector<double> fresh, direct;
  for (int i = 0; i < samples; ++i) {
    const std::string query = corpus.two_word_query(pick);
    Child child(server);
    child.ask(initialize);
    const auto start = Clock::now();
    child.call("search", arguments(query));
    fresh.push_back(ms_since(start));
    direct.push_back(direct_search_ms(file, query));
  }

  // The other program refreshes a tree of its own between the searches.
  const fs::path written = roots.mkdir("written-by-another");
  std::vector<double> after_write;
  Child child(server);
  child.ask(initialize);
  child.call("search", arguments("settle"));
  for (int i = 0; i < samples; ++i) {
    std::ofstream(written / "note.md") << corpus.text(512);
    auto index = tovik_core::index::Index::open();
    if (!index || !index->reindex_tree("another", written, {})) std::exit(1);
    const auto start = Clock::now();
    child.call("search", arguments(corpus.two_word_query(pick)));
    after_write.push_back(ms_since(start));
  }
  const double floor = percentile(direct, 0.5);
  std::printf(
      "first search of a fresh server, 30 trees:      median %7.2f ms   worst %7.2f ms   ratio "
      "%5.2fx (goal: < 5 ms)\n",
      percentile(fresh, 0.5), percentile(fresh, 1.0), percentile(fresh, 0.5) / floor);
  std::printf(
      "first search after another process wrote:      median %7.2f ms   worst %7.2f ms   ratio "
      "%5.2fx (goal: < 5 ms)\n",
      percentile(after_write, 0.5), percentile(after_write, 1.0),
      percentile(after_write, 0.5) / floor);
  std::printf("  for scale: the query on a fresh SQLite connection: median %7.2f ms\n", floor);
}

void search_over_trees(const std::string& server, bool quick) {
  const int rows_per_tree = quick ? 200 : 10'000;
  const int queries = quick ? 30 : 200;
  TempDir state, roots;
  ScopedEnv state_env("TOVIK_STATE_DIR", state.path().string());
  if (!tovik_core::index::Index::open()) std::exit(1);
  Corpus corpus(20'000);
  std::mt19937 pick(7);

  Child child(server);
  std::vector<fs::path> trees;
  for (const int count : {1, 10, 30}) {
    while (static_cast<int>(trees.size()) < count) {
      const std::string id = "tree-" + std::to_string(trees.size());
      trees.push_back(roots.mkdir(id));
      fill_index(state / "index.sqlite3", id, rows_per_tree, corpus);
    }
    save_trees(trees);
    // The first search after the trees changed settles what the server knows.
    child.call("search", R"({"query":"settle"})");
    std::vector<double> ms;
    for (int q = 0; q < queries; ++q) {
      const std::string arguments = R"({"query":)" + json_text(corpus.two_word_query(pick)) + "}";
      const auto start = Clock::now();
      child.call("search", arguments);
      ms.push_back(ms_since(start));
    }
    std::printf("search over %2d trees / %7d rows: median %7.2f ms   p95 %7.2f ms   %s\n", count,
                count * rows_per_tree, percentile(ms, 0.5), percentile(ms, 0.95),
                count == 30 ? "(goal: median < 5 ms)" : "");
  }
  cold_searches(server, state.path(), roots, corpus, pick, quick);
}

}  // namespace

int main() {
  const bool quick = quick_mode();
  const std::string server = server_path();
  ScopedEnv token_env("TOVIK_SESSION_TOKEN", std::nullopt);
  std::printf("mcp_bench%s, through %s\n", quick ? " (quick)" : "", server.c_str());
  startup_and_round_trips(server, quick);
  search_over_trees(server, quick);
  return 0;
}
