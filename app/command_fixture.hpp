// The command-test program with a few more ways to look: trees laid out on
// disk, the daemon messages and the events apart, the shell's calls as short
// texts, and a store whose guard a failed holder poisoned.
#pragma once

#include <string>
#include <vector>

#include "app/test_fixture.hpp"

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

class CommandFixture : public AppFixture {
 public:
  // A tree over the folder REL of the temporary folder (created), saved to
  // trees.json and held in the running store.
  tovik_core::types::Tree& add_tree(const std::string& name, const std::filesystem::path& rel) {
    auto tree = tovik_core::types::Tree::create(name, dir().mkdir(rel));
    auto store = state.store->lock();
    (*store)->trees.push_back(tree);
    EXPECT_TRUE((*store)->save().has_value());
    return (*store)->trees.back();
  }

  // The daemon messages ({"daemon": NAME, ...}) since the last look.
  std::vector<Json> sent() { return take_where("daemon"); }
  // The event names since the last look.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& record : take_where("event")) out.push_back(record["event"]);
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
  // The log's records that have KEY, leaving the others for later looks.
  std::vector<Json> take_where(const char* key) {
    for (auto& record : take_log()) unread_.push_back(std::move(record));
    std::vector<Json> out, rest;
    for (auto& record : unread_) (record.contains(key) ? out : rest).push_back(std::move(record));
    unread_ = std::move(rest);
    return out;
  }

  std::vector<Json> unread_;
};

}  // namespace tovik_app_lib::testing
