// The desktop program's read commands through the command handler, answer
// encoding included: get_overview and daemon_status over 50 trees of 5 locks
// and 3 links each, and list_tree_nodes over a tree of 10,000 folders.
// Goals: each view under 1 ms; list_tree_nodes under 50 ms.
// TOVIK_BENCH_QUICK=1 takes fewer samples and a tree of 1,000 folders.
// Nothing is asserted about time.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "app/recording_shell.hpp"
#include "app/state.hpp"
#include "bench/bench_support.hpp"
#include "core/json.hpp"
#include "core/test_support.hpp"

namespace {

using tovik_bench::Clock;
namespace fs = std::filesystem;
using namespace tovik_app_lib;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

// The median time of SAMPLES runs of command NAME, in milliseconds.
double median_ms(CommandContext& context, const char* name, const std::string& args, int samples) {
  // The arguments are parsed once, outside the loop, so each sample times only the handler and the
  // encoding.
  const auto parsed = tovik_core::json::parse(args).value();
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    auto answer = invoke_handler(context, name, parsed);
    // The outer check fails when no answer comes back, the inner one when the command returns an
    // error; either ends the run with status 1.
    if (!answer || !*answer) {
      std::fprintf(stderr, "%s failed\n", name);
      std::exit(1);
    }
    // Encoding to text happens inside the timed span, as the header promises.
    const std::string text = to_compact_json(**answer);
    times.push_back(tovik_bench::ms_since(start));
    if (text.empty()) std::exit(1);
  }
  // The 0.5 percentile is the median.
  return tovik_bench::percentile(std::move(times), 0.5);
}

// Each of the fifty trees gets the same five locks, two preferences and one link of each kind:
// url, path and repo. The repo's local path does not exist.
tovik_core::Store fifty_trees(const TempDir& dir) {
  tovik_core::Store store;
  for (int t = 0; t < 50; ++t) {
    auto tree = tovik_core::Tree::create("tree " + std::to_string(t), dir / ("t" + std::to_string(t)));
    for (const char* lock : {"src", "vendor", "docs/private", "build", "archive/2023"})
      tree.locks.relative.insert(lock);
    using Id = tovik_core::ResourceIdentity;
    tree.linked = {tovik_core::LinkedResource::create("site", {Id::Url{"https://example.com/x"}}),
                   tovik_core::LinkedResource::create("specs", {Id::Path{dir / "specs"}}),
                   tovik_core::LinkedResource::create(
                       "repo", {Id::Repo{"https://example.com/r.git", dir / "no-such-repo"}})};
    tree.preferences = {"keep drafts", "meetings by month"};
    store.trees.push_back(std::move(tree));
  }
  return store;
}

// Every tree gets a settling row with 42 seconds and 5 locks. The ten conflict rows index the
// first ten trees, so the store must hold at least ten.
DaemonStatus busy_status(const tovik_core::Store& store) {
  DaemonStatus status;
  for (const auto& tree : store.trees)
    status.trees.push_back({tree.id, tree.name, tree.mode, true, 42, 5});
  for (int i = 0; i < 80; ++i)
    status.activity.push_back({"12:00:00", "tree 1", "edit", "notes/meeting " + std::to_string(i) + ".md"});
  for (int i = 0; i < 10; ++i) status.conflicts.push_back({store.trees[i].id, store.trees[i].name, 2});
  return status;
}

}  // namespace

int main() {
  const bool quick = std::getenv("TOVIK_BENCH_QUICK") != nullptr;
  const int samples = quick ? 51 : 501;
  TempDir dir;
  ScopedEnv state_dir("TOVIK_STATE_DIR", (dir / "state").string());

  auto [tx, rx] = tovik_core::channel::make_channel<DaemonMsg>();
  const auto store = fifty_trees(dir);
  // The shared state starts from the fifty trees, an empty proposal list, the switch on and the
  // busy status.
  AppState state{tx, std::make_shared<Guarded<tovik_core::Store>>(store),
                 std::make_shared<Guarded<std::vector<Proposal>>>(),
                 std::make_shared<std::atomic<bool>>(true),
                 std::make_shared<Guarded<DaemonStatus>>(busy_status(store))};
  RecordingShell shell;
  CommandContext context{shell, state};

  std::printf("get_overview, 50 trees of 5 locks and 3 links: median %.3f ms (goal < 1 ms)\n",
              median_ms(context, "get_overview", "{}", samples));
  std::printf("daemon_status, 50 rows and 80 activity lines: median %.3f ms (goal < 1 ms)\n",
              median_ms(context, "daemon_status", "{}", samples));

  // A tree of FOLDERS folders: 10 at the root, each with its share of
  // children, each child with a few grandchildren, all within depth 3.
  const int folders = quick ? 1000 : 10000;
  const fs::path root = dir.mkdir("big");
  int made = 0;
  // One area holds 1 + 30 + 30 × 32 = 991 folders, so 10,000 folders fill ten areas and put 90 in
  // an eleventh. With 1,000, the second area holds 9: itself, one project and seven parts.
  for (int a = 0; made < folders; ++a) {
    const fs::path top = root / ("area " + std::to_string(a));
    fs::create_directory(top);
    ++made;
    for (int b = 0; b < 30 && made < folders; ++b) {
      const fs::path mid = top / ("project " + std::to_string(b));
      fs::create_directory(mid);
      ++made;
      // made is counted in the loop's step, so the test against folders also stops the innermost
      // loop.
      for (int c = 0; c < 32 && made < folders; ++c, ++made)
        fs::create_directory(mid / ("part " + std::to_string(c)));
    }
  }
  auto big = tovik_core::Tree::create("big", root);
  // "area 1" exists in both sizes, so the listing always meets one lock.
  big.locks.relative.insert("area 1");
  const std::string id = big.id;
  (*state.store->lock())->trees.push_back(std::move(big));
  std::printf("list_tree_nodes, %d folders: median %.3f ms (goal < 50 ms)\n", folders,
              median_ms(context, "list_tree_nodes", R"({"id":")" + id + R"("})", quick ? 5 : 21));
  return 0;
}
