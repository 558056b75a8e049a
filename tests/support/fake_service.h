// A Deploy service on an ephemeral port of 127.0.0.1 whose answers the test
// scripts: a table from method and path to a handler, which a test may fill
// or change at any time (also while requests arrive), and the log of every
// request it received. It serves from construction to destruction.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A fixed answer.
struct Reply {
  Reply(int status = 200, std::string body = "", httplib::Headers headers = {},
        std::string type = "application/json")
      : status(status), body(std::move(body)), headers(std::move(headers)), type(std::move(type)) {}
  int status;
  std::string body;
  httplib::Headers headers;
  std::string type;
};

// One request as the service received it.
struct Received {
  std::string method;
  std::string target;  // as sent: the absolute form when the service acts as a proxy
  std::string path;    // without the query
  httplib::Headers headers;
  std::string body;
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Any path of a method that has no route of its own.
  static constexpr const char* kAnyPath = "*";

  // server: one of the library's servers set up beforehand (TLS, for one);
  // none: plain HTTP.
  explicit FakeService(std::unique_ptr<httplib::Server> server = nullptr);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Sets or replaces the route of method and path (or kAnyPath). A request
  // without a route is answered 404, as the library would.
  void Route(const std::string& method, const std::string& path, Handler handler);
  void Answer(const std::string& method, const std::string& path, Reply reply);

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // The variables that point skiffctl at this service over plain HTTP.
  std::map<std::string, std::string> Env() const;

  // Every request so far, in the order they arrived; a request is logged
  // before its handler runs.
  std::vector<Received> Requests() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<Received> requests_;
};

}  // namespace testsupport
