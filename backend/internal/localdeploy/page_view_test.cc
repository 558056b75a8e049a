// What the live page reads of a pipeline: the state and times of each stage
// as the runner moves through them, and where a long log's shown end starts.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/localdeploy/pipeline.h"
#include "internal/localdeploy/test_state.h"

#include <gtest/gtest.h>

namespace localdeploy {
namespace {

using State = Pipeline::StageState;

ServiceJob Job(std::size_t steps) {
  ServiceJob job;
  job.service = "web";
  job.env = "dev";
  job.build_id = "1";
  job.steps.assign(steps, "true");
  return job;
}

std::vector<State> States(const Pipeline& p) {
  std::vector<State> out;
  for (const auto& s : p.view().stages) out.push_back(s.state);
  return out;
}

TEST(PipelineView, StagesGoFromQueuedThroughRunningToDoneFailedOrSkipped) {
  TempState state;
  Pipeline p(Job(4), 10, state.store);
  EXPECT_EQ(States(p),
            (std::vector{State::kQueued, State::kQueued, State::kQueued, State::kQueued}));
  EXPECT_NE(p.view().queued_ms, 0);
  EXPECT_EQ(p.view().started_ms, 0);

  p.MarkPublishing();
  EXPECT_EQ(States(p),
            (std::vector{State::kRunning, State::kQueued, State::kQueued, State::kQueued}));
  p.Append(0, "one\n");
  p.CompleteStage(0);
  EXPECT_EQ(States(p),
            (std::vector{State::kDone, State::kRunning, State::kQueued, State::kQueued}));
  p.FailStage(1, "[skiffd] step failed: exit status 3");
  EXPECT_EQ(States(p),
            (std::vector{State::kDone, State::kFailed, State::kSkipped, State::kSkipped}));

  const Pipeline::View v = p.view();
  EXPECT_EQ(v.status.state, PipelineState::kFailed);
  EXPECT_EQ(v.stages[0].id, 10u);
  EXPECT_EQ(v.stages[3].id, 13u);
  EXPECT_EQ(v.stages[0].size, 4u);
  // A stage starts when the one before it ends; skipped ones have no times.
  EXPECT_EQ(v.stages[0].started_ms, v.started_ms);
  EXPECT_EQ(v.stages[1].started_ms, v.stages[0].ended_ms);
  EXPECT_LE(v.stages[1].started_ms, v.stages[1].ended_ms);
  EXPECT_EQ(v.stages[2].started_ms, 0);
  EXPECT_EQ(v.stages[2].ended_ms, 0);
  EXPECT_GE(v.ended_ms, v.stages[1].ended_ms);
}

TEST(PipelineView, LineStartIsALineStartWithTheNumberOfLinesBeforeIt) {
  TempState state;
  Pipeline p(Job(1), 1, state.store);
  p.MarkPublishing();
  // Lines of 10 bytes; the last one is not ended yet.
  const std::string log = "line 0001\nline 0002\nline 0003\nline 0004\nunended";
  p.Append(0, log);
  struct Case {
    uint64_t at;
    Pipeline::LineMark want;
  } cases[] = {
      {0, {0, 0}},    // the start of the log
      {10, {10, 1}},  // a line start stays
      {11, {20, 2}},  // inside a line: the next one
      {19, {20, 2}},  // on a line feed: the line after it
      {40, {40, 4}},  // the start of the unended line
      {41, {47, 4}},  // inside the unended line: the end of the log
      {1000, {47, 4}},
  };
  for (const auto& c : cases) {
    const auto got = p.LineStart(0, c.at);
    EXPECT_EQ(got.offset, c.want.offset) << "at " << c.at;
    EXPECT_EQ(got.line, c.want.line) << "at " << c.at;
  }
}

TEST(PipelineView, LineStartCountsAcrossTheChunksItReads) {
  TempState state;
  Pipeline p(Job(1), 1, state.store);
  p.MarkPublishing();
  // Past the 1 MiB a read takes, with lines that run over a chunk's end (and
  // below the weight at which a log cuts a line).
  std::string log;
  std::size_t lines = 0;
  while (log.size() < (3u << 20)) {
    log += std::string(lines % 7 == 0 ? 40000 : 99, 'x') + "\n";
    ++lines;
  }
  p.Append(0, log);
  ASSERT_EQ(p.view().stages[0].size, log.size());
  std::size_t before = 0;
  for (std::size_t at : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, log.size() - 5}) {
    const auto got = p.LineStart(0, at);
    const std::size_t start = at == 0 || log[at - 1] == '\n' ? at : log.find('\n', at) + 1;
    before = static_cast<std::size_t>(std::count(log.begin(), log.begin() + start, '\n'));
    EXPECT_EQ(got.offset, start) << "at " << at;
    EXPECT_EQ(got.line, before) << "at " << at;
  }
  EXPECT_GT(before, 0u);
}

}  // namespace
}  // namespace localdeploy
