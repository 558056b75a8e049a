// A user's session: skiffd started on this machine, then skiffctl deploying,
// listing, stopping and destroying through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void StartSkiffd(const Args& args) {
    auto started = testsupport::StartSkiffd(project_.path(), args);
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(started->process);
    port_ = started->port;
  }

  void TearDown() override {
    if (skiffd_) {
      EXPECT_EQ(skiffd_->Stop(SIGTERM, 20s).exit_code, 0);
    }
  }

  void WriteConfig(const std::string& text) {
    std::ofstream(project_.path() / "deploy.yml") << text;
  }

  testsupport::Outcome Skiffctl(Args args, const std::string& cookie = "") {
    const Args id = {"-u", "7", "-w", "ws"};
    args.insert(args.end(), id.begin(), id.end());
    if (!cookie.empty()) args.insert(args.end(), {"-c", cookie});
    testsupport::Spawn spawn;
    spawn.program = testsupport::SkiffctlPath();
    spawn.args = std::move(args);
    spawn.env = testsupport::CleanEnv({{"SERVER_HOST", "127.0.0.1"},
                                       {"SERVER_PORT", std::to_string(port_)},
                                       {"SERVER_USE_SSL", "0"}});
    spawn.dir = project_.path();
    spawn.limit = 120s;
    auto got = testsupport::Run(spawn);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : testsupport::Outcome{};
  }

  testsupport::TempDir project_;
  std::unique_ptr<testsupport::Process> skiffd_;
  int port_ = 0;
};

constexpr const char* kConfig = R"(project: shop
variables:
  greeting: hello
environments:
  dev:
    services:
      api:
        runtime: ombra-quon
        version: 1.0.0
        workdir: api
        jobs:
          deploy:
            steps:
              - run: echo "$GREETING from api" && echo second line
      site:
        runtime: ombra-zorb
        version: 2.0.0
        workdir: site
        jobs:
          deploy:
            steps:
              - run: echo building the site
              - run: echo broken >&2 && false
              - run: echo never runs
)";

