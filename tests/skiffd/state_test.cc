// skiffd's state across its own end: deployments and logs kept in the state
// directory are there again after a restart, whether skiffd stopped cleanly
// or was killed, and a publish that was running when it died ends failed.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/jsoncodec/jsoncodec.h"
#include "proto/api/deploy/deploy.pb.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace pb = ov::proto::api::deploy;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// "api" is done at once; "worker" prints three lines, then waits in its
// first step until it is killed.
constexpr char kConfig[] = R"(project: shop
environments:
  dev:
    services:
      api:
        runtime: ombra-zorb
        version: 1.0.0
        workdir: api
        jobs:
          deploy:
            steps:
              - run: echo api built
      worker:
        runtime: ombra-zorb
        version: 2.0.0
        workdir: worker
        jobs:
          deploy:
            steps:
              - run: echo line one; echo line two; echo line three; echo $$ > step.pid; exec sleep 300
              - run: echo never runs
)";

constexpr char kInterrupted[] = "skiffd stopped while this stage ran";

// The status word that `skiffctl list` reports for a service.
std::string ListedStatus(const std::string& list, const std::string& service) {
  const std::size_t name = list.find("\"name\": \"" + service + "\"");
  if (name == std::string::npos) return "";
  const std::string mark = "\"status\": \"";
  const std::size_t at = list.find(mark, name);
  if (at == std::string::npos) return "";
  const std::size_t start = at + mark.size();
  return list.substr(start, list.find('"', start) - start);
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(project_.path() / "deploy.yml") << kConfig;
    for (const char* dir : {"api", "worker"}) fs::create_directories(project_.path() / dir);
  }

  void TearDown() override {
    if (skiffd_) {
      const auto stopped = skiffd_->Stop(SIGTERM, 20s);
      EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    }
    // The step that sleeps outlives a killed skiffd; it must not outlive us.
    std::ifstream pid_file(project_.path() / "worker" / "step.pid");
    if (pid_t pid = 0; pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

  // skiffd on the test's state directory, in exec mode.
  void StartSkiffd() {
    auto started = testsupport::StartSkiffd(
        project_.path(), {"--exec", "--state-dir", (state_.path() / "state").string()});
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(started->process);
    port_ = started->port;
  }

  testsupport::Spawn Skiffctl(Args args) const {
    args.insert(args.end(), {"-u", "7", "-w", "ws"});
    return testsupport::SkiffctlAt(port_, project_.path(), std::move(args));
  }

  testsupport::Outcome Run(Args args) const {
    auto got = testsupport::Run(Skiffctl(std::move(args)));
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : testsupport::Outcome{};
  }

  // The log of a service polled once, each stage from its offset in starts.
  pb::GetPublishLogRsp Poll(uint64_t project, const std::string& service,
                            const std::map<uint64_t, uint64_t>& starts) const {
    pb::GetPublishLogReq req;
    req.mutable_header()->set_user_id(7);
    req.mutable_header()->set_workspace_key("ws");
    req.set_project_id(project);
    req.set_env_name("dev");
    req.set_service(service);
    for (const auto& [id, offset] : starts) {
      req.add_stage_starts(std::to_string(id) + "_" + std::to_string(offset));
    }
    pb::GetPublishLogRsp rsp;
    auto body = jsoncodec::EncodeRequest(req);
    EXPECT_TRUE(body.ok());
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/api/deployment/publish/logs", *body, "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (res) {
      EXPECT_TRUE(jsoncodec::DecodePlain(res->body, &rsp).ok()) << res->body;
    }
    return rsp;
  }

  testsupport::TempDir project_;
  testsupport::TempDir state_;
  std::unique_ptr<testsupport::Process> skiffd_;
  int port_ = 0;
};

// The project id of a publish's start line.
uint64_t ProjectId(const std::string& out) {
  const std::string mark = "部署工程ID：";
  const std::size_t at = out.find(mark);
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + mark.size()));
}

