// The tending daemon's figures, printed (nothing is asserted about time):
// (1) a file written into a watched tree of 10,000 and of 100,000 files with
//     a settle time of 1 s: to "tovik://tended", minus the settle time (goal:
//     < 100 ms at 100,000), and the process's CPU time for the whole change,
//     from the file's event through the tending turn with its conflict count
//     and index refresh (goal: < 300 ms), beside one `find` walk of the same
//     tree in the same run;
// (2) a burst of 10,000 file events in one tree, handled as one batch with
//     one gate decision (goal: < 200 ms);
// (3) the process's CPU time over 30 s with 20 idle trees (goal: < 10 ms in
//     all: the daemon sleeps, it does not poll);
// (4) after a pass of 50,000 moves, from "tovik://tended" to the daemon's
//     handling of a file written at that moment, behind the pass's own
//     events (goal: < 2 s), and how long quitting takes once the daemon is
//     into those events.
// TOVIK_BENCH_QUICK=1 uses the tree of 10,000 files alone, fewer rounds, a 2 s idle period and a pass of
// 10,000 moves.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon.hpp"
#include "bench/bench_support.hpp"
#include "core/test_support.hpp"

namespace fs = std::filesystem;
using namespace tovik_app_lib;
using namespace std::chrono_literals;
using tovik_bench::Clock;

namespace {

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

fs::path real(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  fs::path out(resolved ? resolved : "");
  ::free(resolved);
  return out;
}

// A shell that only notes when the daemon last announced a tending and how
// many events it sent: the cost of real windows is not the daemon's.
class CountingShell : public Shell {
 public:
  // Called on the emitting thread after the event is counted; set before
  // the daemon starts.
  std::function<void(std::string_view)> on_emit;

  void emit(std::string_view event, const nlohmann::ordered_json&) override {
    {
      std::lock_guard lock(mutex_);
      ++events_;
      if (event == "tovik://tended") {
        tended_at_ = Clock::now();
        ++tended_;
        changed_.notify_all();
      }
    }
    if (on_emit) on_emit(event);
  }
  // Waits for the tending after the first FROM have been announced.
  std::optional<Clock::time_point> wait_tended(std::size_t from, std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, patience, [&] { return tended_ > from; })) return std::nullopt;
    return tended_at_;
  }
  std::size_t tended() {
    std::lock_guard lock(mutex_);
    return tended_;
  }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  bool has_window(std::string_view) override { return false; }
  ShellResult show_window(std::string_view) override { return {}; }
  ShellResult hide_window(std::string_view) override { return {}; }
  ShellResult focus_window(std::string_view) override { return {}; }
  std::expected<bool, std::string> is_window_visible(std::string_view) override { return false; }
  ShellResult place_under_tray(std::string_view) override { return {}; }
  void track_tray_icon(const TrayIconEvent&) override {}
  ShellResult notify(std::string_view, std::string_view) override { return {}; }
  ShellResult open_url(std::string_view) override { return {}; }
  ShellResult open_path(const fs::path&) override { return {}; }
  fs::path resource_dir() override { return {}; }
  void quit(int) override {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t events_ = 0;
  std::size_t tended_ = 0;
  Clock::time_point tended_at_;
};

// The turns of the daemon's loop, counted; the first turn after `hold()`
// waits for `release()` so messages can pile up into one batch.
class Turns {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++count_;
      ended_at_ = Clock::now();
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits until more than AFTER turns have ended; gives the last one's end.
  Clock::time_point wait_past(std::uint64_t after) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ > after; });
    return ended_at_;
  }
  // Waits until a turn ends after AT.
  void wait_ended_after(Clock::time_point at) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_at_ > at; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
  bool held_ = false;
  Clock::time_point ended_at_;
};

struct World {
  std::shared_ptr<CountingShell> shell = std::make_shared<CountingShell>();
  SharedStore store = std::make_shared<Guarded<tovik_core::Store>>();
  SharedProposals proposals = std::make_shared<Guarded<std::vector<Proposal>>>();
  SharedSwitch tending = std::make_shared<std::atomic<bool>>(true);
  SharedStatus status = std::make_shared<Guarded<DaemonStatus>>();
  Turns turns;

