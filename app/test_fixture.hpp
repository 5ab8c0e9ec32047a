// A desktop program for command tests: a temporary state directory, a
// recording shell, and the daemon's inbox kept by the test, so a test sees
// every event, shell call and daemon message in the order they happened.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command.hpp"
#include "app/dispatch.hpp"
#include "app/recording_shell.hpp"
#include "app/state.hpp"
#include "app/views.hpp"
#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/store.hpp"
#include "core/test_support.hpp"

namespace tovik_app_lib::testing {

// A daemon message in the log's form: {"daemon": NAME, ...}.
inline Json daemon_record(const DaemonMsg& message) {
  return std::visit(
      [](const auto& m) -> Json {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Reload>) return {{"daemon", "Reload"}};
        if constexpr (std::is_same_v<T, msg::TendNow>) return {{"daemon", "TendNow"}, {"id", m.tree_id}};
        if constexpr (std::is_same_v<T, msg::ApplyProposal>)
          return {{"daemon", "ApplyProposal"}, {"id", m.proposal_id}};
        if constexpr (std::is_same_v<T, msg::SnoozeProposal>)
          return {{"daemon", "SnoozeProposal"}, {"id", m.proposal_id}, {"minutes", m.minutes}};
        if constexpr (std::is_same_v<T, msg::DismissProposal>)
          return {{"daemon", "DismissProposal"}, {"id", m.proposal_id}};
        if constexpr (std::is_same_v<T, msg::FsEvent>) return {{"daemon", "FsEvent"}};
        if constexpr (std::is_same_v<T, msg::Undo>)
          return {{"daemon", "Undo"},
                  {"id", m.receipt_id ? Json(*m.receipt_id) : Json(nullptr)},
                  {"folder", m.folder ? Json(m.folder->string()) : Json(nullptr)}};
        return nullptr;
      },
      message);
}

// Whether ACTUAL has every member of PATTERN (recursively; arrays item by
// item and of equal length); the string "*" matches any value.
inline bool matches(const Json& actual, const Json& pattern) {
  if (pattern.is_string() && pattern.get_ref<const std::string&>() == "*") return true;
  if (pattern.is_object()) {
    if (!actual.is_object()) return false;
    for (const auto& [key, value] : pattern.items())
      if (!actual.contains(key) || !matches(actual[key], value)) return false;
    return true;
  }
  if (pattern.is_array()) {
    if (!actual.is_array() || actual.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
      if (!matches(actual[i], pattern[i])) return false;
    return true;
  }
  return actual == pattern;
}

class AppFixture {
 public:
  AppFixture() : AppFixture(tovik_core::channel::make_channel<DaemonMsg>()) {}

  const tovik_core::testing::TempDir& dir() const { return dir_; }
  std::filesystem::path state_dir() const { return dir_ / "state"; }

  // Runs command NAME with ARGS (JSON text); an unknown name is a test failure.
  CommandResult run(std::string_view name, std::string_view args = "{}") {
    const auto parsed = tovik_core::json::parse(args);
    if (!parsed) return std::unexpected("test: bad args " + std::string(args));
    auto result = invoke_handler(context, name, *parsed);
    drain();
    if (!result) return std::unexpected("test: unknown command " + std::string(name));
    return std::move(*result);
  }
  // The answer as the page would read it: compact JSON, or the error text.
  std::string answer(std::string_view name, std::string_view args = "{}") {
    auto result = run(name, args);
    return result ? to_compact_json(*result) : result.error();
  }

  // Events, shell calls and daemon messages since the last take, in order.
  std::vector<Json> take_log() {
    drain();
    return std::exchange(log_, {});
  }

  // The running store, read under its guard.
  tovik_core::Store store() { return **state.store->lock(); }

  RecordingShell shell;
  AppState state;
  CommandContext context{shell, state};

 private:
  explicit AppFixture(std::pair<tovik_core::channel::Sender<DaemonMsg>,
                                tovik_core::channel::Receiver<DaemonMsg>> channel)
      : state{std::move(channel.first), std::make_shared<Guarded<tovik_core::Store>>(),
              std::make_shared<Guarded<std::vector<Proposal>>>(),
              std::make_shared<std::atomic<bool>>(true), std::make_shared<Guarded<DaemonStatus>>()},
        inbox_(std::move(channel.second)) {
    // Messages already queued when a record is made were sent before it.
    shell.set_sink([this](const Json& record) {
      drain();
      log_.push_back(record);
    });
  }

  void drain() {
    while (auto message = inbox_.try_recv()) log_.push_back(daemon_record(*message));
  }

  tovik_core::testing::TempDir dir_;
  tovik_core::testing::ScopedEnv state_env_{"TOVIK_STATE_DIR", state_dir().string()};
  tovik_core::channel::Receiver<DaemonMsg> inbox_;
  std::vector<Json> log_;
};

// Every "{dir}" of TEXT replaced by DIR and every "{id}" by ID.
inline std::string fill_in(std::string text, std::string_view dir, std::string_view id = {}) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  for (std::size_t at; (at = text.find("{id}")) != std::string::npos;) text.replace(at, 4, id);
  return text;
}

