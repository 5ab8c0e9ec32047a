// Scan and plan of a generated tree: prints the scan time as a ratio to
// `find ROOT -printf '%s %T@\n'` over the same tree in the same run, and the
// time to plan that scan. TOVIK_BENCH_QUICK=1 uses a small tree.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/engine.hpp"
#include "core/scan.hpp"
#include "core/test_support.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tovik_core::testing::TempDir;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: what one core spent, whatever else the machine runs.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A mix of names the planner has rules for: dated meeting notes, briefs,
// families of one stem, pdfs, images, data, code and plain files.
std::string file_name(int folder, int i) {
  const int day = 1 + i % 28;
  const std::string n = std::to_string(i);
  switch (i % 10) {
    case 0:
      return "2024-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " standup " + n +
             ".md";
    case 1:
      return "launch brief " + n + ".docx";
    case 2:
      return "report-q" + n + ".txt";
    case 3:
      return "paper " + n + ".pdf";
    case 4:
      return "IMG_" + std::to_string(folder * 1000 + i) + ".jpg";
    case 5:
      return "table-" + n + ".csv";
    case 6:
      return "module_" + n + ".py";
    case 7:
      return "notes on topic " + n + ".md";
    case 8:
      return "Report copy " + n + ".docx";
    default:
      return "archive-" + n + ".tar.gz";
  }
}

// FOLDERS folders (a tenth of them at the top, the rest one level down),
// FILES files spread evenly over them.
void build_tree(const fs::path& root, int folders, int files) {
  const int top = std::max(1, folders / 10);
  const int per_folder = files / folders;
  int made = 0;
  for (int t = 0; t < top && made < folders; ++t) {
    const fs::path area = root / ("area-" + std::to_string(t));
    std::vector<fs::path> dirs{area};
    for (int j = 0; j + 1 < folders / top; ++j)
      dirs.push_back(area / ("topic " + std::to_string(j)));
    for (const auto& dir : dirs) {
      if (made++ >= folders) break;
      fs::create_directories(dir);
      for (int i = 0; i < per_folder; ++i) {
        const int fd =
            ::open((dir / file_name(made, i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          if (::write(fd, "x", i % 2) < 0) std::perror("write");
          ::close(fd);
        }
      }
    }
  }
}

// Seconds `find` took over ROOT, or a negative value when it could not run.
double time_find(const fs::path& root) {
  const std::string root_text = root.native();
  char find_name[] = "find";
  char format_flag[] = "-printf";
  char format[] = "%s %T@\n";
  std::vector<char> root_arg(root_text.begin(), root_text.end());
  root_arg.push_back('\0');
  char* argv[] = {find_name, root_arg.data(), format_flag, format, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

template <typename F>
double best_of(int runs, F&& run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, run());
  return best;
}

}  // namespace

int main() {
  const char* quick_env = std::getenv("TOVIK_BENCH_QUICK");
  const bool quick = quick_env && std::string(quick_env) == "1";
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
