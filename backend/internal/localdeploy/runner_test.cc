// Step lines as the runner runs them: every byte of their output in its
// stage, the first failing line ending the pipeline, and nothing a line
// started outliving it, however it ends.
#include "internal/localdeploy/runner.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/localdeploy/test_state.h"

#include <gtest/gtest.h>

namespace localdeploy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKilled =
    "[skiffd] processes of the line outlived SIGTERM by 5 s and were killed\n";

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(state_.dir);
    fs::create_directories(root_ / "w");
  }

  std::unique_ptr<Pipeline> MakePipeline(std::vector<std::string> steps) {
    ServiceJob job;
    job.service = "web";
    job.env = "dev";
    job.build_id = "1";
    job.work_dir = "w";
    job.steps = std::move(steps);
    // Stage ids name the log files: every pipeline gets fresh ones.
    const uint64_t first = next_stage_id_;
    next_stage_id_ += job.steps.size();
    return std::make_unique<Pipeline>(std::move(job), first, state_.store);
  }

  RunnerOptions Exec() const {
    RunnerOptions options;
    options.exec = true;
    options.root = root_;
    return options;
  }

  // Every stage's log, one after the other.
  static std::string Log(const Pipeline& p) {
    std::string text;
    const pb::GetPublishLogRsp rsp = p.Poll({}, 1 << 20);
    for (const auto& l : rsp.publish_logs()) text += l.item().log();
    return text;
  }

  // The process whose id a line wrote to pid in its work dir.
  pid_t Written() const {
    std::ifstream in(root_ / "w" / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  TempState state_;
  fs::path root_;
  uint64_t next_stage_id_ = 1;
};

// Whether pid is a process that has not ended; a killed one may take a
// moment to go.
bool Alive(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z') {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(RunnerTest, LinesEndWithEverythingTheyStarted) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    PipelineState state;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
    bool leaves_pid;
  } cases[] = {
      {"both streams in order, the failing line's status, nothing after it",
       {"echo one; echo two >&2", "exit 3", "echo never"},
       PipelineState::kFailed,
       {"one\ntwo\n", "[skiffd] step failed: exit status 3\n"},
       {"never"},
       false},
      {"a background process ends with its line by SIGTERM alone",
       {"sleep 300 & echo $! > pid"},
       PipelineState::kPublished,
       {},
       {kKilled},
       true},
      // The line waits until the trap is set, or SIGTERM could come first.
      {"one that ignores SIGTERM is killed after the grace period",
       {"bash -c 'trap \"\" TERM; echo $$ > pid; exec sleep 300' & "
        "while [ ! -s pid ]; do sleep 0.01; done"},
       PipelineState::kPublished,
       {kKilled},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_ / "w" / "pid");
    auto p = MakePipeline(c.steps);
    RunPipeline(*p, Exec());
    EXPECT_EQ(p->status().state, c.state);
    const std::string log = Log(*p);
    for (const std::string& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << log;
    for (const std::string& text : c.not_logged)
      EXPECT_EQ(log.find(text), std::string::npos) << log;
    if (c.leaves_pid) {
      const pid_t pid = Written();
      ASSERT_GT(pid, 0);
      EXPECT_FALSE(Alive(pid)) << "the line's group was ended";
    }
  }
}

TEST_F(RunnerTest, ACancelledPipelineStopsItsRunningLine) {
  auto p = MakePipeline({"echo $$ > pid; echo ready; sleep 300", "echo never"});
  std::thread runner([&] { RunPipeline(*p, Exec()); });
  for (uint64_t seen = 0; Log(*p).find("ready\n") == std::string::npos;) {
    seen = p->WaitChange(seen, 1s);
  }
  p->Cancel("stopped by request");
  runner.join();
  EXPECT_EQ(p->status().state, PipelineState::kFailed);
  const std::string log = Log(*p);
  EXPECT_NE(log.find("ready\n[skiffd] stopped by request\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("never"), std::string::npos) << log;
  EXPECT_FALSE(Alive(Written()));
}

}  // namespace
}  // namespace localdeploy
