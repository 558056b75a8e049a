// A test server on 127.0.0.1 with exact control of the bytes it sends, for
// the byte-level cases the scripted service cannot show (streams cut in the
// middle of an event, bodies without an end, heads as sent): each request
// gets a script chosen by a router, which writes the answer piece by piece
// (chunked bodies, so a cut or a reset is visible to the client). One
// request per connection, as every answer says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// The value of a header in a request head, the name matched ignoring case.
std::optional<std::string> HeaderOf(const std::string& head, std::string_view name);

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
    // 200 opens a chunked event stream; any other status has a short body.
    void Status(int code);
    // False once the client has gone.
    bool Chunk(std::string_view bytes);
    void Finish();
    // Bytes as they are: a head of one's own, a body without chunks.
    void Raw(std::string_view bytes);
    // Half a chunk, then a close without the end of the body.
    void CutMidChunk(std::string_view bytes);
    // The connection is reset instead of closed.
    void Reset();
    // Returns when the client has closed its side.
    void WaitGone();
    void Json(int code, std::string_view body);
    // False once the client has gone.
    bool Write(const std::string& bytes);

   private:
    int fd_;
  };
  using Script = std::function<void(Conn&)>;
  // Picks the script of a request; called under the server's lock, in the
  // order the requests arrive. An empty script answers 500.
  using Router = std::function<Script(const Request&)>;

  explicit RawServer(Router router);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }

  std::vector<Request> Requests();

  // Waits until n connections have been served and closed by both sides.
  void WaitServed(std::size_t n);

 private:
  void Accept();
  void Serve(int fd);
  void Served();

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
RawServer::Router InTurn(std::vector<RawServer::Script> scripts);

}  // namespace testsupport