TEST_F(EndToEndTest, PreviewDeployThenListStopAndDestroy) {
  WriteConfig(kConfig);
  StartSkiffd({});
  auto deploy = Skiffctl({"deploy", "-e", "dev", "-s", "api,site"});
  EXPECT_EQ(deploy.exit_code, 0) << deploy.out << deploy.err;
  EXPECT_TRUE(deploy.out.starts_with("开始进行服务部署，部署工程ID：")) << deploy.out;
  EXPECT_TRUE(deploy.out.ends_with("[ api ] end.\n服务部署运行完毕\n") ||
              deploy.out.ends_with("[ site ] end.\n服务部署运行完毕\n"))
      << deploy.out;
  EXPECT_EQ(Count(deploy.out, "[ api ] end.\n"), 1u);
  EXPECT_EQ(Count(deploy.out, "[ site ] end.\n"), 1u);
  // Preview shows each line as sent, variables in front of run steps.
  EXPECT_NE(deploy.out.find("GREETING=hello;echo \"$GREETING from api\""), std::string::npos)
      << deploy.out;

  auto list = Skiffctl({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.out;
  EXPECT_EQ(Count(list.out, "\"status\": \"deployed\""), 2u) << list.out;

  auto stop = Skiffctl({"stop-deploy", "-e", "dev"});
  EXPECT_EQ(stop.out, "stop publish success.\n");
  EXPECT_EQ(stop.exit_code, 0);

  auto destroy = Skiffctl({"destroy", "-e", "dev"});
  EXPECT_EQ(destroy.out, "destroy publish success.\n");
  EXPECT_EQ(destroy.exit_code, 0);

  auto after = Skiffctl({"list"});
  EXPECT_EQ(Count(after.out, "\"status\": \"undeploy\""), 2u) << after.out;
}

TEST_F(EndToEndTest, ExecModeRunsTheLinesAndAFailingLineEndsWithStatusOne) {
  WriteConfig(kConfig);
  std::filesystem::create_directories(project_.path() / "api");
  std::filesystem::create_directories(project_.path() / "site");
  StartSkiffd({"--exec"});
  auto deploy = Skiffctl({"deploy", "-e", "dev", "-s", "api,site"});
  EXPECT_EQ(deploy.exit_code, 1) << deploy.out << deploy.err;
  EXPECT_NE(deploy.out.find("[ api ] hello from api\n"), std::string::npos) << deploy.out;
  EXPECT_NE(deploy.out.find("[ api ] second line\n"), std::string::npos) << deploy.out;
  EXPECT_NE(deploy.out.find("[ site ] building the site\n"), std::string::npos) << deploy.out;
  EXPECT_NE(deploy.out.find("[ site ] broken\n"), std::string::npos) << deploy.out;
  EXPECT_NE(deploy.out.find("Failed: [ site ] publish error.\n"), std::string::npos) << deploy.out;
  EXPECT_EQ(deploy.out.find("never runs\n[ site ]"), std::string::npos) << deploy.out;
  EXPECT_EQ(deploy.out.find("Failed: [ api ]"), std::string::npos) << deploy.out;
  EXPECT_TRUE(deploy.out.ends_with("服务部署运行完毕\n")) << deploy.out;

  auto list = Skiffctl({"list"});
  EXPECT_NE(list.out.find("\"status\": \"deployFailed\""), std::string::npos) << list.out;
}

TEST_F(EndToEndTest, TheServiceRefusesAWrongTokenAndTheToolSaysWhy) {
  WriteConfig(kConfig);
  StartSkiffd({"--token", "s3cret"});
  auto refused = Skiffctl({"deploy", "-e", "dev", "-s", "api"}, "wrong");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.out.starts_with("execute steps in yml failed\nFailed: ")) << refused.out;
  EXPECT_EQ(refused.out.find("wrong"), std::string::npos) << "the cookie must not be shown";

  auto accepted = Skiffctl({"deploy", "-e", "dev", "-s", "api"}, "s3cret");
  EXPECT_EQ(accepted.exit_code, 0) << accepted.out;
  EXPECT_EQ(accepted.out.find("s3cret"), std::string::npos);
}

// Ctrl-C or SIGTERM while the logs are followed ends skiffctl at once, by
// that signal, whatever its logs are doing; the pipeline goes on in the
// service.
TEST_F(EndToEndTest, InterruptEndsTheFollowAtOnceByTheSignal) {
  WriteConfig(R"(project: shop
environments:
  dev:
    services:
      api:
        runtime: ombra-quon
        version: 1.0.0
        workdir: api
        jobs:
          deploy:
            steps:
              - run: echo started && sleep 60
)");
  std::filesystem::create_directories(project_.path() / "api");
  StartSkiffd({"--exec"});
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    testsupport::Spawn spawn;
    spawn.program = testsupport::SkiffctlPath();
    spawn.args = {"deploy", "-e", "dev", "-s", "api", "-u", "7", "-w", "ws"};
    spawn.env = testsupport::CleanEnv({{"SERVER_HOST", "127.0.0.1"},
                                       {"SERVER_PORT", std::to_string(port_)},
                                       {"SERVER_USE_SSL", "0"}});
    spawn.dir = project_.path();
    auto deploy = testsupport::Process::Start(spawn);
    ASSERT_TRUE(deploy.ok()) << deploy.error();
    ASSERT_TRUE((*deploy)->WaitForOutput("[ api ] started\n", 30s)) << (*deploy)->Out();
    // A process that ignored the signal would be killed after the grace
    // time and report SIGKILL instead.
    const auto ended = (*deploy)->Stop(sig, 10s);
    EXPECT_EQ(ended.signal, sig) << ended.out << ended.err;
    EXPECT_EQ(ended.out.find("服务部署运行完毕"), std::string::npos) << ended.out;
  }
}

}  // namespace
