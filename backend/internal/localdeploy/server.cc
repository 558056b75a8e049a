#include "internal/localdeploy/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/jsoncodec/jsoncodec.h"
#include "internal/localdeploy/logjson.h"
#include "internal/localdeploy/oplog.h"

namespace localdeploy {
namespace {

using namespace std::chrono_literals;

// The client refuses events over 64 KiB, framing included; the data of one
// event stays well below, and its log part below that again so that the
// usual log text fits on the first try.
constexpr std::size_t kMaxEventData = 60000;
constexpr std::size_t kEventLogBudget = 54000;
// Events gathered into one write while the log runs ahead of the client.
constexpr std::size_t kWriteBatch = 256 * 1024;
// Threads that serve requests and log streams. Each open stream holds one;
// the streams may take all but kSpareWorkers of them, so that requests are
// still served while the streams are at their cap.
constexpr std::size_t kMaxStreams = 1024;
constexpr std::size_t kSpareWorkers = 256;
constexpr std::size_t kMaxWorkers = kMaxStreams + kSpareWorkers;
// A worker with nothing to do for this long ends: a burst of streams must
// not leave its threads behind.
constexpr auto kWorkerIdleExit = 5s;
// A request's head and body must have arrived this long after the
// connection was accepted, however slowly they trickle in.
constexpr auto kReadTimeout = 10s;
// A head larger than this is refused; the bodies the service takes start
// after it, and this much of a body is waited for before a worker is taken.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kEagerBody = 16 * 1024;
// How long the unread rest of a refused body is still read and dropped
// after the answer, so that the client sees the answer, not a reset.
constexpr auto kLinger = 1s;
constexpr std::size_t kLingerBytes = 4u << 20;

// Bytes of request bodies held at once, all requests together: 16 bodies
// at the limit. One more is refused for a while (503) rather than let many
// large bodies at once take the machine's memory.
constexpr std::size_t kMaxBodyBytes = 256u << 20;
// Descriptors skiffd asks for, within the hard limit.
constexpr rlim_t kMaxFiles = 65536;

using Clock = std::chrono::steady_clock;

// Serving threads that come with the demand and go when idle. The default
// pool of the HTTP library serves a fixed handful of connections at once,
// and every followed service holds a stream open for the length of its
// publish: a publish of many services would leave the later streams
// waiting.
class GrowingPool : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended.swap(ended_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < kMaxWorkers) {
        try {
          // The worker starts by taking mu_, after its handle is in place.
          const auto self = threads_.emplace(threads_.end());
          *self = std::thread([this, self] { work(self); });
        } catch (const std::system_error&) {
          // Out of threads: the job waits for a running one.
          threads_.pop_back();
          cv_.notify_one();
        }
      } else {
        cv_.notify_one();
      }
    }
    // Idle workers that ended are joined outside the lock they leave.
    for (std::thread& t : ended) t.join();
  }

  void shutdown() override {
    std::list<std::thread> threads;
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      threads.swap(threads_);
      ended.swap(ended_);
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
    for (std::thread& t : ended) t.join();
  }

 private:
  void work(std::list<std::thread>::iterator self) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      const bool woken =
          cv_.wait_for(lock, kWorkerIdleExit, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        // Idle for long: the handle goes to the next enqueue to be joined.
        // At shutdown, the handle is already shutdown's.
        if (!woken && !stop_) {
          ended_.push_back(std::move(*self));
          threads_.erase(self);
        }
        return;
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

// The end of a request head in text, or npos.
std::size_t HeadEnd(std::string_view text) {
  const std::size_t at = text.find("\r\n\r\n");
  return at == std::string_view::npos ? at : at + 4;
}

// The value of a field of a request head, name in lower case; empty when
// the head has none.
std::string_view FieldValue(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    if (head.size() - at <= name.size() || head[at + name.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(head[at + i])) == name[i];
    }
    if (!same) continue;
    std::string_view value = head.substr(at + name.size() + 1);
    value = value.substr(0, value.find("\r\n"));
    return value.substr(std::min(value.find_first_not_of(" \t"), value.size()));
  }
  return {};
}

