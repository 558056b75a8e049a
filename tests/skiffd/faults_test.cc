// skiffd under faults around its lines: killed with SIGKILL while a line
// runs, a disk that fills under a stage's log, a line longer than an event
// of the log stream carries. Nothing of a line outlives the next start, a
// log that cannot be kept fails its stage, and every line reaches the
// client whole or visibly cut, never as several lines.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;

constexpr char kInterrupted[] = "skiffd stopped while this stage ran";

// One service, "worker", whose only step is the line given.
std::string Config(const std::string& line) {
  return "project: shop\nenvironments:\n  dev:\n    services:\n      worker:\n"
         "        workdir: worker\n        jobs:\n          deploy:\n            steps:\n"
         "              - run: '" +
         line + "'\n";
}

template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The lines of the text that hold what.
std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(project_.path() / "worker"); }

  void TearDown() override {
    if (!skiffd_) return;
    const auto stopped = skiffd_->Stop(SIGTERM, 30s);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  }

  void WriteConfig(const std::string& line) {
    std::ofstream(project_.path() / "deploy.yml") << Config(line);
  }

  void StartSkiffd(std::vector<std::string> args) {
    auto started = testsupport::StartSkiffd(project_.path(), args);
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(started->process);
    port_ = started->port;
  }

  testsupport::Spawn Skiffctl(std::vector<std::string> args) const {
    args.insert(args.end(), {"-u", "7", "-w", "ws"});
    return testsupport::SkiffctlAt(port_, project_.path(), std::move(args));
  }

  testsupport::Outcome Deploy() const {
    auto got = testsupport::Run(Skiffctl({"deploy", "-e", "dev", "-s", "worker"}));
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : testsupport::Outcome{};
  }

  // The whole log of the worker's first stage, by a poll; its project is
  // the first of the state.
  std::string StageLog() const {
    pb::GetPublishLogReq req;
    req.mutable_header()->set_user_id(7);
    req.mutable_header()->set_workspace_key("ws");
    req.set_project_id(1);
    req.set_env_name("dev");
    req.set_service("worker");
    auto body = jsoncodec::EncodeRequest(req);
    EXPECT_TRUE(body.ok());
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/api/deployment/publish/logs", *body, "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    pb::GetPublishLogRsp rsp;
    if (res) {
      EXPECT_TRUE(jsoncodec::DecodePlain(res->body, &rsp).ok()) << res->body;
    }
    return rsp.publish_logs_size() > 0 ? rsp.publish_logs(0).item().log() : "";
  }

  testsupport::TempDir project_;
  testsupport::TempDir state_;
  std::unique_ptr<testsupport::Process> skiffd_;
  int port_ = 0;
};

TEST_F(FaultsTest, NothingOfALineOutlivesTheStartAfterSkiffdWasKilled) {
  const std::string marker = "SKIFF_FAULTS_MARK=crash-" + std::to_string(getpid());
  // Background children, one of them deaf to SIGTERM, and bash itself
  // waiting: all carry the marker in their environment (--var).
  WriteConfig("bash -c \"trap \\\"\\\" TERM; sleep 300\" & sleep 300 & echo started; sleep 300");
  const std::vector<std::string> args = {"--exec", "--state-dir", (state_.path() / "s").string(),
                                         "--var", marker};
  StartSkiffd(args);
  auto deploy = testsupport::Process::Start(Skiffctl({"deploy", "-e", "dev", "-s", "worker"}));
  ASSERT_TRUE(deploy.ok()) << deploy.error();
  ASSERT_TRUE((*deploy)->WaitForOutput("[ worker ] started\n", 60s)) << (*deploy)->Out();
  EXPECT_EQ(skiffd_->Stop(SIGKILL, 10s).signal, SIGKILL);
  skiffd_.reset();
  (*deploy)->Stop(SIGINT, 10s);
  ASSERT_TRUE(testsupport::AnyLiveProcessWith("environ", marker))
      << "the line runs on without its skiffd";

  StartSkiffd(args);
  EXPECT_TRUE(Eventually([&] { return !testsupport::AnyLiveProcessWith("environ", marker); }, 5s))
      << "left running: " << marker;
  const std::string log = StageLog();
  EXPECT_NE(log.find("started\n[skiffd] "), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(
      " processes of this line ran on after skiffd stopped: killed after they outlived SIGTERM "
      "by 5 s\n" +
      std::string(kInterrupted) + "\n"))
      << log;
}