  std::string add_tree(const fs::path& root, tovik_core::Mode mode, std::uint64_t settle_secs) {
    auto tree = tovik_core::Tree::create(root.filename().string(), root);
    tree.mode = mode;
    tree.settle_secs = settle_secs;
    (*store->lock())->trees.push_back(tree);
    return tree.id;
  }
  std::unique_ptr<daemon::Daemon> spawn() {
    return daemon::spawn(shell, store, proposals, tending, status,
                         daemon::Options{.after_turn = turns.hook()});
  }
  // Waits until the daemon has started and handled a message.
  void settle_in(daemon::Daemon& daemon) {
    const auto seen = turns.count();
    daemon.inbox().send(msg::TendNow{"nudge"});
    turns.wait_past(seen);
  }
};

void tended_after_write(int files, int rounds) {
  tovik_core::testing::TempDir dir;
  const fs::path root = real(dir.path());
  // Names that form no family and no kind group, so the tree is settled;
  // folders of a hundred files.
  for (int i = 0; i < files; ++i)
    dir.write("f" + std::to_string(i / 100) + "/x" + std::to_string(i) + ".txt", "some text\n");
  World world;
  const std::string id = world.add_tree(root, tovik_core::Mode::FreeRein, 1);
  auto daemon = world.spawn();
  world.settle_in(*daemon);
  // A first tending writes the agent documents; the rounds measure the next.
  daemon->inbox().send(msg::TendNow{id});
  world.shell->wait_tended(0, 600s);

  std::vector<double> latency, cpu;
  for (int round = 0; round < rounds; ++round) {
    world.settle_in(*daemon);  // idle again: the last tending's work is done
    const std::size_t before = world.shell->tended();
    const double cpu_before = cpu_ms();
    // A folder holding one file: tending lifts the file back up.
    const auto written = Clock::now();
    dir.write("lone-" + std::to_string(round) + "/y" + std::to_string(round) + ".txt", "text\n");
    const auto tended = world.shell->wait_tended(before, 600s);
    if (!tended) {
      std::printf("no tending within 600 s of round %d\n", round);
      std::exit(1);
    }
    world.turns.wait_ended_after(*tended);
    latency.push_back(ms_between(written, *tended) - 1000.0);
    cpu.push_back(cpu_ms() - cpu_before);
  }
  const double find_ms = tovik_bench::time_find(root) * 1e3;
  std::printf(
      "file written -> \"tovik://tended\" minus the 1 s settle, tree of %d files, %d rounds: "
      "median %.1f ms, worst %.1f ms (goal: < 100 ms)\n",
      files, rounds, tovik_bench::percentile(latency, 0.5), tovik_bench::percentile(latency, 1.0));
  std::printf(
      "  CPU for the whole change (event, tending, conflicts, index): median %.1f ms, worst %.1f "
      "ms (goal: < 300 ms); one find walk of the tree: %.1f ms, ratio %.2fx\n",
      tovik_bench::percentile(cpu, 0.5), tovik_bench::percentile(cpu, 1.0), find_ms,
      tovik_bench::percentile(cpu, 0.5) / find_ms);
}

void burst(bool quick) {
  (void)quick;
  const int events = 10'000;
  tovik_core::testing::TempDir dir;
  const fs::path root = real(dir.path());
  World world;
  const std::string id = world.add_tree(root, tovik_core::Mode::AutoTidy, 600);
  auto daemon = world.spawn();
  world.settle_in(*daemon);

  // The loop stops after its next turn until every event is queued.
  world.turns.hold();
  const auto seen = world.turns.count();
  daemon->inbox().send(msg::TendNow{"nudge"});
  world.turns.wait_past(seen);
  for (int i = 0; i < events; ++i)
    daemon->inbox().send(msg::FsEvent{tovik_core::watch::WatchEvent{
        id, root / ("burst-" + std::to_string(i) + ".md"), tovik_core::watch::ChangeKind::Created}});
  const auto released = Clock::now();
  const auto handled_turns = world.turns.count();
  world.turns.release();
  const auto ended = world.turns.wait_past(handled_turns);

  std::size_t settles = 0;
  std::size_t entries = 0;
  {
    auto status = world.status->lock();
    entries = (*status)->activity.size();
    for (const auto& entry : (*status)->activity) settles += entry.kind == "settle";
  }
  std::printf(
      "burst of %d file events in one tree: handled in %.1f ms, %zu settle decision(s) in the "
      "last %zu log entries (goal: one batch, one gate decision, < 200 ms)\n",
      events, ms_between(released, ended), settles, entries);
  daemon.reset();
}

