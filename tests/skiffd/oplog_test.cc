// skiffd's own log on standard error, as a person watching it or the
// journal reads it: a line per publish, stop, destroy, refusal and ended
// pipeline, nothing secret in any of them.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kToken[] = "tok-81c2";
constexpr char kConf[] = R"(project: shop
environments:
  dev:
    services:
      api:
        workdir: api
        jobs: {deploy: {steps: [{run: echo built}]}}
      web:
        workdir: web
        jobs: {deploy: {steps: [{run: exit 3}]}}
)";

// The lines of the text, sorted (pipelines end in any order), with every
// duration as "<d>".
std::vector<std::string> Lines(const std::string& text) {
  static const std::regex duration(" in [0-9]+(ms|\\.[0-9]s|m[0-9]+s)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::regex_replace(line, duration, " in <d>"));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class OpLogTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    std::ofstream(dir_.path() / "deploy.yml") << kConf;
    for (const char* service : {"api", "web"}) fs::create_directories(dir_.path() / service);
    std::vector<std::string> args = {"--exec", "--token", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = testsupport::StartSkiffd(dir_.path(), args);
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(*started);
  }

  testsupport::Outcome Skiffctl(std::vector<std::string> args) {
    auto o = testsupport::Run(testsupport::SkiffctlAt(skiffd_.port, dir_.path(), std::move(args)));
    EXPECT_TRUE(o.ok()) << o.error();
    return o.ok() ? *o : testsupport::Outcome{};
  }

  testsupport::TempDir dir_;
  testsupport::Skiffd skiffd_;
};

TEST_F(OpLogTest, ALinePerPublishStopDestroyRefusalAndEndedPipeline) {
  Start();
  EXPECT_EQ(Skiffctl({"deploy", "-u", "7", "-c", kToken, "-w", "ws", "-e", "dev", "-s", "api,web"})
                .exit_code,
            1);
  Skiffctl({"stop-deploy", "-c", kToken, "-w", "ws", "-e", "dev"});
  Skiffctl({"destroy", "-c", kToken, "-w", "ws", "-e", "dev"});
  Skiffctl({"destroy", "-c", "wrong-cookie", "-w", "ws", "-e", "dev"});
  Skiffctl({"stop-deploy", "-c", kToken, "-w", "ws", "-e", "Dev"});
  httplib::Client client("127.0.0.1", skiffd_.port);
  auto res = client.Get("/api/deployment/publish/logs/sse", {{"Host", "evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  const auto outcome = skiffd_.process->Stop(SIGTERM, 20s);
  EXPECT_EQ(outcome.exit_code, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(skiffd_.port);
  std::vector<std::string> want = {
      "skiffd: publish: build 1 of project \"shop\" (workspace \"ws\", user 7, env dev): api, web",
      "skiffd: ended: api of build 1 (workspace \"ws\", env dev): published in <d>",
      "skiffd: ended: web of build 1 (workspace \"ws\", env dev): failed in <d>: build 1 failed at "
      "step 1/1: [skiffd] step failed: exit status 3",
      "skiffd: stop (workspace \"ws\", env dev): no running publish in env dev",
      "skiffd: destroy (workspace \"ws\", env dev): destroyed 2 deployment(s) in env dev",
      "skiffd: refused POST /api/deployment/publish/destroy: 401 the cookie does not match the "
      "token of skiffd",
      "skiffd: refused POST /api/deployment/publish/stop: 400 environment name \"Dev\" is invalid: "
      "it must match ^[a-z][a-z0-9_]*$",
      "skiffd: refused GET /api/deployment/publish/logs/sse: 403 skiffd serves only requests "
      "addressed to " +
          addr + " or localhost:" + std::to_string(skiffd_.port),
      "skiffd: stopping (SIGTERM)",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Lines(outcome.err), want) << outcome.err;
  EXPECT_EQ(outcome.err.find("wrong-cookie"), std::string::npos);
  EXPECT_EQ(outcome.err.find(kToken), std::string::npos);
  EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << "no colour";
}

TEST_F(OpLogTest, TimestampsOnlyWhenAsked) {
  Start({"--log-timestamps"});
  Skiffctl({"destroy", "-c", kToken, "-w", "ws", "-e", "dev"});
  const auto outcome = skiffd_.process->Stop(SIGTERM, 20s);
  const std::regex stamped(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} skiffd: "
      "(destroy|stopping) .*");
  const std::vector<std::string> lines = Lines(outcome.err);
  ASSERT_EQ(lines.size(), 2u) << outcome.err;
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

}  // namespace
