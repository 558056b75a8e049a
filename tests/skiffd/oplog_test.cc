// skiffd's own log on standard error, as a person watching it or the
// journal reads it: a line per publish, stop, destroy, refusal and ended
// pipeline, nothing secret in any of them.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/masks.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real skiffd with a token, drives it through skiffctl and one plain HTTP request, then
// compares what it wrote to standard error line by line. Start writes the config and launches the
// process, Skiffctl sends one command to its port, and Stop ends it and hands back the collected
// output. Lines makes that output comparable by masking durations and sorting. The text is read
// from the outcome of Stop, so every command has to be sent before it.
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

// The number of decimal digits text starts with.
std::size_t LeadingDigits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && testsupport::IsDigit(text[n])) ++n;
  return n;
}

// The length of the duration text starts with, as skiffd writes one
// ("850ms", "12.3s", "2m13s"), or 0.
std::size_t DurationLength(std::string_view text) {
  const std::size_t whole = LeadingDigits(text);
  // Without a leading digit there is no duration, so Lines leaves text such as "env dev" after "
  // in " untouched.
  if (whole == 0) return 0;
  const std::string_view unit = text.substr(whole);
  if (unit.starts_with("ms")) return whole + 2;
  // For "12.3s" whole is 2 and the unit starts with ".3s", which gives 5 characters.
  if (testsupport::HasShape(unit.substr(0, 3), ".#s")) return whole + 3;
  // For "2m13s" whole is 1 and seconds is 2; the sum 1 + 2 + 2 = 5 counts the "m" and the "s" as
  // well. Minutes with no seconds after them give 0.
  const std::size_t seconds = unit.starts_with("m") ? LeadingDigits(unit.substr(1)) : 0;
  if (seconds > 0 && unit.substr(1 + seconds).starts_with("s")) return whole + 2 + seconds;
  return 0;
}

// The lines of the text, sorted (pipelines end in any order), with every
// duration after " in " as "<d>".
std::vector<std::string> Lines(const std::string& text) {
  constexpr std::string_view kIn = " in ";
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A line can hold " in " without a duration behind it ("no running publish in env dev"), so
    // each one is tried. The search goes on from at + 1 and so advances whether or not something
    // was replaced.
    for (std::size_t at = line.find(kIn); at != std::string::npos; at = line.find(kIn, at + 1)) {
      const std::size_t start = at + kIn.size();
      const std::size_t length = DurationLength(std::string_view(line).substr(start));
      if (length > 0) line.replace(start, length, "<d>");
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class OpLogTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // skiffd or skiffctl starts.
    std::ofstream(dir_.path() / "deploy.yml") << kConf;
    for (const char* service : {"api", "web"}) fs::create_directories(dir_.path() / service);
    std::vector<std::string> args = {"--exec", "--token", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = testsupport::StartSkiffd(dir_.path(), args);
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(*started);
  }

  // Only a failure to run skiffctl counts as a test failure here. A non-zero exit code does not,
  // since several commands are meant to be refused; a test that cares checks the returned code.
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
  // The step of web ends with "exit 3", so the deploy as a whole exits 1 although api is
  // published. The stop that follows expects no running publish, so both pipelines must have ended
  // when this returns.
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
  // Written in the order of events and sorted below to match Lines. Neighbouring literals with no
  // comma between them form one line. The comparison is exact, so any line skiffd adds to its log
  // has to be added here too.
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
  // The refused cookie and the real token were both sent in requests above, so either could have
  // been echoed into the log.
  EXPECT_EQ(outcome.err.find("wrong-cookie"), std::string::npos);
  EXPECT_EQ(outcome.err.find(kToken), std::string::npos);
  EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << "no colour";
}

TEST_F(OpLogTest, TimestampsOnlyWhenAsked) {
  Start({"--log-timestamps"});
  Skiffctl({"destroy", "-c", kToken, "-w", "ws", "-e", "dev"});
  const auto outcome = skiffd_.process->Stop(SIGTERM, 20s);
  // The local date and time, then the line as without the option (with no
  // carriage return in it: skiffd writes control characters escaped).
  constexpr std::string_view kStampShape = "####-##-## ##:##:##.### ";
  const std::vector<std::string> lines = Lines(outcome.err);
  // Nothing was published, so only the destroy and the stopping line are expected.
  ASSERT_EQ(lines.size(), 2u) << outcome.err;
  for (const std::string_view line : lines) {
    // substr cuts a line shorter than the stamp instead of throwing, and taking rest from
    // stamp.size() stays in range; such a line then fails the shape check.
    const std::string_view stamp = line.substr(0, kStampShape.size());
    const std::string_view rest = line.substr(stamp.size());
    EXPECT_TRUE(testsupport::HasShape(stamp, kStampShape) &&
                (rest.starts_with("skiffd: destroy ") || rest.starts_with("skiffd: stopping ")) &&
                rest.find('\r') == std::string_view::npos)
        << line;
  }
}

}  // namespace
