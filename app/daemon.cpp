#include "app/daemon.hpp"

#include <optional>
#include <utility>

namespace tovik_app_lib::daemon {

namespace {

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point utc_now() override {
    return std::chrono::system_clock::now();
  }
};

// Until the daemon tends, its inbox only keeps what it is sent.
class IdleDaemon : public Daemon {
 public:
  IdleDaemon() {
    auto [tx, rx] = tovik_core::channel::make_channel<DaemonMsg>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  const tovik_core::channel::Sender<DaemonMsg>& inbox() const override { return *tx_; }
  void stop() override {
    if (rx_) rx_->close();
  }

 private:
  std::optional<tovik_core::channel::Sender<DaemonMsg>> tx_;
  std::optional<tovik_core::channel::Receiver<DaemonMsg>> rx_;
};

}  // namespace

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

std::unique_ptr<Daemon> spawn(std::shared_ptr<Shell>, SharedStore, SharedProposals,
                              SharedSwitch, SharedStatus, Options) {
  return std::make_unique<IdleDaemon>();
}

}  // namespace tovik_app_lib::daemon
