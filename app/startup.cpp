#include "app/startup.hpp"

#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/tending.hpp"
#include "core/journal.hpp"

namespace tovik_app_lib {

tovik_core::Store load_store_or_fallback() {
  auto loaded = tovik_core::Store::load();
  if (loaded) return std::move(*loaded);
  // The fallback's settings are the defaults, even when settings.json holds
  // others: start-up reports nothing and writes nothing.
  return tovik_core::Store{};
}

Started start(std::shared_ptr<Shell> shell, daemon::Options options) {
  // A logger without sinks: the daemon's and the store's diagnostics must not
  // reach the harness's standard output, where every line is protocol.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("tovik-app"));
  // A pass cut short by a crash is recorded before anything else meets the
  // receipts, so each of its changes can be undone.
  // What it had to set aside or leave is the user's to hear of, first thing
  // in the activity log.
  DaemonStatus first;
  const std::string at = daemon::time_of_day(options.clock->utc_now());
  for (auto& warning : tovik_core::journal::recover_unfinished().warnings) {
    spdlog::warn("{}", warning);
    first.activity.push_back(
        ActivityEntry{.at = at, .tree = "tovik", .kind = "error", .text = std::move(warning)});
  }
  auto store = std::make_shared<Guarded<tovik_core::Store>>(load_store_or_fallback());
  auto proposals = std::make_shared<Guarded<std::vector<Proposal>>>();
  auto tending = std::make_shared<std::atomic<bool>>(true);
  auto status = std::make_shared<Guarded<DaemonStatus>>(std::move(first));
  auto running = daemon::spawn(shell, store, proposals, tending, status, std::move(options));
  AppState state{running->inbox(), store, proposals, tending, status};
  // The receipts are read beside the windows, never before them: the panel
  // shows the changes as they are read.
  state.changes->start(std::move(shell));
  return Started{std::move(state), std::move(running)};
}

}  // namespace tovik_app_lib
