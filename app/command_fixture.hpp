// A fixture for command tests: a state directory of its own, the shared
// state with a daemon inbox the test reads, a recording shell, and calls by
// name with JSON arguments.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "app/recording_shell.hpp"
#include "core/channel.hpp"
#include "core/store.hpp"
#include "core/test_support.hpp"

namespace tovik_app_lib::testing {

using Calls = std::vector<std::string>;

// The shell calls recorded so far, as "{call} {label}" or "quit {code}"
// texts, leaving none.
inline Calls calls(RecordingShell& shell) {
  Calls out;
  for (const auto& record : shell.take()) {
    if (!record.contains("shell")) continue;
    std::string line = record["shell"];
    if (record.contains("label")) line += " " + record["label"].get<std::string>();
    if (record.contains("code")) line += " " + std::to_string(record["code"].get<int>());
    out.push_back(line);
  }
  return out;
}

class CommandFixture {
 public:
  CommandFixture()
      : state_env_("TOVIK_STATE_DIR", (dir_ / "state").string()),
        channel_(tovik_core::channel::make_channel<DaemonMsg>()),
        state{channel_.first, std::make_shared<Guarded<tovik_core::Store>>(),
              std::make_shared<Guarded<std::vector<Proposal>>>(),
              std::make_shared<std::atomic<bool>>(true), std::make_shared<Guarded<DaemonStatus>>()},
        context{shell, state} {}

  const tovik_core::testing::TempDir& dir() const { return dir_; }
  std::filesystem::path state_dir() const { return dir_ / "state"; }

  // The answer of NAME with the arguments ARGS (a JSON object's text).
  CommandResult call(std::string_view name, std::string_view args = "{}") {
    const auto parsed = tovik_core::json::parse(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    auto answer = invoke_handler(context, name, *parsed);
    EXPECT_TRUE(answer.has_value()) << "no command " << name;
    return answer ? *answer : CommandResult(std::unexpected(std::string("no command")));
  }
  // The answer as the page receives it: compact JSON, or the error text.
  std::string answer(std::string_view name, std::string_view args = "{}") {
    auto result = call(name, args);
    return result ? to_compact_json(*result) : result.error();
  }

  // A tree over the folder REL of the temporary folder (created), saved to
  // trees.json and held in memory.
  tovik_core::types::Tree& add_tree(const std::string& name, const std::filesystem::path& rel) {
    auto tree = tovik_core::types::Tree::create(name, dir_.mkdir(rel));
    auto store = state.store->lock();
    (*store)->trees.push_back(tree);
    EXPECT_TRUE((*store)->save().has_value());
    return (*store)->trees.back();
  }

  // The messages the daemon was sent so far.
  std::vector<DaemonMsg> sent() {
    std::vector<DaemonMsg> out;
    while (auto message = channel_.second.try_recv()) out.push_back(std::move(*message));
    return out;
  }

  // The event names emitted so far, leaving none.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& record : shell.take())
      if (record.contains("event")) out.push_back(record["event"]);
    return out;
  }

  // Poisons the store's guard for good, as a failed holder would.
  void poison_store() {
    try {
      auto guard = state.store->lock();
      throw 1;
    } catch (int) {
    }
  }

 private:
  tovik_core::testing::TempDir dir_;
  tovik_core::testing::ScopedEnv state_env_;
  std::pair<tovik_core::channel::Sender<DaemonMsg>, tovik_core::channel::Receiver<DaemonMsg>>
      channel_;

 public:
  RecordingShell shell;
  AppState state;
  CommandContext context;
};

}  // namespace tovik_app_lib::testing
