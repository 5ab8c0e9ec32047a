/*
 * Tests for a single-receiver, multi-sender channel: values arrive in the order they were sent, a
 * timed receive reports Empty while any sender lives, the receiver drains queued values before
 * reporting Disconnected, sends fail once the receiver is closed or destroyed, and a close wakes a
 * receive blocked on another thread.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace tovik_core::channel {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ValuesArriveInOrderSent) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv(), i);
  // All three values are drained, but a sender is still alive, so the error is Empty rather than
  // Disconnected.
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
}

TEST(ChannelTest, TimeoutGivesEmptyWhileSendersLive) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms), std::unexpected(RecvError::Empty));
  // A timeout beyond the clock's range must not overflow into the past.
  std::thread later([tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
  });
  EXPECT_EQ(rx.recv_timeout(std::chrono::hours::max()), 7);
  later.join();
}

TEST(ChannelTest, DrainsThenDisconnectsWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  {
    auto copy = tx;
    EXPECT_TRUE(copy.send("from the copy"));
    // Both senders die at the closing brace: tx is left moved-from, and copy and gone are
    // destroyed, while the queued string stays.
    Sender<std::string> gone = std::move(tx);
  }
  EXPECT_EQ(rx.recv(), "from the copy");
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  // Once drained with no senders, even a long timeout returns at once.
  EXPECT_EQ(rx.recv_timeout(1h), std::unexpected(RecvError::Disconnected));
}

TEST(ChannelTest, SendsFailOnceTheReceiverIsClosedOrGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.recv(), 1);
  // Closing stops further sends but still hands over value 1.
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));

  auto [tx2, rx2] = make_channel<int>();
  { auto dropped = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(ChannelTest, CloseWakesAReceiveBlockedOnAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  // rx is captured by reference, and the sleep gives this receive time to block before close.
  std::thread waiting([&rx = rx] { EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected)); });
  std::this_thread::sleep_for(20ms);
  rx.close();
  waiting.join();
  EXPECT_FALSE(tx.send(1));
}

TEST(ChannelTest, ABlockedReceiverWakesForEverySenderThread) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    });
  }
  { auto last = std::move(tx); }
  std::set<int> seen;
  while (auto value = rx.recv()) seen.insert(*value);
  for (auto& s : senders) s.join();
  // Senders produce the distinct values 0 to 3999, so 4000 entries means none were lost.
  EXPECT_EQ(seen.size(), 4000u);
}

}  // namespace
}  // namespace tovik_core::channel