// How a 200,000-byte line and a 40,000-byte one of a step reach skiffctl
// following the log: the first cut with its marker, the second whole.
TEST_F(FaultsTest, ALongLineArrivesAsOneLine) {
  WriteConfig(
      "head -c 200000 /dev/zero | tr \"\\\\0\" x; echo; head -c 40000 /dev/zero | tr \"\\\\0\" y;"
      " echo; echo after");
  fs::create_directories(project_.path() / "worker");
  StartSkiffd({"--exec"});
  const auto deploy = Deploy();
  ASSERT_EQ(deploy.exit_code, 0) << deploy.err;
  const auto xs = LinesWith(deploy.out, "xxxxxxxxxx");
  ASSERT_EQ(xs.size(), 1u) << "the long line printed as " << xs.size() << " lines";
  const std::string& x = xs[0];
  ASSERT_TRUE(x.starts_with("[ worker ] x")) << x.substr(0, 40);
  const std::string kept =
      x.substr(x.find('x'), x.find_first_not_of('x', x.find('x')) - x.find('x'));
  const std::string marker = x.substr(x.find('x') + kept.size());
  // The bytes kept and the bytes left out make the whole line.
  std::string left_out = std::to_string(200000 - kept.size());
  left_out.insert(left_out.size() - 3, ",");
  EXPECT_EQ(marker, "\xE2\x80\xA6 [" + left_out + " bytes of this line left out]") << marker;
  EXPECT_GT(kept.size(), 40000u);

  const auto ys = LinesWith(deploy.out, "yyyyyyyyyy");
  ASSERT_EQ(ys.size(), 1u);
  EXPECT_EQ(ys[0], "[ worker ] " + std::string(40000, 'y'));
  EXPECT_EQ(LinesWith(deploy.out, "[ worker ] after").size(), 1u) << deploy.out.substr(0, 200);
}

// skiffd with its state dir, or only the logs in it, on a small file system
// of its own: a tmpfs mounted in a mount namespace of an unprivileged user.
class FullDiskTest : public FaultsTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void StartOnTmpfs(const fs::path& mount_point, const std::vector<std::string>& args) {
    testsupport::Spawn spawn;
    spawn.program = "/usr/bin/unshare";
    spawn.args = {"-rm",
                  "sh",
                  "-c",
                  "mount -t tmpfs -o size=1m,mode=0700 tmpfs \"$1\" && shift && exec \"$@\"",
                  "sh",
                  mount_point.string(),
                  testsupport::SkiffdPath(),
                  "--listen",
                  "127.0.0.1:0"};
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    spawn.env = testsupport::CleanEnv({{"PATH", "/usr/local/bin:/usr/bin:/bin"}});
    spawn.dir = project_.path();
    auto started = testsupport::Process::Start(spawn);
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(*started);
    ASSERT_TRUE(skiffd_->WaitForOutput(")\n", 60s)) << skiffd_->Err();
    const std::string prefix = "skiffd listening on 127.0.0.1:";
    ASSERT_EQ(skiffd_->Out().rfind(prefix, 0), 0u) << skiffd_->Out();
    port_ = std::atoi(skiffd_->Out().c_str() + prefix.size());
  }
};

TEST_P(FullDiskTest, ALogThatCannotBeWrittenEndsTheLineAndFailsTheDeploy) {
  auto probe = testsupport::Run({"/usr/bin/unshare", {"-rm", "true"}, {}, {}, {}, 10s});
  if (!probe.ok() || probe->exit_code != 0) {
    GTEST_SKIP() << "no mount namespace for an unprivileged user here (unshare -rm)";
  }
  const fs::path state = state_.path() / "s";
  fs::create_directories(state / "logs");
  fs::permissions(state, fs::perms::owner_all);
  fs::permissions(state / "logs", fs::perms::owner_all);
  // A line that never ends by itself and prints without end.
  WriteConfig("echo begun; yes a line of output that fills the disk");
  StartOnTmpfs(std::string(GetParam()) == "logs" ? state / "logs" : state,
               {"--exec", "--state-dir", state.string()});

  const auto deploy = Deploy();
  EXPECT_EQ(deploy.exit_code, 1) << deploy.out << deploy.err;
  EXPECT_NE(deploy.out.find("[ worker ] begun\n"), std::string::npos) << deploy.out;
  EXPECT_NE(deploy.out.find(".log cannot be written: No space left on device; the line was ended"),
            std::string::npos)
      << deploy.out.substr(deploy.out.size() > 2000 ? deploy.out.size() - 2000 : 0);
  const std::string err = skiffd_->Err();
  EXPECT_EQ(LinesWith(err, "state not saved: the log").size(), 1u) << err;
}

INSTANTIATE_TEST_SUITE_P(OnTmpfs, FullDiskTest, ::testing::Values("state", "logs"),
                         [](const auto& info) { return std::string(info.param) + "Dir"; });

}  // namespace
