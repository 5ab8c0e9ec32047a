// propose_reorg as an agent meets it, against `find` over the same tree in
// the same run:
//  - the whole process: start tovik-mcp, "initialize", one propose_reorg,
//    end of input; with the server's peak resident memory;
//  - the same call repeated in a running server.
// Trees of 10,000, 100,000 and 1,000,000 files (goal: the whole process
// within 4x find at 1,000,000); TOVIK_BENCH_QUICK=1 uses 2,000 and 20,000.
// Servers given as arguments (an older build, say) are measured one after
// the other on the same trees; by default the one built beside this
// benchmark. Nothing is asserted about time.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/store.hpp"
#include "core/test_support.hpp"

namespace {

using namespace tovik_bench;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
constexpr const char* kTree = R"({"tree":"tree-0"})";

void save_tree(const fs::path& root) {
  tovik_core::Store store;
  auto tree = tovik_core::Tree::create("tree-0", root);
  tree.id = "tree-0";
  store.trees.push_back(std::move(tree));
  if (!store.save()) std::exit(1);
}

struct WholeProcess {
  double seconds;
  long peak_rss_kib;
  std::size_t reply_bytes;
};

WholeProcess whole_process(const std::string& server) {
  const auto start = Clock::now();
  Child child(server);
  child.ask(kInitialize);
  const std::size_t bytes = child.call("propose_reorg", kTree).size();
  const long peak = child.end();
  return {seconds_since(start), peak, bytes};
}

void measure(const std::string& server, const fs::path& tree, int runs) {
  // Both contenders find the tree in the cache: warm it, then alternate.
  time_find(tree);
  WholeProcess best = whole_process(server);
  double find_secs = 1e9;
  for (int i = 0; i < runs; ++i) {
    find_secs = std::min(find_secs, time_find(tree));
    const WholeProcess run = whole_process(server);
    if (run.seconds < best.seconds) best.seconds = run.seconds;
    best.peak_rss_kib = std::max(best.peak_rss_kib, run.peak_rss_kib);
  }

  Child child(server);
  child.call("propose_reorg", kTree);
  double in_server_secs = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    child.call("propose_reorg", kTree);
    in_server_secs = std::min(in_server_secs, seconds_since(start));
  }

  std::printf("  whole process %8.3f s   ratio %5.2fx find   peak RSS %7.1f MiB   reply %7.1f MB\n",
              best.seconds, best.seconds / find_secs, best.peak_rss_kib / 1024.0,
              best.reply_bytes / 1e6);
  std::printf("  in a server   %8.3f s   ratio %5.2fx find   (find %.3f s)\n", in_server_secs,
              in_server_secs / find_secs, find_secs);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = quick_mode();
  std::vector<std::string> servers(argv + 1, argv + argc);
  if (servers.empty()) servers.push_back(server_path());
  for (const auto& server : servers) {
    if (!fs::exists(server)) {
      std::fprintf(stderr, "no server at %s\n", server.c_str());
      return 1;
    }
  }
  ScopedEnv token_env("TOVIK_SESSION_TOKEN", std::nullopt);
  const std::vector<int> sizes =
      quick ? std::vector<int>{2'000, 20'000} : std::vector<int>{10'000, 100'000, 1'000'000};
  const int runs = 3;

  std::printf("preview_bench%s\n", quick ? " (quick)" : "");
  for (const int files : sizes) {
    TempDir state, tree;
    ScopedEnv state_env("TOVIK_STATE_DIR", state.path().string());
    build_tree(tree.path(), std::max(1, files / 100), files);
    save_tree(tree.path());
    std::printf("propose_reorg, %d files%s\n", files,
                files == sizes.back() && !quick ? " (goal: whole process within 4x find)" : "");
    for (const auto& server : servers) {
      if (servers.size() > 1) std::printf(" %s\n", server.c_str());
      measure(server, tree.path(), runs);
    }
    std::fflush(stdout);
  }
  return 0;
}
