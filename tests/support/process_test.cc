/*
 * Runs small /bin/sh scripts through Run and Process to pin down how output, exit status,
 * environment, input and limits reach the caller. Several tests share runShell, which records a
 * failed start and returns a default Outcome; the last one drives a background Process directly.
 */
#include "support/process.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Spawn;

// Overwrites program and args of the given spawn and keeps its other settings.
testsupport::Outcome runShell(const std::string& script, Spawn spawn = {}) {
  spawn.program = "/bin/sh";
  spawn.args = {"-c", script};
  auto got = testsupport::Run(spawn);
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : testsupport::Outcome{};
}

TEST(SupportRun, KeepsTheStreamsApartAndReportsTheExitStatus) {
  auto o = runShell("printf out; printf err >&2; exit 3");
  EXPECT_EQ(o.out, "out");
  EXPECT_EQ(o.err, "err");
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(o.signal, 0);
  EXPECT_FALSE(o.timed_out);
}

TEST(SupportRun, GivesTheChildOnlyWhatTheTestChose) {
  testsupport::TempDir dir;
  Spawn spawn;
  spawn.env = testsupport::CleanEnv({{"ONLY", "this"}});
  spawn.dir = dir.path();
  spawn.input = std::string(200000, 'x') + "\nend\n";  // larger than a pipe holds
  // PWD is filtered out because the shell may set it itself. The 200000 letters and the five bytes
  // of "\nend\n" make 200005.
  auto o = runShell("env | grep -v '^PWD=' | sort; pwd; wc -c", spawn);
  EXPECT_EQ(o.out, "ONLY=this\n" + dir.path().string() + "\n200005\n");
  EXPECT_EQ(o.exit_code, 0);
}

TEST(SupportRun, StandardInputIsEmptyWhenNoneIsGiven) { EXPECT_EQ(runShell("wc -c").out, "0\n"); }

TEST(SupportRun, KillsAChildThatOverrunsItsLimitWithWhatItStarted) {
  Spawn spawn;
  spawn.limit = 200ms;
  // The background sleep keeps the output open: only killing the whole group
  // lets the run end.
  auto o = runShell("sleep 300 & echo started; wait", spawn);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_EQ(o.out, "started\n");
}

TEST(SupportRun, ReportsAProgramThatCannotStart) {
  Spawn spawn;
  spawn.program = "/nonexistent/program";
  EXPECT_FALSE(testsupport::Run(spawn).ok());
}

TEST(SupportProcess, RunsInTheBackgroundUntilStopped) {
  Spawn spawn;
  spawn.program = "/bin/sh";
  // The sleep shares the shell's group and output, so Stop must end both before the output closes.
  spawn.args = {"-c", "echo ready; sleep 300 & wait"};
  auto p = testsupport::Process::Start(spawn);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE((*p)->WaitForOutput("ready", 60s));
  auto o = (*p)->Stop();
  EXPECT_EQ(o.signal, SIGTERM);
  EXPECT_EQ(o.out, "ready\n");
  EXPECT_FALSE(o.timed_out);
}

}  // namespace
