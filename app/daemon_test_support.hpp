// What the daemon's tests share: a clock that moves only when told, so
// settle deadlines, snoozes and echo expiry pass without waiting, and a
// world of temporary state and tree folders with the shared handles.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

// Collects the warnings logged while it lives, as their bare texts. Made
// before a daemon starts and dropped after it stops, so no thread logs while
// the default logger is swapped.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() { return sink_->lines(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      lines_.emplace_back(message.payload.data(), message.payload.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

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
    // Copied under the lock: a range-for over the guard's member would
    // release the lock before the loop runs.
    const auto log = (*status_->lock())->activity;
    std::vector<std::string> out;
    for (const auto& entry : log) out.push_back(entry.kind + ": " + entry.text);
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
