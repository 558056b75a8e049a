// Deploys through haproxy and a buffering nginx in front of skiffd. Both end
// a log's response right after its "close" event, often in the same packet,
// which is the order in which a log loop that raced the end of the response
// against the judging of the last event used to hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sample_config.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Deploys the same two services once straight to skiffd and then 25 times through a proxy, and
// expects each proxied run to print as many log lines per service as the direct one. Front holds
// what differs between the proxies, and the test body runs once for each. The order matters:
// skiffd starts first because its port goes into the proxy's configuration, the proxy must accept
// connections before a deploy uses it, and the direct deploy supplies the counts for the others.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Resuming one character past each hit counts overlapping matches too: "aa" in "aaa" gives 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A port of 127.0.0.1 that was free a moment ago.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still zero, so the kernel picks an unused port, which getsockname then writes back
  // into addr.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A completed TCP handshake is enough: nothing is sent, so this shows that the front listens, not
// that it reaches skiffd.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

struct Front {
  const char* name;
  const char* program;
  // The configuration text for a front on port in front of skiffd's port,
  // with dir for its files; and the arguments that run it in the foreground.
  std::string (*config)(int port, int skiffd, const std::filesystem::path& dir);
  Args (*args)(const std::filesystem::path& config, const std::filesystem::path& dir);
};

// The 60s idle timeouts are longer than the 30s a deploy may run, so haproxy does not cut a quiet
// log first.
std::string HaproxyConfig(int port, int skiffd, const std::filesystem::path&) {
  const std::string upstream = "127.0.0.1:" + std::to_string(skiffd);
  return "global\n  maxconn 256\n"
         "defaults\n  mode http\n  timeout connect 5s\n  timeout client 60s\n"
         "  timeout server 60s\n"
         "frontend f\n  bind 127.0.0.1:" +
         std::to_string(port) +
         "\n  default_backend b\n"
         "backend b\n"
         // skiffd answers only requests addressed to itself.
         "  http-request set-header Host " +
         upstream + "\n  server s " + upstream + "\n";
}

Args HaproxyArgs(const std::filesystem::path& config, const std::filesystem::path&) {
  return {"-db", "-f", config.string()};
}

std::string NginxConfig(int port, int skiffd, const std::filesystem::path& dir) {
  const std::string d = dir.string();
  // With no daemon and no separate master, the process started here both serves and receives the
  // SIGTERM. The pid file and temporary paths go under dir, so nginx needs no write access to
  // system folders for them.
  return "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log stderr;\n"
         "pid " +
         d + "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n" +
         "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n" +
         "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" +
         "  scgi_temp_path " + d + "/scgi;\n" +
         "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
         ";\n    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(skiffd) +
         ";\n      proxy_http_version 1.1;\n      proxy_buffering on;\n    }\n  }\n}\n";
}

// -e covers the time before the configuration is read, when nginx would otherwise open its
// built-in log path.
Args NginxArgs(const std::filesystem::path& config, const std::filesystem::path& dir) {
  return {"-e", "stderr", "-p", dir.string(), "-c", config.string()};
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Front& f, std::ostream* os) { *os << f.name; }

class FrontsTest : public ::testing::TestWithParam<Front> {};

const testsupport::SampleConfig kConfig{{"echo one", "echo two"}, {"echo three"}};

// Starts the front's program with its configuration for port in front of
// skiffd's port, and waits until it accepts.
result::Result<std::unique_ptr<testsupport::Process>> StartFront(
    const std::string& program, const std::string& config, const testsupport::TempDir& dir,
    Args (*args)(const std::filesystem::path&, const std::filesystem::path&), int port) {
  const auto file = dir.path() / "front.conf";
  std::ofstream(file) << config;
  testsupport::Spawn spawn;
  spawn.program = program;
  spawn.args = args(file, dir.path());
  spawn.env = testsupport::CleanEnv();
  spawn.limit = 10min;
  auto proxy = testsupport::Process::Start(spawn);
  if (!proxy) return proxy.take_error();
  for (int i = 0; i < 200 && !Accepts(port); ++i) std::this_thread::sleep_for(10ms);
  if (!Accepts(port)) return result::Fail(program + " does not accept: " + (*proxy)->Err());
  return proxy;
}

// skiffctl deploy of services of the project in dir, to a server on port.
testsupport::Outcome Deploy(const testsupport::TempDir& project, const std::string& services,
                            int port, std::chrono::seconds limit) {
  testsupport::Spawn run;
  run.program = testsupport::SkiffctlPath();
  run.args = {"deploy", "-e", "dev", "-s", services, "-u", "7", "-w", "ws"};
  run.env = testsupport::CleanEnv({{"SERVER_HOST", "127.0.0.1"},
                                   {"SERVER_PORT", std::to_string(port)},
                                   {"SERVER_USE_SSL", "0"}});
  run.dir = project.path();
  run.limit = limit;
  auto got = testsupport::Run(run);
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : testsupport::Outcome{};
}

