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
};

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
  // Serves until Stop.
  result::Status Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace localdeploy
