// The desktop program's shell, as tovik-app starts it: from process start to
// all three pages loaded with their scripts run, the round trip of
// invoke("get_overview") from a page with 50 trees, and the resident memory
// of the whole program (this process and its web processes) with the three
// pages loaded. Goals: start-up under 1.5 s, a round trip under 5 ms.
// Without a display it runs itself again inside dbus-run-session and Xvfb.
// TOVIK_BENCH_QUICK=1 takes fewer samples.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/dispatch.hpp"
#include "app/embedded_assets.hpp"
#include "app/gtk_shell.hpp"
#include "app/gtk_test_support.hpp"
#include "app/startup.hpp"
#include "bench/bench_support.hpp"
#include "core/store.hpp"
#include "core/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovik_app_lib;
using Clock = std::chrono::steady_clock;

// Seconds since boot at which this process started, and now.
double process_age_ms() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time in ticks
  const double started = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (now.tv_sec + now.tv_nsec / 1e9 - started) * 1000.0;
}

long status_kib(int pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return 0;
}

int run_bench() {
  const double started_ms = process_age_ms();
  const auto started = Clock::now() - std::chrono::microseconds(static_cast<long>(started_ms * 1000));
  const bool quick = std::getenv("TOVIK_BENCH_QUICK") != nullptr;

  tovik_core::testing::TempDir dir;
  tovik_core::testing::ScopedEnv state("TOVIK_STATE_DIR", (dir.path() / "state").string());
  {
    tovik_core::Store store;
    for (int i = 0; i < 50; ++i) {
      const fs::path root = dir.path() / ("tree-" + std::to_string(i));
      fs::create_directories(root);
      store.trees.push_back(tovik_core::types::Tree::create("tree " + std::to_string(i), root));
    }
    fs::create_directories(dir.path() / "state");
    if (!store.save()) {
      std::fprintf(stderr, "cannot save the trees\n");
      return 1;
    }
  }

  // As the program starts: the context, the shell and its windows, the state.
  auto context = build_context(embedded_assets());
  if (!context || !gtk_init_check(nullptr, nullptr)) return 1;
  auto shell = GtkShell::create(std::move(*context), dir.path());
  Started running = start(shell);
  CommandContext commands{*shell, running.state};
  shell->set_handlers(GtkShell::Handlers{
      .invoke = [&commands](std::string_view name, const tovik_core::json::Value& args) {
        return invoke_handler(commands, name, args);
      },
      .opener_roots = {},
  });
  for (const char* label : {"dropdown", "settings", "debug"}) {
    const bool loaded = gtk_test::spin_until([&] {
      const auto ran = gtk_test::run_js(shell->web_view(label),
                                        "return document.readyState === 'complete' && "
                                        "typeof window.invoke === 'function';",
                                        std::chrono::seconds(5));
      return ran && *ran == "true";
    }, std::chrono::seconds(30));
    if (!loaded) {
      std::fprintf(stderr, "%s did not load\n", label);
      return 1;
    }
  }
  const double startup_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - started).count();

  const int rounds = quick ? 50 : 500;
  const auto trip = gtk_test::run_js(shell->web_view("dropdown"),
                                     "const view = await tovikShell.invoke('get_overview');"
                                     "if (view.trees.length !== 50) throw 'trees: ' + view.trees.length;"
                                     "const start = performance.now();"
                                     "for (let i = 0; i < " + std::to_string(rounds) + "; ++i)"
                                     "  await tovikShell.invoke('get_overview');"
                                     "return (performance.now() - start) / " + std::to_string(rounds) + ";",
                                     std::chrono::seconds(120));
  gtk_test::spin_for(std::chrono::milliseconds(500));
  long rss = 0, pss = 0;
  const auto family = tovik_bench::process_family(getpid());
  for (int pid : family) {
    rss += status_kib(pid, "status", "VmRSS:");
    pss += status_kib(pid, "smaps_rollup", "Pss:");
  }

  std::printf("start-up, process start to the three pages loaded: %.0f ms (goal < 1500 ms)\n",
              startup_ms);
  if (trip) {
    std::printf("invoke(\"get_overview\") round trip from a page, 50 trees: %.3f ms over %d (goal < 5 ms)\n",
                std::stod(*trip), rounds);
  } else {
    std::printf("invoke(\"get_overview\") round trip: failed: %s\n", trip.error().c_str());
  }
  std::printf("resident memory, %zu processes with the three pages loaded: RSS %.1f MiB, PSS %.1f MiB\n",
              family.size(), rss / 1024.0, pss / 1024.0);
  std::fflush(stdout);
  // Quick exit, as the program's own: the web processes end with it.
  std::error_code ignored;
  fs::remove_all(dir.path(), ignored);
  std::_Exit(trip ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("TOVIK_BENCH_WRAPPED") == nullptr) {
    setenv("TOVIK_BENCH_WRAPPED", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    execlp("dbus-run-session", "dbus-run-session", "--", "xvfb-run", "-a", "-s",
           "-screen 0 1280x900x24", self.c_str(), nullptr);
    std::perror("dbus-run-session");
    return 1;
  }
  (void)argc;
  (void)argv;
  return run_bench();
}
