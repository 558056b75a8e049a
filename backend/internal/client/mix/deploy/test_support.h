// Test support: a recording cpp-httplib server on an ephemeral port of
// 127.0.0.1, and a guard for the environment variables the transport reads.
#pragma once

#include <httplib.h>

#include "internal/client/mix/deploy/publish_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace deploy::testing {

// Clears every variable the endpoint and the HTTP client read, and puts the
// previous values back at the end of the test.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  void Unset(const char* name) { unsetenv(name); }

 private:
  static constexpr const char* kNames[] = {"USE_LOCAL_SERVER", "SERVER_HOST",   "SERVER_PORT",
                                           "SERVER_USE_SSL",   "DEBUG",         "PROXY",
                                           "http_proxy",       "HTTP_PROXY",    "https_proxy",
                                           "HTTPS_PROXY",      "no_proxy",      "NO_PROXY",
                                           "all_proxy",        "ALL_PROXY",     "SSL_CERT_FILE",
                                           "SSL_CERT_DIR",     "CURL_CA_BUNDLE"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct Recorded {
  std::string method;
  std::string target;  // as sent: absolute form when the server acts as a proxy
  httplib::Headers headers;
  std::string body;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {}

  ~LoopbackServer() { Stop(); }

  httplib::Server& server() { return *server_; }

  // Binds and serves; handlers must be registered before.
  bool Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the loop runs, so wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({req.method, req.target, req.headers, req.body});
  }

  std::vector<Recorded> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

// Redirects file descriptor 1 to a temporary file until Finish, so a test
// sees exactly the lines a pipeline printed.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    std::FILE* f = std::tmpfile();
    fd_ = dup(fileno(f));
    std::fclose(f);
    dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() { Finish(); }
  std::string Finish() {
    if (saved_ < 0) return {};
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    std::string out;
    lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fd_);
    return out;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
};

// A log sink that keeps what it is handed: the responses in their short
// debug form, and whether (and how often) the end came.
class RecordingSink : public LogSink {
 public:
  struct Seen {
    std::vector<std::string> responses;
    int ends = 0;
    std::string endError;               // what the end said
    std::vector<std::string> troubles;  // what the loop said of its trouble
  };
  explicit RecordingSink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  bool OnResponse(pb::GetPublishLogRsp& rsp) override {
    seen_->responses.push_back(rsp.ShortDebugString());
    return true;
  }
  void OnEnd(const std::string& error) override {
    ++seen_->ends;
    seen_->endError = error;
  }
  void OnTrouble(const LogTrouble& trouble) override {
    seen_->troubles.push_back(trouble.what + (trouble.hint.empty() ? "" : " | " + trouble.hint));
  }

 private:
  std::shared_ptr<Seen> seen_;
};

}  // namespace deploy::testing
