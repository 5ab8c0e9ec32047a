// The tending daemon: a thread of its own that watches the trees, waits for
// changes to settle, tends, proposes, and publishes its status. It is reached
// only through its inbox.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/channel.hpp"

namespace tovik_app_lib::daemon {

// Monotonic time for deadlines and UTC time for texts, so tests can move
// time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point utc_now() = 0;
};

// The machine's clocks.
std::shared_ptr<Clock> system_clock();

// The running daemon. Dropping it (or stop()) closes the inbox, joins the
// daemon's threads and drops every watcher: nothing is handled afterwards.
class Daemon {
 public:
  virtual ~Daemon() = default;
  // The sending end of the inbox (AppState.daemon holds a clone).
  virtual const tovik_core::channel::Sender<DaemonMsg>& inbox() const = 0;
  virtual void stop() = 0;
};

struct Options {
  std::shared_ptr<Clock> clock = system_clock();
  // The longest wait for a message while some tree settles; tests that move
  // a fake clock shorten it so the loop looks at the clock again soon.
  std::chrono::milliseconds settling_wait{500};
  // Called on the daemon thread at the end of every turn of its loop, after
  // the status is published (tests and benchmarks wait on it).
  std::function<void()> after_turn;
};

std::unique_ptr<Daemon> spawn(std::shared_ptr<Shell> shell, SharedStore store,
                              SharedProposals proposals, SharedSwitch tending,
                              SharedStatus status, Options options = {});

}  // namespace tovik_app_lib::daemon
