/*
 * Checks start-up in a temporary state directory named by TOVIK_STATE_DIR. The cases are a first
 * start with no files, a store that fails to load, a store that loads, and a journal left over at
 * start. Tests that call start stop the daemon it returns before their state goes out of scope.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/recording_shell.hpp"
#include "app/views.hpp"
#include "core/test_support.hpp"

namespace tovik_app_lib {
namespace {

namespace fs = std::filesystem;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

// The names and contents of every file under DIR.
std::map<std::string, std::string> files_in(const TempDir& dir) {
  // Folders map to an empty string, so a new empty folder also shows up as a difference.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    out[fs::relative(entry.path(), dir.path()).string()] =
        entry.is_regular_file() ? dir.read(fs::relative(entry.path(), dir.path())) : "";
  return out;
}

TEST(Start, AFirstStartHasNoTreesTheDefaultsTheSwitchOnAndAnEmptyStatus) {
  TempDir dir;
  ScopedEnv state("TOVIK_STATE_DIR", (dir / "state").string());
  auto shell = std::make_shared<RecordingShell>();
  Started started = start(shell);
  CommandContext context{*shell, started.state};
  // A first start has no trees, the default settings, no proposals and tending switched on.
  EXPECT_EQ(
      to_compact_json(*get_overview(context, Args("get_overview", {}))),
      R"({"trees":[],"settings":{"default_mode":"auto-tidy","default_lock_policy":"all-unlocked",)"
      R"("default_settle_secs":600,"notify":true},"proposals":[],"conflicts":[],"tending":true,)"
      R"("recent":[],"older":false,"nothing_deleted":true})");
  // The daemon may have published already (the switch then shows on), but
  // with no trees there is nothing to show.
  const auto status = **started.state.status->lock();
  EXPECT_TRUE(status.trees.empty());
  EXPECT_TRUE(status.activity.empty());
  EXPECT_TRUE(status.conflicts.empty());
  // The daemon's inbox still accepts a message.
  EXPECT_TRUE(started.state.daemon.send(msg::Reload{}));
  started.daemon->stop();
}

TEST(Start, AStoreThatCannotBeLoadedGivesTheFallbackAndWritesNothing) {
  TempDir dir;
  ScopedEnv state("TOVIK_STATE_DIR", (dir / "state").string());
  dir.write("state/trees.json", "{ not json");
  dir.write("state/settings.json", R"({"default_mode":"free-rein","default_settle_secs":5,"notify":false})");
  // Every path and file content is taken before the load and compared after, so the fallback is
  // seen to write nothing, not even a set-aside copy of the bad trees.json.
  const auto before = files_in(dir);
  const auto store = load_store_or_fallback();
  EXPECT_TRUE(store.trees.empty());
  // The values in settings.json are ignored once trees.json fails; the fallback keeps the
  // defaults.
  EXPECT_EQ(store.settings, tovik_core::Settings{});
  EXPECT_EQ(files_in(dir), before);
}

TEST(Start, ALoadableStoreIsTakenWhole) {
  TempDir dir;
  ScopedEnv state("TOVIK_STATE_DIR", (dir / "state").string());
  dir.write("state/settings.json", R"({"default_settle_secs":5})");
  tovik_core::Store saved;
  saved.trees.push_back(tovik_core::Tree::create("Work", dir.mkdir("work")));
  ASSERT_TRUE(saved.save());
  const auto store = load_store_or_fallback();
  EXPECT_EQ(store.trees, saved.trees);
  // A settings.json with only default_settle_secs is read along with the saved trees.
  EXPECT_EQ(store.settings.default_settle_secs, 5u);
}

TEST(Start, AJournalSetAsideAtStartIsInTheActivityLog) {
  TempDir dir;
  ScopedEnv state("TOVIK_STATE_DIR", (dir / "state").string());
  // A journal that cannot be read is set aside by recovery, which gives the one warning in the
  // activity log.
  dir.write("state/receipts/r-cut.journal", "not a journal");
  auto shell = std::make_shared<RecordingShell>();
  Started started = start(shell);
  const auto activity = (*started.state.status->lock())->activity;
  // The activity is copied out before the daemon is stopped.
  started.daemon->stop();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].kind, "error");
  EXPECT_NE(activity[0].text.find("r-cut.journal"), std::string::npos) << activity[0].text;
  EXPECT_NE(activity[0].text.find("aside"), std::string::npos) << activity[0].text;
}

}  // namespace
}  // namespace tovik_app_lib