inline std::string read_or_empty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const Json kChanged = {{"event", "tovik://changed"}, {"payload", nullptr}};
inline const Json kReload = {{"daemon", "Reload"}};

// A command refused with its text.
struct Refusal {
  const char* command;
  const char* args;
  const char* text;
};

// A command that changes the tree, after the commands of STEPS.
struct Change {
  std::vector<std::pair<const char*, const char*>> steps;  // run first, each must succeed
  const char* command;
  const char* args;
  bool reload;        // whether the daemon is sent a Reload
  const char* after;             // a pattern the tree's view then matches
  const char* answer = "null";  // a pattern the answer matches
};

inline void PrintTo(const Refusal& c, std::ostream* out) { *out << c.command << " " << c.args; }
inline void PrintTo(const Change& c, std::ostream* out) { *out << c.command << " " << c.args; }

// A program with one tree "work" (folders docs and docs/api) already
// adopted, a plain file beside it and a link to the tree's folder.
class OneTree : public ::testing::Test {
 protected:
  void SetUp() override {
    app.dir().mkdir("work/docs/api");
    app.dir().write("file.txt", "x");
    std::filesystem::create_directory_symlink(app.dir() / "work", app.dir() / "link-to-work");
    auto adopted = app.run("adopt_tree", R"({"path":")" + (app.dir() / "work").string() +
                                             R"(","policy":"all-unlocked"})");
    ASSERT_TRUE(adopted.has_value()) << adopted.error();
    id = adopted->get<std::string>();
    app.take_log();
  }

  std::string dir() const { return app.dir().path().string(); }
  std::string with_id(const std::string& text) const { return fill_in(text, dir(), id); }
  // The tree's view in the running store; null once it is gone.
  Json tree_view() {
    const auto store = app.store();
    const auto* tree = store.get(id);
    return tree ? overview_trees(*tree) : Json(nullptr);
  }

  // Command NAME with ARGS fails with TEXT ("{dir}" and "{id}" filled in),
  // and nothing changes: no event, no daemon message, the same store in
  // memory and on disk.
  void expect_refused(const char* name, const char* args, const char* text) {
    const auto before = read_or_empty(app.state_dir() / "trees.json");
    const auto store_before = app.store().trees;
    EXPECT_EQ(app.answer(name, with_id(args)), with_id(text));
    EXPECT_EQ(app.take_log(), std::vector<Json>{});
    EXPECT_EQ(app.store().trees, store_before);
    EXPECT_EQ(read_or_empty(app.state_dir() / "trees.json"), before);
  }

  // After the commands of its steps, the command answers, sends Reload
  // first when it should, then "tovik://changed", and the tree's view
  // matches, in memory and in trees.json alike.
  void expect_changed(const Change& c) {
    for (const auto& [step, step_args] : c.steps) ASSERT_TRUE(app.run(step, with_id(step_args)));
    app.take_log();
    const auto answer = app.run(c.command, with_id(c.args));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(matches(*answer, Json::parse(c.answer))) << answer->dump();
    const std::vector<Json> told =
        c.reload ? std::vector<Json>{kReload, kChanged} : std::vector<Json>{kChanged};
    EXPECT_EQ(app.take_log(), told);
    const Json view = tree_view();
    EXPECT_TRUE(matches(view, Json::parse(with_id(c.after)))) << view.dump();
    const auto saved = tovik_core::Store::load();
    ASSERT_TRUE(saved.has_value());
    ASSERT_NE(saved->get(id), nullptr);
    EXPECT_EQ(overview_trees(*saved->get(id)), view);
  }

  AppFixture app;
  std::string id;
};

}  // namespace tovik_app_lib::testing
