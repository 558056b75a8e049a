// Test support of the transport and the log loop: a guard for the
// environment variables the transport reads, a capture of standard output
// and a sink that records what a log hands on. The fake Deploy services
// are in tests/support.
#pragma once

#include "internal/client/mix/deploy/publish_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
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
  bool OnResponse(pb::GetPublishLogRsp& rsp, LogTexts texts) override {
    FillTexts(rsp, texts);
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
