#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <chrono>

namespace testsupport {

FakeService::FakeService(std::unique_ptr<httplib::Server> server)
    : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {
  // The library's own routing is fixed once it serves; this table is not,
  // so every request goes through it.
  const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    this->serve(req, res);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  // Stopping waits for every connection a client keeps open to go idle for
  // this long; the library's 5 s would be most of each test's time.
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the loop runs, so the destructor could not end
  // a loop that had not started yet.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakeService::Route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void FakeService::Answer(const std::string& method, const std::string& path, Reply reply) {
  Route(method, path, [reply = std::move(reply)](const httplib::Request&, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.type);
  });
}

std::string FakeService::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::map<std::string, std::string> FakeService::Env() const {
  return {{"SERVER_HOST", "127.0.0.1"},
          {"SERVER_PORT", std::to_string(port_)},
          {"SERVER_USE_SSL", "false"}};
}

std::vector<Received> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeService::serve(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({req.method, req.target, req.path, req.headers, req.body});
    auto it = routes_.find({req.method, req.path});
    if (it == routes_.end()) it = routes_.find({req.method, kAnyPath});
    if (it != routes_.end()) handler = it->second;
  }
  // Outside the lock: a handler may hold its answer open while the test
  // sets routes or reads the log.
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
  }
}

}  // namespace testsupport
