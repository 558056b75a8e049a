// The log loop by a host name: many streams started at once must not start a
// resolver thread each. A test binary of its own, so that the only threads
// in the process are the test's and libcurl's; the server runs in a child
// process, whose threads are not counted (and whose library, built without
// ThreadSanitizer, is not watched by it).
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/publish_log.h"
#include "internal/client/mix/deploy/test_support.h"
#include "support/fake_service.h"

namespace deploy {
namespace {

int Threads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// A name that goes through the system's resolver and gives 127.0.0.1 only
// (libcurl answers "localhost" itself): the machine's own name where its
// hosts file says so. Empty when there is none.
std::string LoopbackName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  bool loopback = true;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    loopback =
        loopback && a->ai_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  freeaddrinfo(found);
  return loopback ? name : "";
}

// A server of one event per stream in a child process, until it is killed.
class ChildServer {
 public:
  ChildServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // What ThreadSanitizer says of the server library's own threads is
      // not this test's finding: the library is built without it.
      if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
      testsupport::FakeService server;
      server.Route("GET", testsupport::FakeService::kAnyPath,
                   [](const httplib::Request&, httplib::Response& res) {
                     // The pool's workers are not held by kept-alive connections.
                     res.set_header("Connection", "close");
                     res.set_content(
                         "id: 1\ndata: "
                         R"({"publish_logs":[{"stage_id":1,"total_size":3,"item":{"log":"one"}}]})"
                         "\n\nevent: close\n\n",
                         "text/event-stream");
                   });
      const int port = server.port();
      (void)!write(fds[1], &port, sizeof port);
      for (;;) pause();
    }
    close(fds[1]);
    if (pid_ > 0 && read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(fds[0]);
  }
  ~ChildServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(PublishLogResolve, ManyStreamsByNameStartNoResolverThreads) {
  const std::string host = LoopbackName();
  if (host.empty()) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1 only";
  ChildServer server;
  ASSERT_NE(server.port(), 0) << "the server did not start";
  testing::ScopedEnv env;
  env.Set("SERVER_HOST", host);
  env.Set("SERVER_PORT", std::to_string(server.port()));
  env.Set("SERVER_USE_SSL", "0");
  InitEndpoint();

  constexpr int kServices = 50;
  LogLoop loop;
  std::vector<std::shared_ptr<testing::RecordingSink::Seen>> seen;
  for (int s = 0; s < kServices; ++s) {
    pb::GetPublishLogReq request;
    request.set_service("s" + std::to_string(s));
    seen.push_back(std::make_shared<testing::RecordingSink::Seen>());
    ASSERT_TRUE(loop.GetPublishLog(Context::Background(), request, std::chrono::seconds(5),
                                   std::make_unique<testing::RecordingSink>(seen.back())));
  }
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!done.load()) most.store(std::max(most.load(), Threads()));
  });
  auto ending = loop.Run();
  // Nothing of libcurl's is left by now.
  const int after = Threads();
  done.store(true);
  sampler.join();
  InitEndpoint();

  ASSERT_TRUE(ending.ok()) << ending.error();
  EXPECT_TRUE(ending->allEnded());
  for (const auto& s : seen) EXPECT_EQ(s->responses.size(), 1u);
  EXPECT_LE(most.load(), after) << "threads came and went while " << kServices
                                << " streams were opened by the name " << host;
}

}  // namespace
}  // namespace deploy
