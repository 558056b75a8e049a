// A client of skiffd on a raw socket, for the tests that play a hostile or
// careless client: it sends what a test wants, as slowly as it wants, and
// reads whatever comes back. Beside it, their fixture: one skiffd per test,
// stopped with SIGTERM at its end, which must then exit 0.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace skiffdtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Conn {
 public:
  explicit Conn(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the server answered or closed: input or its end is waiting.
  bool Answered(std::chrono::milliseconds wait = 0ms) const {
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, static_cast<int>(wait.count())) > 0;
  }

  // What the server sent until it closed, or until the wait ends.
  std::string ReadAll(std::chrono::milliseconds wait = 10s) {
    std::string out;
    const auto until = Clock::now() + wait;
    char buf[4096];
    while (Clock::now() < until) {
      if (!Answered(100ms)) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Reads until the text has come; false when the server closed first.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds wait = 10s) {
    std::string out;
    const auto until = Clock::now() + wait;
    char buf[1024];
    while (out.find(text) == std::string::npos) {
      if (Clock::now() > until) return false;
      if (!Answered(100ms)) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
};

inline std::string Head(const std::string& start, int port, const std::string& fields = "") {
  return start + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + fields + "\r\n";
}

// Waits until the condition holds; false when the limit passed first.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 30s) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class SkiffdTest : public ::testing::Test {
 protected:
  void StartSkiffd(const std::vector<std::string>& args) {
    auto started = testsupport::StartSkiffd(dir_.path(), args);
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(started->process);
    port_ = started->port;
  }

  void TearDown() override {
    if (!skiffd_) return;
    const auto outcome = skiffd_->Stop(SIGTERM, 30s);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> skiffd_;
  int port_ = 0;
};

}  // namespace skiffdtest
