// Scan and plan of a generated tree: prints the scan time as a ratio to
// `find ROOT -printf '%s %T@\n'` over the same tree in the same run, and the
// time to plan that scan. TOVIK_BENCH_QUICK=1 uses a small tree.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "bench/bench_support.hpp"
#include "core/engine.hpp"
#include "core/scan.hpp"
#include "core/test_support.hpp"

namespace {

using tovik_core::testing::TempDir;
using namespace tovik_bench;

// CPU time of this thread: what one core spent, whatever else the machine runs.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double best_of(int runs, F&& run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, run());
  return best;
}

}  // namespace

int main() {
  const bool quick = quick_mode();
  const int folders = quick ? 20 : 1000;
  const int files = quick ? 2000 : 100000;
  const int runs = quick ? 3 : 7;

  TempDir dir;
  build_tree(dir.path(), folders, files);

  // Warm the cache for both contenders, then alternate them so that both
  // see the same machine.
  const bool have_find = time_find(dir.path()) >= 0;
  tovik_core::scan::Scan scanned = tovik_core::scan::scan(dir.path());
  double find_secs = 1e9, scan_secs = 1e9;
  for (int i = 0; i < runs; ++i) {
    if (have_find) find_secs = std::min(find_secs, time_find(dir.path()));
    const auto start = Clock::now();
    scanned = tovik_core::scan::scan(dir.path());
    scan_secs = std::min(scan_secs, seconds_since(start));
  }
  const std::size_t entries = scanned.entries.size();

  tovik_core::engine::Plan plan;
  double plan_cpu_secs = 1e9;
  const double plan_secs = best_of(runs, [&] {
    tovik_core::engine::HeuristicTender tender;
    plan = {};
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    plan = tender.plan(scanned, {}, {});
    plan_cpu_secs = std::min(plan_cpu_secs, thread_cpu_seconds() - cpu_start);
    return seconds_since(start);
  });

  std::printf("tree: %d files in %d folders (%zu entries)%s\n", files, folders, entries,
              quick ? " [quick]" : "");
  if (have_find && find_secs > 0) {
    std::printf("find baseline: %.4f s\n", find_secs);
    std::printf("scan:          %.4f s  ratio %.2fx find (goal <= 1.5x)\n", scan_secs,
                scan_secs / find_secs);
  } else {
    std::printf("find baseline: unavailable\n");
    std::printf("scan:          %.4f s\n", scan_secs);
  }
  std::printf("plan:          %.4f s  (%.4f s cpu)  %zu actions (goal < 0.5 s)\n", plan_secs,
              plan_cpu_secs, plan.actions.size());
  return 0;
}
