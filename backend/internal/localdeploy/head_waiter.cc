#include "internal/localdeploy/head_waiter.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace localdeploy {
namespace {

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

// The body a head announces: its Content-Length, or nullopt when its size
// is not known up front (chunked, or a length that does not parse).
std::optional<std::size_t> BodyLength(std::string_view head) {
  if (!FieldValue(head, "transfer-encoding").empty()) return std::nullopt;
  const std::string_view length = FieldValue(head, "content-length");
  std::size_t value = 0;
  if (length.empty()) return 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
  if (ec != std::errc() || end != length.data() + length.size()) return std::nullopt;
  return value;
}

// How much of the body to wait for with the head: none when the client
// waits for a 100 Continue before sending it.
std::size_t EagerBody(std::string_view head) {
  if (!FieldValue(head, "expect").empty()) return 0;
  return std::min(BodyLength(head).value_or(0), kEagerBody);
}

constexpr int64_t kReadTimeoutMs = std::chrono::milliseconds(kReadTimeout).count();

}  // namespace

HeadWaiter::HeadWaiter(Ready ready) : ready_(std::move(ready)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { loop(); });
}

HeadWaiter::~HeadWaiter() {
  Stop();
  close(epoll_);
  close(wake_);
}

void HeadWaiter::Add(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) {
    close(fd);
    return;
  }
  const Clock::time_point now = Clock::now();
  const uint64_t seq = next_seq_++;
  waiting_[fd] = Waiting{seq, now};
  // The loop waits without a limit while no deadline is due; a first one
  // gives it one.
  if (deadlines_.empty()) wake();
  deadlines_.push_back({now + kReadTimeout, fd, seq});
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  // Data that is already there is reported at once.
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) dropLocked(fd);
}

void HeadWaiter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  wake();
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [fd, w] : waiting_) close(fd);
  waiting_.clear();
  deadlines_.clear();
}

void HeadWaiter::loop() {
  std::vector<epoll_event> events(256);
  std::string peek(kMaxHead + kEagerBody, '\0');
  for (;;) {
    int wait_ms = -1;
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
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().at - now);
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kReadTimeoutMs));
      }
    }
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = read(wake_, &count, sizeof count);
        continue;
      }
      check(fd, &peek);
    }
  }
}

// Looks at what the client has sent so far, leaving it to be read.
void HeadWaiter::check(int fd, std::string* buf) {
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
  const std::optional<std::size_t> length = BodyLength(seen.substr(0, head));
  const bool quick = seen.starts_with("POST ") && length && seen.size() >= head + *length;
  const Clock::time_point accepted = it->second.accepted;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  waiting_.erase(it);
  lock.unlock();
  ready_(fd, accepted, quick);
}

void HeadWaiter::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

void HeadWaiter::dropLocked(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  waiting_.erase(fd);
}

}  // namespace localdeploy
