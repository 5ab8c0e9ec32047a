// What the daemon's tests share: a clock that moves only when told, so
// settle deadlines, snoozes and echo expiry pass without waiting, and a
// world of temporary state and tree folders with the shared handles.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/daemon.hpp"
#include "app/recording_shell.hpp"
#include "core/test_support.hpp"

namespace tovik_app_lib::daemon {

class TestClock : public Clock {
 public:
  // Monotonic time starts at an arbitrary reading; UTC at 2026-12-14 09:05:03.
  TestClock()
      : mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
        utc_(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + std::chrono::hours(9) +
             std::chrono::minutes(5) + std::chrono::seconds(3)) {}

  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  std::chrono::system_clock::time_point utc_now() override {
    std::lock_guard lock(mutex_);
    return utc_;
  }

  // Moves both readings on by BY.
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    mono_ += by;
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point mono_;
  std::chrono::system_clock::time_point utc_;
};

// The path with every link resolved, as the watch reports paths.
inline std::filesystem::path real(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::filesystem::path out(resolved ? resolved : "");
  ::free(resolved);
  return out;
}

// A state folder, a tree folder and the handles the daemon shares.
struct DaemonWorld {
  // The shell's records as short words: event names and shell calls.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& record : shell_->records())
      out.push_back(record.contains("event") ? record["event"].get<std::string>()
                                             : record["shell"].get<std::string>());
    return out;
  }

  // The activity log as "kind: text" lines.
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    for (const auto& entry : (*status_->lock())->activity)
      out.push_back(entry.kind + ": " + entry.text);
    return out;
  }

  std::vector<Proposal> proposals() { return **proposals_->lock(); }

  tovik_core::testing::TempDir state_;
  tovik_core::testing::ScopedEnv state_env_{"TOVIK_STATE_DIR", state_.path().string()};
  tovik_core::testing::ScopedEnv token_env_{"TOVIK_SESSION_TOKEN", std::nullopt};
  tovik_core::testing::TempDir dir_;
  std::filesystem::path root_ = real(dir_.path());
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  SharedStore store_ = std::make_shared<Guarded<tovik_core::Store>>();
  SharedProposals proposals_ = std::make_shared<Guarded<std::vector<Proposal>>>();
  SharedSwitch tending_ = std::make_shared<std::atomic<bool>>(true);
  SharedStatus status_ = std::make_shared<Guarded<DaemonStatus>>();
};

}  // namespace tovik_app_lib::daemon
