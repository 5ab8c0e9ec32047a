// The recent changes the desktop panel lists, from a state folder of 10,000
// receipts of varied sizes (most a few actions, some a thousand moves, three
// of 90,000 moves, about 10 MB each, one of them among the newest; a few
// completed from a journal at start, new on disk and old by their time):
//  - cold: Recent::list(3) from a fresh Recent, which reads the newest files;
//  - warm: the same list again from one Recent, what each panel refresh sees;
//  - after a pass: the same Recent once a new receipt is saved.
// Medians, as a ratio to the 50 ms goal of the warm list (it runs on the
// GTK main thread). TOVIK_BENCH_QUICK=1 uses 1,000 receipts of a tenth the
// size. Nothing is asserted about time.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/clock.hpp"
#include "core/history.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace {

using namespace tovik_bench;
using tovik_core::AppliedAction;
using tovik_core::Receipt;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

constexpr double kGoalMs = 50;
constexpr std::int64_t kStart = 1'767'225'600;  // 2026-01-01

std::string rfc3339(std::int64_t secs) {
  return tovik_core::clock::format_rfc3339(std::chrono::system_clock::from_time_t(secs));
}

Receipt make(int n, std::int64_t at, std::size_t moves) {
  Receipt r = Receipt::create("/home/me/tree-" + std::to_string(n % 12), "tidied", rfc3339(at));
  r.tree_id = "tree-" + std::to_string(n % 12);
  const std::size_t folders = std::min<std::size_t>(moves, 5) + 1;
  for (std::size_t f = 0; f < folders; ++f)
    r.actions.push_back({AppliedAction::CreatedDir{"folder " + std::to_string(f)}});
  for (std::size_t i = 0; i < moves; ++i) {
    const std::string name = file_name(n, static_cast<int>(i));
    r.actions.push_back(
        {AppliedAction::Moved{name, "folder " + std::to_string(i % folders) + "/" + name}});
  }
  if (n % 3 == 0) r.actions.push_back({AppliedAction::WroteDoc{"AGENTS.md", "# old\n"}});
  return r;
}

// Written as a pass leaves it, with its file's time WRITTEN (seconds).
void write(const fs::path& folder, const Receipt& r, std::int64_t written) {
  const fs::path path = folder / (r.id + ".json");
  std::ofstream(path, std::ios::binary) << tovik_core::receipt::to_json(r).value();
  const timespec times[2] = {{written, 0}, {written, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::exit(1);
}

// COUNT receipts, one a minute; returns their total size in bytes.
std::uintmax_t fill(const fs::path& folder, int count, std::size_t large_moves) {
  fs::create_directories(folder);
  for (int n = 0; n < count; ++n) {
    const std::int64_t at = kStart + 60 * n;
    // The third newest is large, and two more far back.
    const bool large = n == count - 3 || n == count / 3 || n == count / 2;
    const std::size_t moves = large ? large_moves : n % 500 == 7 ? large_moves / 90 : n % 20;
    write(folder, make(n, at, moves), at + 5);
  }
  // Completed from a journal at the last start: newest on disk.
  for (int n = 0; n < 4; ++n)
    write(folder, make(n, kStart - 86'400 * (n + 1), 3), kStart + 60 * count + n);
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder)) bytes += entry.file_size();
  return bytes;
}

double median_ms(int runs, tovik_core::history::Recent& recent) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto listed = recent.list(3);
    ms.push_back(ms_since(start));
    if (!listed || listed->size() != 3) {
      std::fprintf(stderr, "list(3) failed\n");
      std::exit(1);
    }
  }
  return percentile(ms, 0.5);
}

}  // namespace

int main() {
  const bool quick = quick_mode();
  const int receipts = quick ? 1'000 : 10'000;
  const std::size_t large_moves = quick ? 9'000 : 90'000;
  const int runs = quick ? 5 : 15;

  TempDir state;
  ScopedEnv state_env("TOVIK_STATE_DIR", state.path().string());
  const std::uintmax_t bytes = fill(tovik_core::storage::receipts_dir(), receipts, large_moves);

  std::vector<double> cold;
  for (int i = 0; i < runs; ++i) {
    tovik_core::history::Recent fresh;
    cold.push_back(median_ms(1, fresh));
  }
  tovik_core::history::Recent recent;
  (void)median_ms(1, recent);
  const double warm = median_ms(runs * 10, recent);
  const double cold_ms = percentile(cold, 0.5);
  // A pass just saved its receipt: the list the panel asks for right after.
  std::vector<double> after_pass;
  for (int i = 0; i < runs; ++i) {
    const std::int64_t at = kStart + 60 * (receipts + 10 + i);
    write(tovik_core::storage::receipts_dir(), make(i, at, 12), at + 5);
    after_pass.push_back(median_ms(1, recent));
  }
  const double after_ms = percentile(after_pass, 0.5);

  std::printf("history_bench%s: %d receipts, %.1f MB\n", quick ? " (quick)" : "", receipts + 4,
              static_cast<double>(bytes) / 1e6);
  std::printf(
      "  cold list(3) %8.2f ms  ratio %5.2fx the %.0f ms goal (reads the newest, one "
      "of %zu moves)\n",
      cold_ms, cold_ms / kGoalMs, kGoalMs, large_moves);
  std::printf("  warm list(3) %8.2f ms  ratio %5.2fx the %.0f ms goal\n", warm, warm / kGoalMs,
              kGoalMs);
  std::printf("  after a pass %8.2f ms  ratio %5.2fx the %.0f ms goal (one new receipt)\n",
              after_ms, after_ms / kGoalMs, kGoalMs);
  return 0;
}
