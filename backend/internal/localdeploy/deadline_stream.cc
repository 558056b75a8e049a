#include "internal/localdeploy/deadline_stream.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace localdeploy {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineStream::Clock;

// How long the unread rest of a refused body is still read and dropped
// after the answer, so that the client sees the answer, not a reset.
constexpr auto kLinger = 1s;
constexpr std::size_t kLingerBytes = 4u << 20;

int MillisUntil(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// Reads and drops what the client still sends, until it ends, the limit
// passes or enough was dropped.
void Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  const Clock::time_point until = Clock::now() + kLinger;
  char buf[16 * 1024];
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, MillisUntil(until)) <= 0) return;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool DeadlineStream::readable() const { return pos_ < len_ || waitFor(POLLIN, readBy()); }

bool DeadlineStream::writable() const {
  // A log stream's client sends nothing after its request: input, or its
  // end, means it went away.
  pollfd pfd{fd_, POLLIN | POLLRDHUP, 0};
  if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  return waitFor(POLLOUT, Clock::now() + kWriteTimeout);
}

ssize_t DeadlineStream::Read(char* ptr, std::size_t size) {
  if (pos_ == len_) {
    if (left_ == 0 || !waitFor(POLLIN, readBy())) return -1;
    const ssize_t n = recv(fd_, buf_, std::min(sizeof buf_, left_), MSG_DONTWAIT);
    if (n <= 0) return n;
    left_ -= static_cast<std::size_t>(n);
    since_mark_ += static_cast<std::size_t>(n);
    if (since_mark_ >= kRateBytes) {
      mark_ = Clock::now();
      since_mark_ = 0;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(size, len_ - pos_);
  std::memcpy(ptr, buf_ + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t DeadlineStream::Write(const char* ptr, std::size_t size) {
  if (!waitFor(POLLOUT, Clock::now() + kWriteTimeout)) return -1;
  return send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void DeadlineStream::Address(bool peer, std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = "";
  port = 0;
  auto* at = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? getpeername(fd_, at, &len) : getsockname(fd_, at, &len)) != 0) return;
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

bool DeadlineStream::waitFor(short events, Clock::time_point until) const {
  for (;;) {
    pollfd pfd{fd_, events, 0};
    const int n = poll(&pfd, 1, MillisUntil(until));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

void CloseConnection(int fd, bool input_left) {
  if (input_left) Linger(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace localdeploy
