// Accepted connections wait here, without a thread each, until the head of
// their request (and the start of its body) has arrived; only then does a
// worker take them. A client that trickles its request, or sends none, costs
// a socket and no thread, and is dropped at its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace localdeploy {

using Clock = std::chrono::steady_clock;

// A request's head and body must have arrived this long after the
// connection was accepted, however slowly they trickle in.
inline constexpr std::chrono::seconds kReadTimeout{10};
// A head larger than this is refused; the bodies the service takes start
// after it, and this much of a body is waited for before a worker is taken.
inline constexpr std::size_t kMaxHead = 16 * 1024;
inline constexpr std::size_t kEagerBody = 16 * 1024;

class HeadWaiter {
 public:
  // Called on the waiter's thread with a connection whose request can be
  // read at once, the time it was accepted, and whether it is quick to
  // serve: a POST whose body is all there, so that no read waits for the
  // client, and whose answer is one write (what skiffd serves for long, its
  // log streams, are GETs). The connection is the callee's.
  using Ready = std::function<void(int fd, Clock::time_point accepted, bool quick)>;

  explicit HeadWaiter(Ready ready);
  // Stops.
  ~HeadWaiter();
  HeadWaiter(const HeadWaiter&) = delete;
  HeadWaiter& operator=(const HeadWaiter&) = delete;

  // Takes the connection; it is closed at once when the waiter has stopped.
  void Add(int fd);

  // Closes what still waits and ends the thread; ready is not called after
  // it returns. Idempotent.
  void Stop();

 private:
  struct Waiting {
    uint64_t seq;
    Clock::time_point accepted;
  };
  struct Deadline {
    Clock::time_point at;
    int fd;
    uint64_t seq;  // tells a reused descriptor from the one that was added
  };

  void loop();
  void check(int fd, std::string* buf);
  void dropLocked(int fd);
  void wake();

  Ready ready_;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  uint64_t next_seq_ = 1;
  std::unordered_map<int, Waiting> waiting_;
  std::deque<Deadline> deadlines_;
};

}  // namespace localdeploy
