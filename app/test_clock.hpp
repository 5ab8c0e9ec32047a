// A clock for the daemon's tests and benchmarks that moves only when told,
// so settle deadlines, snoozes and echo expiry pass without waiting.
#pragma once

#include <chrono>
#include <mutex>

#include "app/daemon.hpp"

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

}  // namespace tovik_app_lib::daemon
