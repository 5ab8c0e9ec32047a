// What start-up does before the shell takes over: load the store (or the
// fallback), build the shared state and start the daemon. The desktop
// program and the harness both start this way.
#pragma once

#include <memory>

#include "app/daemon.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/store.hpp"

namespace tovik_app_lib {

struct Started {
  AppState state;
  std::unique_ptr<daemon::Daemon> daemon;
};

// The store start-up goes by: the one in the state directory, or, when it
// cannot be loaded, no trees and the default settings. Nothing is written.
tovik_core::Store load_store_or_fallback();

// Completes the receipts of passes a crash cut short, loads the store, wraps
// it with an empty proposal list, the tending switch (on) and an empty daemon
// status in their shared handles, and starts the daemon with clones of them.
// The desktop program's log lines go nowhere.
Started start(std::shared_ptr<Shell> shell, daemon::Options options = {});

}  // namespace tovik_app_lib