TEST_P(FrontsTest, EveryDeployEndsWithEveryLogWhole) {
  const Front& front = GetParam();
  const std::string program = std::string("/usr/sbin/") + front.program;
  ASSERT_TRUE(std::filesystem::exists(program))
      << program << " is missing: scripts/install-deps installs it";
  testsupport::TempDir project;
  testsupport::WriteConfig(project.path(), kConfig.Text());
  auto skiffd = testsupport::StartSkiffd(project.path(), {});
  ASSERT_TRUE(skiffd.ok()) << skiffd.error();

  testsupport::TempDir dir;
  const int port = FreePort();
  auto proxy =
      StartFront(program, front.config(port, skiffd->port, dir.path()), dir, front.args, port);
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  // Against skiffd itself first: what a whole log of each service holds.
  auto deploy = [&](int to) { return Deploy(project, "api,site", to, 30s); };
  const auto direct = deploy(skiffd->port);
  ASSERT_EQ(direct.exit_code, 0) << direct.out;
  const std::size_t apiLines = Count(direct.out, "[ api ] ");
  const std::size_t siteLines = Count(direct.out, "[ site ] ");
  ASSERT_GT(apiLines, 2u);

  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE(run);
    const auto got = deploy(port);
    ASSERT_FALSE(got.timed_out) << "the deploy hung:\n" << got.out;
    ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
    EXPECT_EQ(Count(got.out, "[ api ] "), apiLines) << got.out;
    EXPECT_EQ(Count(got.out, "[ site ] "), siteLines) << got.out;
    EXPECT_EQ(Count(got.out, "[ api ] end.\n"), 1u);
    EXPECT_EQ(Count(got.out, "[ site ] end.\n"), 1u);
    EXPECT_EQ(Count(got.out, "connection disconnect"), 0u) << got.out;
    EXPECT_TRUE(got.out.ends_with(" end.\n服务部署运行完毕\n")) << got.out;
    if (::testing::Test::HasFailure()) break;
  }
  (*proxy)->Stop(SIGTERM, 10s);
  skiffd->process->Stop(SIGTERM, 10s);
}

// A step quiet for longer than the front's idle time limit, three times
// over, as image builds are: the front cuts the stream each time, and the
// log resumes on the stream at the cursor, never falling back to polling.
// The time limit is the shortest that still counts as a quiet step, so the
// test takes about a minute.
TEST(FrontsIdleTest, QuietStepBehindAFrontsIdleLimitStaysOnTheStream) {
  const std::string program = "/usr/sbin/nginx";
  ASSERT_TRUE(std::filesystem::exists(program)) << "scripts/install-deps installs nginx";
  testsupport::TempDir project;
  testsupport::WriteConfig(
      project.path(),
      testsupport::SampleConfig{{"echo before the quiet", "sleep 70", "echo after the quiet"}}
          .Text());
  std::filesystem::create_directories(project.path() / "api");
  auto skiffd = testsupport::StartSkiffd(project.path(), {"--exec"});
  ASSERT_TRUE(skiffd.ok()) << skiffd.error();
  testsupport::TempDir dir;
  const int port = FreePort();
  std::string config = NginxConfig(port, skiffd->port, dir.path());
  const std::string buffering = "proxy_buffering on;";
  config.replace(config.find(buffering), buffering.size(),
                 "proxy_buffering off;\n      proxy_read_timeout 22s;");
  auto proxy = StartFront(program, config, dir, NginxArgs, port);
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  const auto got = Deploy(project, "api", port, 3min);
  ASSERT_FALSE(got.timed_out) << got.out;
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
  EXPECT_EQ(Count(got.out, "[ api ] before the quiet\n"), 1u) << got.out;
  EXPECT_EQ(Count(got.out, "[ api ] after the quiet\n"), 1u) << got.out;
  EXPECT_GE(Count(got.out, "connection disconnect. retry...\n"), 3u) << got.out;
  EXPECT_EQ(Count(got.out, "use fallback"), 0u) << got.out;
  EXPECT_TRUE(got.err.starts_with("skiffctl: 1 of 1 services finished in ")) << got.err;
  (*proxy)->Stop(SIGTERM, 10s);
  skiffd->process->Stop(SIGTERM, 10s);
}

INSTANTIATE_TEST_SUITE_P(Fronts, FrontsTest,
                         ::testing::Values(Front{"haproxy", "haproxy", HaproxyConfig, HaproxyArgs},
                                           Front{"nginx", "nginx", NginxConfig, NginxArgs}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
