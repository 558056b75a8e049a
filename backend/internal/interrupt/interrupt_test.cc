#include "internal/interrupt/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace interrupt {
namespace {

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A write that waits on a full pipe must give up when the user interrupts,
// or Ctrl-C would not end a deploy whose output is not being read.
TEST_F(InterruptTest, SignalEndsAWriteBlockedOnAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Watch watch;
  std::atomic<bool> done{false};
  bool whole = true;
  std::thread writer([&] {
    const std::string big(4 << 20, 'x');  // far more than a pipe holds
    whole = WriteWhole(stdout, fds[1], big);
    done = true;
  });
  // Repeat the signal until the writer is past any moment it could miss it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(writer.native_handle(), SIGINT);
  }
  writer.join();
  EXPECT_FALSE(whole);
  EXPECT_EQ(Caught(), SIGINT);
  EXPECT_TRUE(Readable(WakeFd()));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(InterruptTest, WritesWholeAndReportsAGoneReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(WriteWhole(stdout, fds[1], "line\n"));
  char buf[8] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
  ::close(fds[0]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  EXPECT_FALSE(WriteWhole(stdout, fds[1], "lost\n"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
}

// A job started with SIGINT ignored (the shell does so for background jobs)
// keeps ignoring it, and every disposition comes back when the Watch ends.
TEST_F(InterruptTest, LeavesIgnoredSignalsIgnoredAndRestoresTheRest) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldInt {
  }, oldTerm{};
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGTERM, nullptr, &oldTerm);
  {
    Watch watch;
    ::raise(SIGINT);
    EXPECT_EQ(Caught(), 0);
    ::raise(SIGTERM);
    EXPECT_EQ(Caught(), SIGTERM);
  }
  struct sigaction nowInt {
  }, nowTerm{};
  ::sigaction(SIGINT, nullptr, &nowInt);
  ::sigaction(SIGTERM, nullptr, &nowTerm);
  EXPECT_EQ(nowInt.sa_handler, SIG_IGN);
  EXPECT_EQ(nowTerm.sa_handler, oldTerm.sa_handler);
  ::sigaction(SIGINT, &oldInt, nullptr);
}

}  // namespace
}  // namespace interrupt
