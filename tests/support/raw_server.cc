/*
 * Answers HTTP requests on a loopback socket with hand-built bytes, using one accepting thread and
 * one thread per connection. Serve reads a request, records it and asks the router for a script
 * under mu_, then runs that script with the lock released. Destruction joins the acceptor before
 * the connection threads, so it waits for every running script to return.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace testsupport {

// The search starts at the first line end, which skips the request line, and stops at the CRLF
// that ends head. The first matching header wins.
std::optional<std::string> HeaderOf(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const auto colon = line.find(':');
    // Equal lengths rule out a line without a colon and keep std::equal inside the line.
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

void RawServer::Conn::Status(int code) {
  if (code == 200) {
    Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  } else {
    Write("HTTP/1.1 " + std::to_string(code) +
          " Nope\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
  }
}

// The size goes out in hex, so 26 bytes are announced as "1a". Empty bytes produce the same "0"
// chunk as Finish and end the body.
bool RawServer::Conn::Chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return Write(std::string(size) + std::string(bytes) + "\r\n");
}

void RawServer::Conn::Finish() { Write("0\r\n\r\n"); }

void RawServer::Conn::Raw(std::string_view bytes) { Write(std::string(bytes)); }

// Announces twice the bytes it sends: five bytes go out under size "a" (10), leaving the client
// waiting for five more.
void RawServer::Conn::CutMidChunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size() * 2);
  Write(std::string(size) + std::string(bytes));
}

void RawServer::Conn::Reset() {
  // A zero linger time makes close send a reset, so this takes effect only when Serve closes the
  // descriptor after the script.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void RawServer::Conn::WaitGone() {
  char buf[256];
  while (recv(fd_, buf, sizeof buf, 0) > 0) {
  }
}

void RawServer::Conn::Json(int code, std::string_view body) {
  Write("HTTP/1.1 " + std::to_string(code) +
        " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

bool RawServer::Conn::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a vanished client
    // into an error instead of a SIGPIPE.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

RawServer::RawServer(Router router) : router_(std::move(router)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 256) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

RawServer::~RawServer() {
  // Wakes the blocked accept. The descriptor is closed only after the join, so its number cannot
  // be reused while accept still holds it.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  for (auto& t : conns_) t.join();
}

std::vector<Request> RawServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// n counts from the server's start and includes connections that ended before a full head arrived.
void RawServer::WaitServed(std::size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return served_ >= n; });
}

void RawServer::Accept() {
  for (;;) {
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RawServer::Serve(int fd) {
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
  // Keeps the last header's CRLF, which HeaderOf needs to find its end.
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
    // One lock over both steps keeps requests_ in the order of the router calls.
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
  // Closing before counting means WaitServed returns only once the descriptor is closed.
  close(fd);
  Served();
}

void RawServer::Served() {
  std::lock_guard<std::mutex> lock(mu_);
  ++served_;
  cv_.notify_all();
}

// The counter needs no lock of its own because Serve calls the router under mu_. With two scripts,
// requests 0, 1 and 2 get scripts 0, 1 and 1; an empty list yields an empty script.
RawServer::Router InTurn(std::vector<RawServer::Script> scripts) {
  return [scripts = std::move(scripts), n = std::size_t{0}](const Request&) mutable {
    return scripts.empty() ? RawServer::Script() : scripts[std::min(n++, scripts.size() - 1)];
  };
}

}  // namespace testsupport
