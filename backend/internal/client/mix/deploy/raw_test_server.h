// A test server on 127.0.0.1 with exact control of the bytes it sends, for
// the event-stream and log-loop tests: each request gets a script chosen by
// a router, which writes the answer piece by piece (chunked bodies, so a cut
// or a reset is visible to the client). One request per connection, as every
// answer says.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace deploy::testserver {

// The value of a header in a request head, the name matched ignoring case.
inline std::optional<std::string> HeaderOf(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

struct Request {
  std::string method;
  std::string target;
  std::string head;  // request line and headers, up to the last header's line end
  std::string body;
  std::chrono::steady_clock::time_point at;  // when its head was complete
};

class RawServer {
 public:
  // One accepted connection, answered by a script.
  class Conn {
   public:
    explicit Conn(int fd) : fd_(fd) {}
    void Status(int code) {
      if (code == 200) {
        Write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      } else {
        Write("HTTP/1.1 " + std::to_string(code) +
              " Nope\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
      }
    }
    // False once the client has gone.
    bool Chunk(std::string_view bytes) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      return Write(std::string(size) + std::string(bytes) + "\r\n");
    }
    void Finish() { Write("0\r\n\r\n"); }
    // Bytes as they are: a head of one's own, a body without chunks.
    void Raw(std::string_view bytes) { Write(std::string(bytes)); }
    // Half a chunk, then a close without the end of the body.
    void CutMidChunk(std::string_view bytes) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size() * 2);
      Write(std::string(size) + std::string(bytes));
    }
    // The connection is reset instead of closed.
    void Reset() {
      linger l{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Returns when the client has closed its side.
    void WaitGone() {
      char buf[256];
      while (recv(fd_, buf, sizeof buf, 0) > 0) {
      }
    }
    void Json(int code, std::string_view body) {
      Write("HTTP/1.1 " + std::to_string(code) +
            " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
    }

    // False once the client has gone.
    bool Write(const std::string& bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }

   private:
    int fd_;
  };
  using Script = std::function<void(Conn&)>;
  // Picks the script of a request; called under the server's lock, in the
  // order the requests arrive. An empty script answers 500.
  using Router = std::function<Script(const Request&)>;

  explicit RawServer(Router router) : router_(std::move(router)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 256) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~RawServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    close(listen_fd_);
    for (auto& t : conns_) t.join();
  }

  int port() const { return port_; }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Waits until n connections have been served and closed by both sides.
  void WaitServed(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return served_ >= n; });
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        close(fd);
        Served();
        return;
      }
      data.append(buf, static_cast<std::size_t>(got));
    }
    Request req;
    req.at = std::chrono::steady_clock::now();
    req.head = data.substr(0, head_end + 2);
    const std::string line = req.head.substr(0, req.head.find("\r\n"));
    req.method = line.substr(0, line.find(' '));
    req.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    const std::size_t length = std::stoul(HeaderOf(req.head, "Content-Length").value_or("0"));
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(got));
    }
    Script script;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      script = router_(req);
    }
    Conn conn(fd);
    if (script) {
      script(conn);
    } else {
      conn.Json(500, "{}");
    }
    close(fd);
    Served();
  }

  void Served() {
    std::lock_guard<std::mutex> lock(mu_);
    ++served_;
    cv_.notify_all();
  }

  const Router router_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // only the acceptor touches it until it is joined
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::size_t served_ = 0;
};

// A router that gives the n-th request the n-th script; the last script
// serves every later request.
inline RawServer::Router InTurn(std::vector<RawServer::Script> scripts) {
  return [scripts = std::move(scripts), n = std::size_t{0}](const Request&) mutable {
    return scripts.empty() ? RawServer::Script() : scripts[std::min(n++, scripts.size() - 1)];
  };
}

}  // namespace deploy::testserver
