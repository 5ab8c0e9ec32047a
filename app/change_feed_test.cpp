#include "app/change_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app/recording_shell.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_app_lib {
namespace {

using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

// Waits for CHECK to hold; a loaded machine may take its time.
bool eventually(const std::function<bool()>& check) {
  // Checks every 10 ms for up to 60 s and returns false on timeout, so the ASSERT_TRUE around it
  // names the wait that failed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ChangeFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is set before any test calls start(), so no event from the reader can arrive
    // uncounted.
    shell->set_sink([this](const Json& record) {
      std::lock_guard lock(mutex);
      if (record.value("event", "") == "tovik://changed") ++changed;
    });
  }

  // Saves a receipt as another program would: a pass of tovik-mcp, or one
  // completed from its journal at start.
  std::string save(const std::string& at) {
    auto receipt = tovik_core::Receipt::create("/tree", "s", at);
    receipt.actions.push_back({tovik_core::AppliedAction::CreatedDir{"x"}});
    EXPECT_TRUE(tovik_core::storage::save_receipt(receipt));
    return receipt.id;
  }

  // An id counts as listed only in a complete snapshot, so the waits do not pass on a partial
  // publish made during a long read.
  bool lists(const std::string& id) {
    const auto snapshot = feed.snapshot();
    for (const auto& change : *snapshot.changes)
      if (change.id == id) return snapshot.complete;
    return false;
  }

  int changed_events() {
    std::lock_guard lock(mutex);
    return changed;
  }

  TempDir state;
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().native()};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::mutex mutex;
  int changed = 0;
  // Declared last so it is destroyed first: its destructor joins the reader before the shell,
  // mutex, environment and temporary folder the reader uses are gone.
  ChangeFeed feed;
};

TEST_F(ChangeFeedTest, ReceiptsSavedWhileItRunsReachThePanelWithAnEvent) {
  const std::string before = save("2026-01-01T00:00:00Z");
  feed.start(shell);
  ASSERT_TRUE(eventually([&] { return lists(before); }));
  ASSERT_TRUE(eventually([&] { return changed_events() >= 1; }));

  // The count is taken after the first event, so the next wait needs a new event caused by the
  // second receipt.
  const int events = changed_events();
  const std::string after = save("2026-01-02T00:00:00Z");
  ASSERT_TRUE(eventually([&] { return lists(after) && changed_events() > events; }));
  EXPECT_EQ(feed.snapshot().changes->front().id, after);
}

TEST_F(ChangeFeedTest, AReceiptsFolderMadeAfterTheStartIsWatchedOnceItExists) {
  feed.start(shell);
  // With no receipts folder, the first read finishes empty and complete, and the reader falls back
  // to watching the state folder or looking again.
  ASSERT_TRUE(eventually([&] { return feed.snapshot().complete; }));
  EXPECT_TRUE(feed.snapshot().changes->empty());
  const std::string first = save("2026-01-01T00:00:00Z");  // makes the folder
  ASSERT_TRUE(eventually([&] { return lists(first); }));
  const std::string second = save("2026-01-02T00:00:00Z");
  ASSERT_TRUE(eventually([&] { return lists(second); }));
}

TEST_F(ChangeFeedTest, UnstartedItReadsWhenAsked) {
  const std::string id = save("2026-01-01T00:00:00Z");
  EXPECT_TRUE(lists(id));
  // The feed was never started, so the read happens inside snapshot() and nothing is emitted.
  EXPECT_EQ(changed_events(), 0);
}

}  // namespace
}  // namespace tovik_app_lib
