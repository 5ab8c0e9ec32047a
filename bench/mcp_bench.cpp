// tovik-mcp over its pipes, as an agent meets it:
//  1. the start-up of the process to its reply to "initialize" (beside the
//     spawn of /bin/true), and the round trips of "tools/list" and of a
//     propose_reorg on a small tree (goals: start-up under 20 ms, tools/list
//     under 1 ms);
//  2. search over 1, 10 and 30 indexed trees of 10,000 files each, two-word
//     queries, steady state (goal: median under 5 ms at 30 trees);
//  3. propose_reorg of trees of 10,000, 100,000 and 1,000,000 files against
//     `find` over the same tree in the same run (goal: within 4x of find at
//     1,000,000).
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

// Adds ROWS rows of about 1 KB for TREE_ID to the index file, as a refresh
// of a tree of that many text files would.
void fill_index(const fs::path& file, const std::string& tree_id, int rows, Corpus& corpus) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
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
}

void propose_against_find(const std::string& server, bool quick) {
  const std::vector<int> sizes =
      quick ? std::vector<int>{1'000, 3'000, 10'000} : std::vector<int>{10'000, 100'000, 1'000'000};
  const int runs = quick ? 3 : 3;
  for (const int files : sizes) {
    TempDir state, tree;
    ScopedEnv state_env("TOVIK_STATE_DIR", state.path().string());
    build_tree(tree.path(), std::max(1, files / 100), files);
    save_trees({tree.path()});
    Child child(server);
    // Warm the caches for both contenders, then alternate them.
    time_find(tree.path());
    child.call("propose_reorg", R"({"tree":"tree-0"})");
    double find_secs = 1e9, propose_secs = 1e9;
    for (int i = 0; i < runs; ++i) {
      find_secs = std::min(find_secs, time_find(tree.path()));
      const auto start = Clock::now();
      child.call("propose_reorg", R"({"tree":"tree-0"})");
      propose_secs = std::min(propose_secs, seconds_since(start));
    }
    std::printf("propose_reorg, %8d files: %8.3f s   find %7.3f s   ratio %5.2fx   %s\n", files,
                propose_secs, find_secs, propose_secs / find_secs,
                files == sizes.back() ? "(goal: within 4x of find at 1,000,000)" : "");
  }
}

}  // namespace

int main() {
  const bool quick = quick_mode();
  const std::string server = server_path();
  ScopedEnv token_env("TOVIK_SESSION_TOKEN", std::nullopt);
  std::printf("mcp_bench%s, through %s\n", quick ? " (quick)" : "", server.c_str());
  startup_and_round_trips(server, quick);
  search_over_trees(server, quick);
  propose_against_find(server, quick);
  return 0;
}
