// A served connection's socket: reads must be done by a deadline, whatever
// the pace, keep to a minimum rate on the way, and end after a number of
// bytes; a write waits for the client at most kWriteTimeout. The socket
// stays its owner's.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

namespace localdeploy {

class DeadlineStream {
 public:
  using Clock = std::chrono::steady_clock;

  // A follower prints at its own pace; a stream waits that long for it.
  static constexpr std::chrono::seconds kWriteTimeout{30};
  // Every kRateBytes of input (or the rest of it) must come within
  // kRateWindow of the previous ones: a client on this machine sends far
  // faster, and one that holds a body back (after an Expect: 100-continue,
  // or a byte at a time) gives its thread back soon instead of at the read
  // deadline.
  static constexpr std::size_t kRateBytes = 16 * 1024;
  static constexpr std::chrono::seconds kRateWindow{2};

  DeadlineStream(int fd, Clock::time_point read_deadline, std::size_t max_read)
      : fd_(fd), deadline_(read_deadline), left_(max_read), mark_(Clock::now()) {}
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  // Whether a read would find bytes before the deadline.
  bool readable() const;
  // Whether the client is still there and takes a write within the write
  // timeout.
  bool writable() const;
  // As recv and send: the bytes moved, 0 at the end, -1 on a fault, a
  // passed deadline or the read limit.
  ssize_t Read(char* ptr, std::size_t size);
  ssize_t Write(const char* ptr, std::size_t size);

  // The address of the client (peer) or of this end.
  void Address(bool peer, std::string& ip, int& port) const;
  int fd() const { return fd_; }

 private:
  bool waitFor(short events, Clock::time_point until) const;
  // When the next input must have come: the deadline, or sooner by the rate.
  Clock::time_point readBy() const { return std::min(deadline_, mark_ + kRateWindow); }

  int fd_;
  Clock::time_point deadline_;
  std::size_t left_;
  Clock::time_point mark_;      // when the input last made its rate
  std::size_t since_mark_ = 0;  // bytes read since
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Closes a served connection. With unread input (an answer given before its
// request's body was read), it first lets the answer reach the client:
// closing with unread input resets the connection, and the client may lose
// the answer.
void CloseConnection(int fd, bool input_left);

}  // namespace localdeploy
