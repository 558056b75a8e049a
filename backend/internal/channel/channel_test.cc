/*
 * Checks the rendezvous of Chan and the counting of WaitGroup with real threads, using short
 * sleeps to let a sender block first.
 */
#include "internal/channel/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ChanTest, SendReturnsOnlyAfterTheValueWasTaken) {
  channel::Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.Send(1));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 1);
  // Recv can return before the producer stores sent, so the flag is read only after the join.
  producer.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, DeliversInOrderThenReportsTheClose) {
  channel::Chan<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  std::vector<int> got;
  while (auto v = ch.Recv()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChanTest, CloseReleasesABlockedSender) {
  channel::Chan<int> ch;
  std::thread producer([&] { EXPECT_FALSE(ch.Send(1)); });
  // Should Close still come first, Send returns false all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  producer.join();
  EXPECT_FALSE(ch.Recv().has_value());
}

TEST(WaitGroupTest, WaitsForEveryTask) {
  channel::WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Counted before the thread starts, or Wait could see zero too early.
    wg.Add();
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 8);
  for (auto& t : threads) t.join();
}

}  // namespace