void idle_cpu(bool quick) {
  const int trees = 20;
  const auto period = quick ? 2s : 30s;
  std::vector<std::unique_ptr<tovik_core::testing::TempDir>> dirs;
  World world;
  for (int t = 0; t < trees; ++t) {
    dirs.push_back(std::make_unique<tovik_core::testing::TempDir>());
    for (int i = 0; i < 20; ++i)
      dirs.back()->write("f" + std::to_string(i) + "/x" + std::to_string(i) + ".txt", "text\n");
    world.add_tree(real(dirs.back()->path()), tovik_core::Mode::AutoTidy, 600);
  }
  auto daemon = world.spawn();
  world.settle_in(*daemon);
  const double before = cpu_ms();
  const auto turns = world.turns.count();
  std::this_thread::sleep_for(period);
  const double used = cpu_ms() - before;
  std::printf(
      "CPU time of the process over %lld s with %d idle trees: %.3f ms, %llu turns (goal: < 10 "
      "ms)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(period).count()),
      trees, used, static_cast<unsigned long long>(world.turns.count() - turns));
}


// Tends a free-rein tree of MOVES PDF files at its root, all gathered into
// one folder by the pass. Then either writes a fresh file the moment
// "tovik://tended" is announced and times until the daemon logs it, behind
// the pass's own events; or, QUIT set, lets the daemon get into those events
// and times stopping it.
void large_pass(int moves, bool quit) {
  constexpr std::chrono::seconds patience = std::chrono::minutes(20);
  tovik_core::testing::TempDir dir;
  const fs::path root = real(dir.path());
  for (int i = 0; i < moves; ++i) dir.write("p" + std::to_string(i) + ".pdf", "%PDF-1.4\n");
  World world;
  std::mutex mutex;
  std::condition_variable logged;
  std::optional<Clock::time_point> fresh_seen;
  world.shell->on_emit = [&](std::string_view event) {
    if (event != "tovik://activity") return;
    bool fresh = false;
    if (auto status = world.status->lock())
      fresh = !(*status)->activity.empty() && (*status)->activity.back().text == "fresh.md";
    if (!fresh) return;
    std::lock_guard lock(mutex);
    if (!fresh_seen) fresh_seen = Clock::now();
    logged.notify_all();
  };
  const std::string id = world.add_tree(root, tovik_core::Mode::FreeRein, 600);
  auto daemon = world.spawn();
  world.settle_in(*daemon);

  const auto turns = world.turns.count();
  const auto sent = Clock::now();
  daemon->inbox().send(msg::TendNow{id});
  const auto tended = world.shell->wait_tended(0, patience);
  if (!tended || !fs::exists(root / "references" / "p0.pdf")) {
    std::printf("the pass of %d moves was not announced\n", moves);
    std::exit(1);
  }

  if (!quit) {
    dir.write("fresh.md", "text\n");
    std::unique_lock lock(mutex);
    if (!logged.wait_for(lock, patience, [&] { return fresh_seen.has_value(); })) {
      std::printf("a file written after a pass of %d moves was not seen in 20 minutes\n", moves);
      std::exit(1);
    }
    std::printf(
        "pass of %d moves: %.0f ms; \"tovik://tended\" -> a file written then is handled: %.1f ms "
        "(goal: < 2000 ms)\n",
        moves, ms_between(sent, *tended), ms_between(*tended, *fresh_seen));
    return;
  }
  // The turn that tended has ended; the next one takes the pass's events.
  world.turns.wait_past(turns);
  std::this_thread::sleep_for(500ms);
  const auto stopping = Clock::now();
  daemon->stop();
  std::printf("stopping 0.5 s into the events of a pass of %d moves: %.1f ms (goal: < 500 ms)\n",
              moves, tovik_bench::ms_since(stopping));
}

}  // namespace

int main() {
  const bool quick = tovik_bench::quick_mode();
  tovik_core::testing::TempDir state;
  tovik_core::testing::ScopedEnv state_env("TOVIK_STATE_DIR", state.path().string());
  std::printf("app_daemon_bench%s\n", quick ? " (quick)" : "");
  tended_after_write(10'000, quick ? 2 : 8);
  if (!quick) tended_after_write(100'000, 8);
  burst(quick);
  idle_cpu(quick);
  const int moves = quick ? 10'000 : 50'000;
  large_pass(moves, false);
  large_pass(moves, true);
  return 0;
}
