// A served connection's socket: reads must be done by a deadline, whatever
// the pace, and end after a number of bytes; a write waits for the client
// at most kWriteTimeout. The socket stays its owner's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace localdeploy {

class DeadlineStream {
 public:
  using Clock = std::chrono::steady_clock;

  // A follower prints at its own pace; a stream waits that long for it.
  static constexpr std::chrono::seconds kWriteTimeout{30};

  DeadlineStream(int fd, Clock::time_point read_deadline, std::size_t max_read)
      : fd_(fd), deadline_(read_deadline), left_(max_read) {}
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

  int fd_;
  Clock::time_point deadline_;
  std::size_t left_;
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
