// The time from a file written into a watched tree to its event arriving on
// the caller's channel: median and 95th percentile (goal: median under
// 50 ms). TOVIK_BENCH_QUICK=1 uses fewer files. Nothing is asserted about time.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/test_support.hpp"
#include "core/watch.hpp"

namespace fs = std::filesystem;
using namespace tovik_core;
using Clock = std::chrono::steady_clock;

namespace {

// Nearest-rank percentile of a sorted copy: for 1,000 values, p = 0.95 picks index ceil(950) - 1 =
// 949 and p = 0.5 picks 499; the min keeps the index within the values.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main() {
  // Any value of the variable, even an empty one, turns quick mode on.
  const bool quick = ::getenv("TOVIK_BENCH_QUICK") != nullptr;
  const int writes = quick ? 50 : 1000;
  const int folders = quick ? 20 : 2000;  // a tree of some size to watch

  testing::TempDir tree;
  for (int i = 0; i < folders; ++i) tree.write("folder-" + std::to_string(i) + "/note.md", "x");
  // Files to write are built from the resolved root, and each is matched to its event by exact
  // path equality.
  char* real = ::realpath(tree.path().c_str(), nullptr);
  const fs::path root(real);
  ::free(real);

  auto [tx, rx] = channel::make_channel<watch::WatchEvent>();
  // The time includes setting the watch over the root and every folder, hence folders + 1 below.
  const auto start_watch = Clock::now();
  auto handle = watch::watch_into(root, "bench", std::move(tx));
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().to_string().c_str());
    return 1;
  }
  const double start_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start_watch).count();

  std::vector<double> latencies;
  int lost = 0;
  for (int i = 0; i < writes; ++i) {
    const fs::path file =
        root / ("folder-" + std::to_string(i % folders)) / ("new-" + std::to_string(i) + ".md");
    // Latency runs from before the file is opened, so it includes the write itself.
    const auto written = Clock::now();
    std::ofstream(file, std::ios::binary) << "a line of text\n";
    bool seen = false;
    // Events for other paths are read and dropped until the written file's own arrives; five
    // seconds with no event at all counts the write as lost and moves on.
    while (!seen) {
      auto event = rx.recv_timeout(std::chrono::seconds(5));
      if (!event) break;
      seen = event->path == file;
    }
    if (!seen) {
      ++lost;
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written).count());
  }

  std::printf("watch_bench%s\n", quick ? " (quick)" : "");
  std::printf("watch start over %d folders: %.1f ms\n", folders + 1, start_ms);
  // With every write lost there is nothing to rank, and percentile must not see an empty vector.
  if (latencies.empty()) {
    std::printf("no event arrived (%d writes)\n", writes);
    return 1;
  }
  std::printf(
      "file written -> event delivered, %zu writes: median %.3f ms, p95 %.3f ms (goal: median < 50 "
      "ms)%s\n",
      latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.95),
      lost ? (", " + std::to_string(lost) + " lost").c_str() : "");
  return 0;
}
