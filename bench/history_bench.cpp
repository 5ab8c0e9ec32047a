// The changes the desktop panel lists, from a state folder of 10,000
// receipts of varied sizes (most a few actions, some a thousand moves, three
// of 90,000 moves, about 10 MB each, one of them among the newest; a few
// completed from a journal at start, new on disk and old by their time):
//  - cold: a fresh Recent reads every receipt, as the change feed does at
//    start, and when the newest three are known;
//  - warm page: a page of 20 older changes, just after the newest three and
//    halfway down, from one Recent with nothing new on disk: the feed's
//    look at the folder plus what get_changes takes;
//  - page, command: the page alone from the list last read, what the
//    command thread does;
//  - after a pass: the look and the page once a new receipt is saved.
// Medians, as a ratio to the 50 ms goal of the warm page. TOVIK_BENCH_QUICK=1
// uses 1,000 receipts of a tenth the size. Nothing is asserted about time.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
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

// A page of 20 older changes as the panel asks for it, from OFFSET; what the
// change feed does when told of the folder (a listing and a read of what is
// new) and what the command then takes.
std::vector<tovik_core::history::Change> page(tovik_core::history::Recent& recent,
                                              std::size_t offset, bool look = true) {
  if (look && !recent.refresh()) {
    std::fprintf(stderr, "refresh failed\n");
    std::exit(1);
  }
  const auto all = recent.known();
  const std::size_t from = std::min(offset, all->size());
  const std::size_t to = std::min(from + 20, all->size());
  return {all->begin() + static_cast<std::ptrdiff_t>(from),
          all->begin() + static_cast<std::ptrdiff_t>(to)};
}

double median_page_ms(int runs, tovik_core::history::Recent& recent, std::size_t offset,
                      bool look = true) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const auto listed = page(recent, offset, look);
    ms.push_back(ms_since(start));
    if (listed.size() != 20) {
      std::fprintf(stderr, "a page of %zu changes at %zu\n", listed.size(), offset);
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

  // Cold: the first read at start, on the feed's thread; the newest three
  // show as soon as they are known.
  std::vector<double> cold, first_three;
  for (int i = 0; i < (quick ? 2 : 3); ++i) {
    tovik_core::history::Recent fresh;
    const auto start = Clock::now();
    std::optional<double> three;
    (void)fresh.refresh([&] {
      if (!three && fresh.known()->size() >= 3) three = ms_since(start);
      return true;
    });
    cold.push_back(ms_since(start));
    first_three.push_back(three.value_or(cold.back()));
  }

  tovik_core::history::Recent recent;
  (void)page(recent, 3);
  const double warm_first = median_page_ms(runs * 10, recent, 3);
  const double warm_deep = median_page_ms(runs * 10, recent, static_cast<std::size_t>(receipts) / 2);
  // What get_changes itself takes: the list last read, no look at the disk.
  const double command = median_page_ms(runs * 10, recent, static_cast<std::size_t>(receipts) / 2, false);
  // A pass just saved its receipt: the page the panel asks for right after.
  std::vector<double> after_pass;
  for (int i = 0; i < runs; ++i) {
    const std::int64_t at = kStart + 60 * (receipts + 10 + i);
    write(tovik_core::storage::receipts_dir(), make(i, at, 12), at + 5);
    after_pass.push_back(median_page_ms(1, recent, 3));
  }
  const double after_ms = percentile(after_pass, 0.5);
  const double cold_ms = percentile(cold, 0.5);
  const double three_ms = percentile(first_three, 0.5);

  std::printf("history_bench%s: %d receipts, %.1f MB\n", quick ? " (quick)" : "", receipts + 4,
              static_cast<double>(bytes) / 1e6);
  std::printf("  cold read of all  %8.2f ms  (off the command thread; the newest 3 known after %.2f ms)\n",
              cold_ms, three_ms);
  std::printf("  warm page at 3    %8.2f ms  ratio %5.2fx the %.0f ms goal\n", warm_first,
              warm_first / kGoalMs, kGoalMs);
  std::printf("  warm page at %-5d%8.2f ms  ratio %5.2fx the %.0f ms goal\n", receipts / 2,
              warm_deep, warm_deep / kGoalMs, kGoalMs);
  std::printf("  page, command    %8.3f ms  (the list last read, halfway down)\n", command);
  std::printf("  after a pass      %8.2f ms  ratio %5.2fx the %.0f ms goal (one new receipt)\n",
              after_ms, after_ms / kGoalMs, kGoalMs);
  return 0;
}
