#include "internal/localdeploy/http_adapter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "internal/localdeploy/deadline_stream.h"

namespace localdeploy {
namespace {

using namespace std::chrono_literals;

// A worker with nothing to do for this long ends.
constexpr auto kWorkerIdleExit = 5s;

// The library's stream over a DeadlineStream.
class Connection : public httplib::Stream {
 public:
  explicit Connection(DeadlineStream* s) : s_(s) {}
  bool is_readable() const override { return s_->readable(); }
  bool is_writable() const override { return s_->writable(); }
  ssize_t read(char* ptr, std::size_t size) override { return s_->Read(ptr, size); }
  ssize_t write(const char* ptr, std::size_t size) override { return s_->Write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    s_->Address(true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    s_->Address(false, ip, port);
  }
  int socket() const override { return s_->fd(); }

 private:
  DeadlineStream* s_;
};

// The accept loop's queue: it only moves the socket to the HeadWaiter, which
// is quick, so it runs at once on the loop's thread and the pool serves
// nothing but requests.
class AtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

Gateway::Gateway(std::size_t max_body, std::size_t max_workers, std::size_t reserve)
    // Bodies are read as far as the limit and no further; chunk framing and
    // the head come on top.
    : max_read_(2 * max_body + kMaxHead),
      pool_(max_workers, reserve, kWorkerIdleExit),
      waiter_([this](int fd, Clock::time_point accepted, bool quick) {
        if (!pool_.Enqueue([this, fd, accepted] { serve(fd, accepted); }, quick)) ::close(fd);
      }) {
  new_task_queue = [] { return new AtOnce(); };
}

Gateway::~Gateway() {
  StopWaiting();
  StopListening();
  StopServing();
}

void Gateway::AnswerBeforeBody(const httplib::Request& req) {
  std::lock_guard<std::mutex> lock(early_mu_);
  if (auto it = early_.find(&req); it != early_.end()) *it->second = true;
}

void Gateway::StopListening() {
  const int sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

bool Gateway::process_and_close_socket(int fd) {
  waiter_.Add(fd);
  return true;
}

void Gateway::serve(int fd, Clock::time_point accepted) {
  bool early = false;
  const httplib::Request* request = nullptr;
  {
    DeadlineStream stream(fd, accepted + kReadTimeout, max_read_);
    Connection conn(&stream);
    bool closed = false;
    // One request per connection: skiffctl opens a new connection for every
    // call anyway, and a kept-alive connection would hold a worker while it
    // idles.
    process_request(conn, true, closed, [&](httplib::Request& req) {
      std::lock_guard<std::mutex> lock(early_mu_);
      request = &req;
      early_[request] = &early;
    });
  }
  if (request != nullptr) {
    std::lock_guard<std::mutex> lock(early_mu_);
    early_.erase(request);
  }
  CloseConnection(fd, early);
}

}  // namespace localdeploy