// How much of the body to wait for with the head: none when the client
// waits for a 100 Continue before sending it.
std::size_t EagerBody(std::string_view head) {
  if (!FieldValue(head, "expect").empty()) return 0;
  const std::string_view length = FieldValue(head, "content-length");
  std::size_t value = 0;
  std::from_chars(length.data(), length.data() + length.size(), value);
  return std::min(value, kEagerBody);
}

// Holds accepted connections, without a thread each, until the head of
// their request (and the start of its body) has arrived; only then does a
// worker take them. A client that trickles its request, or sends none, costs
// a socket and no thread, and is dropped at its deadline.
class HeadWaiter {
 public:
  // ready is called, on the waiter's thread, with a connection whose
  // request can be read at once and the time it was accepted.
  using Ready = std::function<void(int fd, Clock::time_point accepted)>;

  explicit HeadWaiter(Ready ready) : ready_(std::move(ready)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  ~HeadWaiter() {
    Stop();
    close(epoll_);
    close(wake_);
  }

  // Takes the connection; it is closed when the waiter has stopped.
  void Add(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      close(fd);
      return;
    }
    const Clock::time_point now = Clock::now();
    const uint64_t seq = next_seq_++;
    waiting_[fd] = Waiting{seq, now};
    deadlines_.push_back({now + kReadTimeout, fd, seq});
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    // Data that is already there is reported at once.
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) dropLocked(fd);
  }

  // Closes what still waits and ends the thread. Idempotent.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [fd, w] : waiting_) close(fd);
    waiting_.clear();
    deadlines_.clear();
  }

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

  void loop() {
    std::vector<epoll_event> events(256);
    std::string peek(kMaxHead + kEagerBody, '\0');
    for (;;) {
      int wait_ms = 1000;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        const Clock::time_point now = Clock::now();
        // The deadlines come in the order connections were added.
        while (!deadlines_.empty() && deadlines_.front().at <= now) {
          const Deadline d = deadlines_.front();
          deadlines_.pop_front();
          auto it = waiting_.find(d.fd);
          if (it != waiting_.end() && it->second.seq == d.seq) dropLocked(d.fd);
        }
        if (!deadlines_.empty()) {
          const auto left =
              std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().at - now);
          wait_ms = static_cast<int>(std::min<int64_t>(left.count(), wait_ms));
        }
      }
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_) continue;
        check(fd, &peek);
      }
    }
  }

  // Looks at what the client has sent so far, leaving it to be read.
  void check(int fd, std::string* buf) {
    const ssize_t n = recv(fd, buf->data(), buf->size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    std::unique_lock<std::mutex> lock(mu_);
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    if (n <= 0) return dropLocked(fd);  // gone before its request was complete
    const std::string_view seen(buf->data(), static_cast<std::size_t>(n));
    const std::size_t head = HeadEnd(seen.substr(0, kMaxHead));
    if (head == std::string_view::npos) {
      if (seen.size() >= kMaxHead) {
        constexpr std::string_view kTooLarge =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n";
        [[maybe_unused]] const ssize_t w =
            send(fd, kTooLarge.data(), kTooLarge.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        dropLocked(fd);
      }
      return;
    }
    const std::size_t body = EagerBody(seen.substr(0, head));
    if (seen.size() < head + body) return;
    const Clock::time_point accepted = it->second.accepted;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(it);
    lock.unlock();
    ready_(fd, accepted);
  }

  void dropLocked(int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    waiting_.erase(fd);
  }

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

int MillisUntil(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// A connection as the HTTP library reads and writes it: reads must be done
// by a deadline, whatever the pace, and end after a number of bytes; a write
// waits for the client at most the write timeout.
class Connection : public httplib::Stream {
 public:
  Connection(int fd, Clock::time_point read_deadline, std::size_t max_read)
      : fd_(fd), deadline_(read_deadline), left_(max_read) {}

  bool is_readable() const override { return pos_ < len_ || waitFor(POLLIN, deadline_); }

  bool is_writable() const override {
    // A log stream's client sends nothing after its request: input, or
    // its end, means it went away.
    pollfd pfd{fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    return waitFor(POLLOUT, Clock::now() + kWriteTimeout);
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ == len_) {
      if (left_ == 0 || !waitFor(POLLIN, deadline_)) return -1;
      const ssize_t n = recv(fd_, buf_, std::min(sizeof buf_, left_), MSG_DONTWAIT);
      if (n <= 0) return n;
      left_ -= static_cast<std::size_t>(n);
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!waitFor(POLLOUT, Clock::now() + kWriteTimeout)) return -1;
    return send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(getsockname, ip, port);
  }
  int socket() const override { return fd_; }

  // A follower prints at its own pace; a stream waits that long for it.
  static constexpr auto kWriteTimeout = 30s;

 private:
  bool waitFor(short events, Clock::time_point until) const {
    for (;;) {
      pollfd pfd{fd_, events, 0};
      const int n = poll(&pfd, 1, MillisUntil(until));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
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

  int fd_;
  Clock::time_point deadline_;
  std::size_t left_;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The body of one request, in pages of its own: what was read goes back to
// the system when the request is done, whatever the allocator would keep.
// Only the pages written are ever resident.
class BodyBuffer {
 public:
  // held counts the bytes of every body being read.
  BodyBuffer(std::size_t max, std::atomic<std::size_t>* held)
      : max_(std::max<std::size_t>(max, 1)), held_(held) {
    void* p = mmap(nullptr, max_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ~BodyBuffer() {
    if (data_ != nullptr) munmap(data_, max_);
    held_->fetch_sub(size_);
  }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  bool Append(const char* data, std::size_t n) {
    if (data_ == nullptr || n > max_ - size_) return false;
    if (held_->fetch_add(n) + n > kMaxBodyBytes) {
      held_->fetch_sub(n);
      busy_ = true;
      return false;
    }
    std::memcpy(data_ + size_, data, n);
    size_ += n;
    return true;
  }
  std::size_t size() const { return size_; }
  // Whether the bodies of other requests took what this one needed.
  bool busy() const { return busy_; }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  std::size_t max_;
  std::atomic<std::size_t>* held_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool busy_ = false;
};

// Set by a handler that answered before reading the whole body.
thread_local bool t_body_left_unread = false;

// The HTTP library's server with connections of its own kind: accepted
// sockets wait in a HeadWaiter, not in a worker, and are read by deadline.
class Gateway : public httplib::Server {
 public:
  explicit Gateway(std::size_t max_body) : max_read_(2 * max_body + kMaxHead) {
    new_task_queue = [this] {
      auto* pool = new GrowingPool();
      pool_.store(pool);
      return pool;
    };
  }
  ~Gateway() override { waiter_.Stop(); }

  // Closes the connections still waiting for their request; afterwards new
  // ones are closed at once.
  void StopWaiting() { waiter_.Stop(); }

 private:
  bool process_and_close_socket(int fd) override {
    waiter_.Add(fd);
    return true;
  }

  void serve(int fd, Clock::time_point accepted) {
    {
      // Bodies are read as far as the limit and no further; chunk framing
      // and the head come on top.
      Connection conn(fd, accepted + kReadTimeout, max_read_);
      bool closed = false;
      t_body_left_unread = false;
      // One request per connection: skiffctl opens a new connection for
      // every call anyway, and a kept-alive connection would hold a worker
      // while it idles.
      process_request(conn, true, closed, nullptr);
    }
    if (t_body_left_unread) Linger(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Lets the answer reach the client before the socket closes: closing with
  // unread input resets the connection, and the client may lose the answer.
  static void Linger(int fd) {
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

  const std::size_t max_read_;
  std::atomic<GrowingPool*> pool_{nullptr};
  HeadWaiter waiter_{[this](int fd, Clock::time_point accepted) {
    GrowingPool* pool = pool_.load();
    if (pool == nullptr) {
      ::close(fd);
      return;
    }
    pool->enqueue([this, fd, accepted] { serve(fd, accepted); });
  }};
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

bool IsIpLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool IsV6(const std::string& host) { return host.find(':') != std::string::npos; }

std::string HostPort(const std::string& host, int port) {
  return (IsV6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsJson(const std::string& content_type) {
  const std::string media = Trim(Lower(content_type.substr(0, content_type.find(';'))));
  return media == "application/json";
}

// Compares a presented secret without an early exit, so the time taken does
// not tell how much of it was right.
bool SameSecret(std::string_view given, std::string_view want) {
  const std::size_t n = std::max(given.size(), want.size());
  unsigned diff = given.size() == want.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

// The log line of a refused request: what was asked, the status (HTTP's, or
// the code of the answer's header) and the first line of the reason.
void LogRefused(const httplib::Request& req, int status, std::string_view reason) {
  LogLine("refused " + req.method + " " + req.path + ": " + std::to_string(status) + " " +
          std::string(reason.substr(0, reason.find('\n'))));
}

// The answer to a request whose cookie is not skiffd's token.
Refusal BadToken() { return {kUnauthenticated, "the cookie does not match the token of skiffd"}; }

template <typename Rsp>
void FillRefusal(Rsp* rsp, const Refusal& refusal) {
  rsp->Clear();
  rsp->mutable_header()->set_code(refusal.code);
  rsp->mutable_header()->set_message(refusal.message);
  // Stop and destroy answers carry their own message, which is what the
  // client shows; log answers carry one that ends the log.
  if constexpr (requires(Rsp r) { r.set_message(std::string()); }) {
    rsp->set_message(refusal.message);
  }
}

std::string Envelope(int code, const std::string& msg, const std::string& data) {
  jsoncodec::Writer w;
  w.BeginObject().Key("code").Int(code).Key("semanticization").String("").Key("msg").String(msg);
  std::string out = w.str();
  out += ",\"data\":";
  out += data;
  out += "}";
  return out;
}

// The body of an answer; log answers, nearly all the bytes sent, have a
// writer of their own.
template <typename Rsp>
result::Result<std::string> EncodeBody(const Rsp& rsp) {
  return jsoncodec::EncodeRequest(rsp);
}
template <>
result::Result<std::string> EncodeBody(const pb::GetPublishLogRsp& rsp) {
  return EncodeLogResponse(rsp);
}

void AppendEvent(std::string* out, const std::string& id, std::string_view name,
                 std::string_view data) {
  out->append("id: ");
  out->append(id);
  out->push_back('\n');
  if (!name.empty()) {
    out->append("event: ");
    out->append(name);
    out->push_back('\n');
  }
  out->append("data: ");
  out->append(data);
  out->append("\n\n");
}

// One open log stream.
struct Stream {
  std::shared_ptr<Pipeline> pipeline;
  StageStarts starts;
  StreamCursor cursor;
  Refusal error;    // a code: answer with this and close
  std::string out;  // kept between writes: large buffers are slow to come by
  std::atomic<int>* open = nullptr;
  ~Stream() {
    if (open != nullptr) --*open;
  }
};

}  // namespace

result::Status ParseListen(const std::string& text, std::string* host, int* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return result::Fail("--listen wants ADDR:PORT, got \"" + text + "\"");
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") h = "127.0.0.1";
  if (!IsIpLiteral(h)) return result::Fail("--listen wants an IP address, got \"" + h + "\"");
  const std::string p = text.substr(colon + 1);
  int value = -1;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value < 0 || value > 65535) {
    return result::Fail("--listen wants a port from 0 to 65535, got \"" + p + "\"");
  }
  *host = h;
  *port = value;
  return {};
}

struct Server::Impl {
  Impl(Service* s, ServerOptions o) : service(s), options(std::move(o)), http(options.max_body) {}

  Service* service;
  ServerOptions options;
  Gateway http;
  int bound_port = 0;
  int listen_fd = -1;
  std::atomic<int> open_streams{0};
  std::atomic<std::size_t> body_bytes{0};
  std::atomic<bool> stopping{false};
  std::set<std::string> post_paths;  // filled before serving

  bool HostAllowed(const std::string& host_header) const {
    const std::string host = Lower(host_header);
    const std::string own = Lower(HostPort(options.host, bound_port));
    const std::string local = "localhost:" + std::to_string(bound_port);
    if (host == own || host == local) return true;
    if (bound_port == 80) {
      const std::string bare = Lower(IsV6(options.host) ? "[" + options.host + "]" : options.host);
      if (host == bare || host == "localhost") return true;
    }
    // Bound to every address: any address literal is fine, only names are
    // what DNS rebinding could forge.
    if (options.host == "0.0.0.0" || options.host == "::") {
      const std::size_t colon = host.rfind(':');
      if (colon == std::string::npos || host.substr(colon + 1) != std::to_string(bound_port)) {
        return false;
      }
      std::string h = host.substr(0, colon);
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      return IsIpLiteral(h);
    }
    return false;
  }

  bool TokenOk(const httplib::Request& req) const {
    return options.token.empty() || SameSecret(req.get_header_value("Cookie"), options.token);
  }

  // Reads the body as far as the limit: a longer one is refused as soon
  // as it passes, whatever its framing, and nothing of it is kept.
  bool ReadBody(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader, BodyBuffer* body) {
    const std::size_t max = options.max_body;
    bool over = req.get_header_value<uint64_t>("Content-Length") > max;
    const bool read = !over && reader([&](const char* data, std::size_t n) {
      over = n > max - body->size();
      return !over && body->Append(data, n);
    });
    if (read) return true;
    if (over) {
      Refuse(res, 413,
             "skiffd accepts request bodies of at most " + std::to_string(max) + " bytes\n");
    } else if (body->busy()) {
      Refuse(res, 503,
             "skiffd is reading too many large request bodies at once; try again later\n");
    } else {
      Refuse(res, 400, "the request body could not be read\n");
    }
    return false;
  }

  // Answers before the body is read, and closes the connection after it.
  static void Refuse(httplib::Response& res, int status, const std::string& text) {
    t_body_left_unread = true;
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(text, "text/plain");
  }

  template <typename Req, typename Rsp>
  void Serve(std::string_view text, const httplib::Request& hreq, httplib::Response& hres,
             bool envelope, Answer<Rsp> (Service::*op)(const Req&)) {
    Answer<Rsp> answer;
    if (!TokenOk(hreq)) {
      answer.refusal = BadToken();
    } else {
      Req req;
      auto decoded = jsoncodec::DecodePlain(text, &req);
      if (!decoded.ok()) {
        answer.refusal = Refusal{kBadRequest, "invalid request body: " + decoded.error()};
      } else {
        answer = (service->*op)(req);
      }
    }
    if (answer.refusal.code != 0) {
      LogRefused(hreq, answer.refusal.code, answer.refusal.message);
      FillRefusal(&answer.response, answer.refusal);
    }
    auto body = EncodeBody(answer.response);
    if (!body.ok()) {
      hres.status = 500;
      hres.set_content(body.error() + "\n", "text/plain");
      return;
    }
    hres.set_content(
        envelope ? Envelope(answer.refusal.code, answer.refusal.message, *body) : std::move(*body),
        "application/json");
  }

  // Writes the events that are ready; waits a little when none is.
  bool Pump(Stream& s, httplib::DataSink& sink) {
    if (s.error.code != 0) {
      pb::GetPublishLogRsp rsp;
      FillRefusal(&rsp, s.error);
      auto data = jsoncodec::EncodeRequest(rsp);
      std::string out;
      AppendEvent(&out, "0", "", data.ok() ? *data : "{}");
      AppendEvent(&out, "0", "close", "{}");
      if (!sink.write(out.data(), out.size())) return false;
      sink.done();
      return true;
    }
    const uint64_t seen = s.pipeline->version();
    std::string& out = s.out;
    out.clear();
    bool last = false;
    while (out.size() < kWriteBatch) {
      std::optional<Pipeline::Piece> piece;
      std::string data;
      for (std::size_t budget = kEventLogBudget;; budget /= 2) {
        piece = s.pipeline->NextPiece(s.cursor, s.starts, budget);
        if (!piece) break;
        auto json = EncodeLogResponse(piece->response);
        if (!json.ok()) return false;
        data = std::move(*json);
        if (data.size() <= kMaxEventData || budget < 64) break;
      }
      if (!piece) break;
      s.cursor = piece->next;
      AppendEvent(&out, s.pipeline->EventId(s.cursor), "", data);
      if (piece->last) {
        AppendEvent(&out, s.pipeline->EventId(s.cursor), "close", "{}");
        last = true;
        break;
      }
    }
    if (!out.empty() && !sink.write(out.data(), out.size())) return false;
    if (last) {
      sink.done();
      return true;
    }
    if (out.empty()) {
      if (stopping.load()) {
        sink.done();
        return true;
      }
      s.pipeline->WaitChange(seen, 1s);
      // A client that went away while the log was quiet.
      if (!sink.is_writable()) return false;
    }
    return true;
  }

  void StreamLog(const httplib::Request& req, httplib::Response& res) {
    if (open_streams.fetch_add(1) >= static_cast<int>(kMaxStreams)) {
      --open_streams;
      res.status = 503;
      res.set_content("skiffd serves at most " + std::to_string(kMaxStreams) +
                          " log streams at once; try again later\n",
                      "text/plain");
      return;
    }
    auto s = std::make_shared<Stream>();
    s->open = &open_streams;
    uint64_t project_id = 0;
    const std::string project = req.get_param_value("projectId");
    const auto [end, ec] =
        std::from_chars(project.data(), project.data() + project.size(), project_id);
    if (!TokenOk(req)) {
      s->error = BadToken();
    } else if (project.empty() || ec != std::errc() || end != project.data() + project.size()) {
      s->error = Refusal{kBadRequest, "invalid projectId \"" + project + "\""};
    }
    const std::size_t n_starts = req.get_param_value_count("stageStarts");
    for (std::size_t i = 0; s->error.code == 0 && i < n_starts; ++i) {
      const std::string text = req.get_param_value("stageStarts", i);
      if (text.empty()) continue;
      auto start = ParseStageStart(text);
      if (!start) {
        s->error = Refusal{kBadRequest, "invalid stageStarts value \"" + text + "\""};
      } else {
        s->starts[start->first] = start->second;
      }
    }
    if (s->error.code == 0) {
      auto pipeline =
          service->FindLog(project_id, req.get_param_value("env"), req.get_param_value("service"));
      if (!pipeline.ok()) {
        s->error = Refusal{kNotFound, pipeline.error()};
      } else {
        s->pipeline = *pipeline;
        s->cursor = s->pipeline->StartCursor(s->starts, req.get_header_value("Last-Event-ID"));
      }
    }
    if (s->error.code != 0) LogRefused(req, s->error.code, s->error.message);
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, s](std::size_t, httplib::DataSink& sink) { return Pump(*s, sink); });
  }

  void Routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!HostAllowed(req.get_header_value("Host"))) {
        Refuse(res, 403,
               "skiffd serves only requests addressed to " + HostPort(options.host, bound_port) +
                   " or localhost:" + std::to_string(bound_port) + "\n");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method == "POST" && !IsJson(req.get_header_value("Content-Type"))) {
        Refuse(res, 415, "skiffd accepts only application/json bodies\n");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Refused before the library reads a body into memory for a request
      // no handler takes.
      if (req.method == "POST" && post_paths.count(req.path) == 0) {
        Refuse(res, 404, "no such path: " + req.path + "\n");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "POST" && req.method != "GET" && req.method != "HEAD") {
        Refuse(res, 405, "skiffd serves GET and POST only\n");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Refusals of the HTTP layer itself (host, media type, size, load).
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      if (res.status >= 400) LogRefused(req, res.status, res.body);
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("internal error\n", "text/plain");
        });

    const auto post = [this](const char* path, bool envelope, auto op) {
      http.Post(path, [this, envelope, op](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
        BodyBuffer body(options.max_body, &body_bytes);
        if (ReadBody(req, res, reader, &body)) Serve(body.view(), req, res, envelope, op);
      });
      post_paths.insert(path);
    };
    post("/api/deployment/publish", false, &Service::Publish);
    post("/api/deployment/pipeline/status", false, &Service::PipelineStatus);
    post("/api/deployment/zorb/status", false, &Service::ZorbStatus);
    post("/api/deployment/quon/status", false, &Service::QuonStatus);
    post("/api/deployment/publish/stop", true, &Service::Stop);
    post("/api/deployment/publish/destroy", true, &Service::Destroy);
    post("/api/deployment/publish/logs", false, &Service::PollLog);
    http.Get("/api/deployment/publish/logs/sse",
             [this](const httplib::Request& req, httplib::Response& res) { StreamLog(req, res); });
  }
};

Server::Server(Service* service, ServerOptions options)
    : impl_(std::make_unique<Impl>(service, std::move(options))) {
  // Read and write deadlines are the connections' own (Connection).
  impl_->http.set_payload_max_length(impl_->options.max_body);
  // Only SO_REUSEADDR: the library's default would add SO_REUSEPORT, which
  // lets a second server share the port instead of failing to start.
  impl_->http.set_socket_options([impl = impl_.get()](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listen_fd = sock;
  });
  impl_->Routes();
}

Server::~Server() = default;

result::Status Server::Bind() {
  Impl& s = *impl_;
  bool ok = false;
  if (s.options.port == 0) {
    const int port = s.http.bind_to_any_port(s.options.host);
    ok = port > 0;
    s.bound_port = port;
  } else {
    ok = s.http.bind_to_port(s.options.host, s.options.port);
    s.bound_port = s.options.port;
  }
  if (!ok) {
    return result::Fail("cannot listen on " + HostPort(s.options.host, s.options.port) +
                        " (in use, or not an address of this machine)");
  }
  // Every connection, waiting or served, is a descriptor: the usual soft
  // limit of 1024 would refuse clients below the stream cap. Step lines
  // inherit the limit, and some programs close every possible descriptor:
  // it is raised only so far.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kMaxFiles) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kMaxFiles);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // The library listens with a tiny backlog; a publish of hundreds of
  // services opens as many streams at the same moment.
  if (s.listen_fd >= 0) ::listen(s.listen_fd, SOMAXCONN);
  return {};
}

std::string Server::address() const { return HostPort(impl_->options.host, impl_->bound_port); }

result::Status Server::Run() {
  if (!impl_->http.listen_after_bind() && !impl_->stopping.load()) {
    return result::Fail("the server stopped unexpectedly");
  }
  return {};
}

void Server::Stop() {
  impl_->stopping.store(true);
  // Streams of ended pipelines deliver their last events and close first.
  for (int i = 0; i < 50 && impl_->open_streams.load() > 0; ++i) std::this_thread::sleep_for(100ms);
  impl_->http.StopWaiting();
  impl_->http.stop();
}

}  // namespace localdeploy
