#include "app/startup.hpp"

#include <utility>

namespace tovik_app_lib {

Started start(std::shared_ptr<Shell> shell, daemon::Options options) {
  auto store = std::make_shared<Guarded<tovik_core::Store>>(
      tovik_core::Store::load().value_or(tovik_core::Store{}));
  auto proposals = std::make_shared<Guarded<std::vector<Proposal>>>();
  auto tending = std::make_shared<std::atomic<bool>>(true);
  auto status = std::make_shared<Guarded<DaemonStatus>>();
  auto running =
      daemon::spawn(std::move(shell), store, proposals, tending, status, std::move(options));
  AppState state{running->inbox(), store, proposals, tending, status};
  return Started{std::move(state), std::move(running)};
}

}  // namespace tovik_app_lib
