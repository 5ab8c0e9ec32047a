// Desktop command figures:
//  1. list_conflicts over trees whose conflict copies are large, against
//     reading every copy and base whole (what the view needs is at most
//     8000 characters of each);
//  2. the command surface's own cost: median and 95th percentile of one
//     get_settings and one tend_now request through invoke_handler;
//  3. search_all over 20 trees: the first call (which indexes every tree)
//     and the median of the calls after it.
// TOVIK_BENCH_QUICK=1 uses small sizes. Nothing is asserted about time.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "app/recording_shell.hpp"
#include "core/files.hpp"
#include "core/test_support.hpp"

namespace fs = std::filesystem;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace tovik_app_lib;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest-rank percentile on a sorted copy: the index is ceil(p × n) − 1, clamped to the last
// element. For 50,000 samples at p = 0.95 that is ceil(47,500) − 1 = 47,499; for 10 samples at p =
// 0.5 it is 4, the fifth smallest.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// Stands up the command surface without a daemon: an AppState holding the channel's sender, an
// empty store, no proposals, tending switched on and a default status, with a RecordingShell in
// place of real windows.
struct Harness {
  Harness()
      : channel(tovik_core::channel::make_channel<DaemonMsg>()),
        state{channel.first, std::make_shared<Guarded<tovik_core::Store>>(),
              std::make_shared<Guarded<std::vector<Proposal>>>(),
              std::make_shared<std::atomic<bool>>(true), std::make_shared<Guarded<DaemonStatus>>()} {}
  // Each request gets a fresh CommandContext; the argument text must parse as JSON and the handler
  // must return a result, since both are unwrapped unchecked.
  CommandResult call(std::string_view name, const std::string& args) {
    CommandContext context{shell, state};
    return *invoke_handler(context, name, tovik_core::json::parse(args).value());
  }
  // Registers ROOT as a tree named after its last folder and returns the id that requests name it
  // by.
  std::string add_tree(const fs::path& root) {
    auto tree = tovik_core::types::Tree::create(root.filename().string(), root);
    (*state.store->lock())->trees.push_back(tree);
    return tree.id;
  }

  // Must stay declared before state, because members initialize in declaration order and state's
  // initializer reads channel.first.
  std::pair<tovik_core::channel::Sender<DaemonMsg>, tovik_core::channel::Receiver<DaemonMsg>>
      channel;
  RecordingShell shell;
  AppState state;
};

// Fills one tree with PAIRS base files, each beside a same-content " copy" twin, all BYTES long.
void conflicts(bool quick, const TempDir& dir) {
  const std::size_t pairs = quick ? 4 : 16;
  // 1 << 20 is 1 MiB and 16 << 20 is 16 MiB; the full run writes 32 files, 512 MiB in all.
  const std::size_t bytes = quick ? 1u << 20 : 16u << 20;
  const fs::path root = dir.mkdir("conflicts");
  const std::string content(bytes, 'x');
  for (std::size_t i = 0; i < pairs; ++i) {
    std::ofstream(root / ("report-" + std::to_string(i) + ".md"), std::ios::binary) << content;
    std::ofstream(root / ("report-" + std::to_string(i) + " copy.md"), std::ios::binary) << content;
  }
  Harness h;
  const std::string args = "{\"id\":\"" + h.add_tree(root) + "\"}";
  (void)h.call("list_conflicts", args);  // warm the page cache
  const auto start = Clock::now();
  const auto views = h.call("list_conflicts", args);
  const double command_ms = ms_since(start);

  const auto whole_start = Clock::now();
  std::size_t read = 0;
  // Baseline: every file in the tree read whole, copies and bases alike, with their sizes summed
  // into read.
  for (const auto& entry : fs::directory_iterator(root))
    read += tovik_core::files::read_text_file(entry.path()).value().size();
  const double whole_ms = ms_since(whole_start);
  // A ratio below 1 means list_conflicts cost less than reading its inputs whole; a failed result
  // prints as 0 views.
  std::printf("list_conflicts, %zu pairs of %zu MiB files: %.2f ms (%zu views); reading them whole "
              "alone: %.2f ms (%zu MiB); ratio %.3f\n",
              pairs, bytes >> 20, command_ms, views ? views->size() : 0, whole_ms, read >> 20,
              command_ms / whole_ms);
}

void dispatch(bool quick) {
  Harness h;
  const int calls = quick ? 2000 : 50000;
  // Both commands get the same argument object, naming a tree id that was never added.
  for (const char* name : {"get_settings", "tend_now"}) {
    const std::string args = R"({"id":"t-1"})";
    std::vector<double> us;
    for (int i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      (void)h.call(name, args);
      // Stored in microseconds, the unit the line below prints.
      us.push_back(ms_since(start) * 1000);
    }
    // Empties whatever these calls queued on the channel before the next command is timed.
    while (h.channel.second.try_recv()) {
    }
    std::printf("%s through invoke_handler: median %.2f us, p95 %.2f us (%d calls)\n", name,
                percentile(us, 0.5), percentile(us, 0.95), calls);
  }
}

void search(bool quick, const TempDir& dir) {
  // Every note holds the phrase "garden plan", so each tree matches the query.
  const int trees = 20, files = quick ? 20 : 200;
  Harness h;
  for (int t = 0; t < trees; ++t) {
    const fs::path root = dir.mkdir("trees/tree-" + std::to_string(t));
    for (int i = 0; i < files; ++i)
      std::ofstream(root / ("note-" + std::to_string(i) + ".md"))
          << "meeting notes about the garden plan, week " << i << ", tree " << t << "\n";
    h.add_tree(root);
  }
  const std::string args = R"({"query":"garden plan","limit":20})";
  auto start = Clock::now();
  (void)h.call("search_all", args);
  const double first_ms = ms_since(start);
  std::vector<double> ms;
  for (int i = 0; i < (quick ? 10 : 50); ++i) {
    start = Clock::now();
    (void)h.call("search_all", args);
    ms.push_back(ms_since(start));
  }
  std::printf("search_all over %d trees of %d files: first call %.1f ms (indexes every tree), "
              "then median %.2f ms, p95 %.2f ms\n",
              trees, files, first_ms, percentile(ms, 0.5), percentile(ms, 0.95));
}

}  // namespace

int main() {
  // Quick mode is chosen whenever the variable is set at all, whatever its value.
  const bool quick = std::getenv("TOVIK_BENCH_QUICK") != nullptr;
  TempDir dir;
  // Points the app's state at a folder inside the temporary directory.
  ScopedEnv state("TOVIK_STATE_DIR", (dir / "state").string());
  ScopedEnv gateway("TOVIK_GATEWAY", "");
  conflicts(quick, dir);
  dispatch(quick);
  search(quick, dir);
  return 0;
}
