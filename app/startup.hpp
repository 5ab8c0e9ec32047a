// What start-up does before the shell takes over: load the store (or the
// fallback), build the shared state and start the daemon.
#pragma once

#include <memory>

#include "app/daemon.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"

namespace tovik_app_lib {

struct Started {
  AppState state;
  std::unique_ptr<daemon::Daemon> daemon;
};

Started start(std::shared_ptr<Shell> shell, daemon::Options options = {});

}  // namespace tovik_app_lib