// A finished publish is all there again after skiffd ends, however it ends.
TEST_F(StateTest, AFinishedPublishSurvivesARestart) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    StartSkiffd();
    const auto deploy = Run({"deploy", "-e", "dev", "-s", "api"});
    ASSERT_EQ(deploy.exit_code, 0) << deploy.out << deploy.err;
    const std::string id = std::to_string(ProjectId(deploy.out));
    const auto logs_before = Run({"logs", "-p", id, "-e", "dev", "-s", "api"});
    EXPECT_NE(logs_before.out.find("[ api ] api built\n"), std::string::npos) << logs_before.out;

    const auto stopped = skiffd_->Stop(sig, 20s);
    EXPECT_EQ(sig == SIGTERM ? stopped.exit_code : stopped.signal, sig == SIGTERM ? 0 : SIGKILL);
    StartSkiffd();
    EXPECT_EQ(ListedStatus(Run({"list"}).out, "api"), "deployed");
    const auto logs_after = Run({"logs", "-p", id, "-e", "dev", "-s", "api"});
    EXPECT_EQ(logs_after.exit_code, 0) << logs_after.err;
    EXPECT_EQ(logs_after.out, logs_before.out);
    skiffd_->Stop(SIGTERM, 20s);
    skiffd_.reset();
  }
}

TEST_F(StateTest, APublishRunningWhenSkiffdIsKilledEndsFailedWithItsLogKept) {
  StartSkiffd();
  auto deploy = testsupport::Process::Start(Skiffctl({"deploy", "-e", "dev", "-s", "api,worker"}));
  ASSERT_TRUE(deploy.ok()) << deploy.error();
  ASSERT_TRUE((*deploy)->WaitForOutput("[ worker ] line three\n", 60s)) << (*deploy)->Out();
  ASSERT_TRUE((*deploy)->WaitForOutput("[ api ] end.\n", 60s)) << (*deploy)->Out();
  const uint64_t project = ProjectId((*deploy)->Out());
  EXPECT_EQ(skiffd_->Stop(SIGKILL, 10s).signal, SIGKILL);
  (*deploy)->Stop(SIGINT, 10s);

  StartSkiffd();
  const std::string list = Run({"list"}).out;
  EXPECT_EQ(ListedStatus(list, "api"), "deployed") << list;
  EXPECT_EQ(ListedStatus(list, "worker"), "deployFailed") << list;

  // The whole log as kept: what ran up to the kill, what the restart ended
  // of it, then why it ended.
  const auto whole = Poll(project, "worker", {});
  ASSERT_EQ(whole.publish_logs_size(), 2) << whole.DebugString();
  const pb::PublishLog& first = whole.publish_logs(0);
  const std::string text = first.item().log();
  EXPECT_TRUE(
      text.ends_with("line one\nline two\nline three\n[skiffd] 1 process of this line ran "
                     "on after skiffd stopped: ended by SIGTERM\n" +
                     std::string(kInterrupted) + "\n"))
      << text;
  EXPECT_TRUE(first.item().has_error());
  EXPECT_EQ(whole.publish_logs(1).item().log(), "") << "the second stage never ran";

  // From an offset inside it: exactly the rest, the offset reached after it.
  const uint64_t from = text.find("line two");
  const auto rest = Poll(project, "worker", {{first.stage_id(), from}});
  ASSERT_GE(rest.publish_logs_size(), 1);
  EXPECT_EQ(rest.publish_logs(0).item().log(), text.substr(from));
  EXPECT_EQ(rest.publish_logs(0).total_size(), text.size());

  // skiffctl reads it the same way, and says the publish failed.
  const auto logs = Run({"logs", "-p", std::to_string(project), "-e", "dev", "-s", "worker"});
  EXPECT_EQ(logs.exit_code, 1) << logs.out << logs.err;
  EXPECT_NE(logs.out.find("[ worker ] line three\n"), std::string::npos) << logs.out;
  EXPECT_NE(logs.out.find(kInterrupted), std::string::npos) << logs.out;
}

}  // namespace
