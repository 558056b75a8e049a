// The HTTP gateway of the local Deploy service: the seven POST paths with
// JSON bodies, the stop and destroy answers wrapped in the result envelope,
// and the log event stream. It guards the workstation it runs on: requests
// must name the served address in their Host header (a web page cannot
// reach it through DNS rebinding), POSTs must be JSON, bodies are bounded,
// and an optional token must match the Cookie header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/localdeploy/service.h"
#include "internal/result/result.h"

namespace httplib {
class Server;
}

namespace localdeploy {

struct ServerOptions {
  std::string host = "127.0.0.1";  // an IP address
  int port = 25012;                // 0: any free port
  std::string token;               // empty: no token required
  std::size_t max_body = 16u << 20;
  // Log streams served at once; 0: kDefaultMaxStreams. Lowered to what the
  // descriptor limit allows.
  std::size_t max_streams = 0;
};

inline constexpr std::size_t kDefaultMaxStreams = 1024;
// The most --max-streams may ask for: each stream holds a thread.
inline constexpr std::size_t kMostStreams = 8192;

// Splits "ADDR:PORT" or "[V6]:PORT" into an IP address and a port.
result::Status ParseListen(const std::string& text, std::string* host, int* port);

class Server {
 public:
  Server(Service* service, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; afterwards address() is known and clients
  // can connect (they wait until Run).
  result::Status Bind();
  // "ADDR:PORT" as clients write it in the Host header.
  std::string address() const;
  // Serves until Shutdown; returns at once after it.
  result::Status Run();
  // Ends the service and the serving, in this order: the service's
  // pipelines end (publishes are refused from here on); the log streams
  // deliver their last events and close, given up to 5 s; connections still
  // waiting for their request are closed; the listening socket closes and
  // Run returns; the requests and streams still being served are waited
  // for. Called once, from any thread, when skiffd is told to stop or Run
  // has ended by itself; a later or concurrent call returns once the first
  // is done.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace localdeploy
