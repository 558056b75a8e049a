// The log of a pipeline as the client reads it: pieces that end at line
// feeds, a log that ends only when the client's end test says so, and a
// stream or poll that resumes from its offsets without loss or repetition.
#include "internal/localdeploy/pipeline.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/localdeploy/logjson.h"
#include "internal/localdeploy/store.h"
#include "internal/localdeploy/test_state.h"

#include <gtest/gtest.h>

namespace localdeploy {
namespace {

// The client's end test: a response with stage logs ends the log when none
// of them has has_next, or when all of them have has_error.
bool EndsLog(const pb::GetPublishLogRsp& rsp) {
  // Without this return an empty response would end the log: any_next stays false when there is
  // nothing to loop over.
  if (rsp.publish_logs_size() == 0) return false;
  bool any_next = false;
  bool all_error = true;
  for (const pb::PublishLog& l : rsp.publish_logs()) {
    any_next = any_next || l.item().has_next();
    all_error = all_error && l.item().has_error();
  }
  return !any_next || all_error;
}

// Fields not set here keep their defaults. The tests count on one stage per step, so {"a", "b",
// "c"} gives stages 0 to 2.
ServiceJob WebJob(std::vector<std::string> steps) {
  ServiceJob job;
  job.service = "web";
  job.env = "dev";
  job.build_id = "1";
  job.steps = std::move(steps);
  return job;
}

TEST(CutPiece, EndsAtLineFeedsAndCutsOnlyOverlongLines) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string what;
    std::string avail;
    bool done;
    std::size_t max;
    std::size_t want;
  } cases[] = {
      {"nothing yet", "", false, 100, 0},
      {"an unterminated line waits", "abc", false, 100, 0},
      {"an unterminated line goes once the stage is done", "abc", true, 100, 3},
      {"whole lines only", "ab\ncd\nef", false, 100, 6},
      {"the budget ends at the last line feed inside it", "ab\ncd\nef\n", true, 8, 6},
      {"bytes weigh what JSON makes of them", "<a\n<b\n", false, 12, 3},
      {"an overlong line is cut at the budget", "abcdefgh\n", false, 4, 4},
      {"never inside a UTF-8 sequence", "ab" + euro + euro + "\n", false, 4, 2},
      {"no budget, no piece", "ab\n", true, 0, 0},
  };
  // In the JSON case the six bytes would fit a budget of 12 if "<" weighed one byte, even with two
  // for each line feed. Wanting 3 shows that "<" weighs its longer escape. In the UTF-8 case "ab"
  // and one euro sign need 5 bytes against a budget of 4, so the cut falls back to 2.
  for (const Case& c : cases) {
    EXPECT_EQ(CutPiece(c.avail, c.done, c.max), c.want) << c.what;
    // What the piece takes of the budget is the weight of its quoted text.
    std::size_t taken = 0;
    const std::size_t got = CutPiece(c.avail, c.avail.size(), c.done, c.max, true, &taken);
    std::size_t weight = 0;
    FitLogText(std::string_view(c.avail).substr(0, got), c.max, &weight);
    // A piece that is taken costs at least 1, whatever its text weighs; no piece costs nothing.
    EXPECT_EQ(taken, got == 0 ? 0 : std::max<std::size_t>(weight, 1)) << c.what;
  }
}

// Reads a stream to its end, resuming at every event like a client that
// reconnects after each one, and returns the text of every stage.
std::vector<std::string> ReadStream(const Pipeline& p, std::size_t budget,
                                    std::vector<pb::GetPublishLogRsp>* events) {
  // One entry per stage from the start, so a stage that never sends text compares as "" instead of
  // being absent.
  std::vector<std::string> text(p.stage_count());
  std::string last_id;
  for (;;) {
    // The cursor is rebuilt from the event id alone, never from piece->next, so anything the id
    // fails to carry shows up as lost or repeated text. The first round passes an empty id and
    // starts at the beginning.
    const StreamCursor at = p.StartCursor({}, last_id);
    auto piece = p.NextPiece(at, {}, budget);
    // No piece also means that a running stage has nothing ready, so callers complete or fail the
    // pipeline before reading; otherwise the text stops short.
    if (!piece) break;
    for (const pb::PublishLog& l : piece->response.publish_logs()) {
      // Stage ids run on from the first stage's id, which need not be 0 or 1; the difference is
      // the index into text.
      const std::size_t stage = l.stage_id() - p.stage_id(0);
      text[stage] += l.item().log();
      EXPECT_EQ(l.total_size(), text[stage].size()) << "total_size is the offset reached";
    }
    events->push_back(piece->response);
    // Checked at every event: a client must neither stop before the last piece nor wait on after
    // it.
    EXPECT_EQ(EndsLog(piece->response), piece->last) << "event " << events->size();
    last_id = p.EventId(piece->next);
    if (piece->last) break;
  }
  return text;
}

TEST(PipelineStream, DeliversEveryByteOnceAndEndsOnlyAtTheEnd) {
  TempState state;
  Pipeline p(WebJob({"a", "b", "c"}), 10, state.store);
  p.MarkPublishing();
  p.Append(0, "one\ntwo\n");
  p.CompleteStage(0);
  p.Append(1, "");
  p.CompleteStage(1);  // a stage without output
  p.Append(2, "x\ny\nlast without line feed");
  p.CompleteStage(2);
  // Completing the last stage is enough to publish; no separate call follows it.
  ASSERT_EQ(p.status().state, PipelineState::kPublished);

  // A budget of 3 is smaller than "one\n" and forces cuts inside lines, while 1000 has room for
  // the whole log.
  for (std::size_t budget : {3u, 5u, 1000u}) {
    std::vector<pb::GetPublishLogRsp> events;
    const auto text = ReadStream(p, budget, &events);
    EXPECT_EQ(text, (std::vector<std::string>{"one\ntwo\n", "", "x\ny\nlast without line feed"}))
        << "budget " << budget;
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(EndsLog(events.back()));
  }
}

TEST(PipelineStream, AFailedStageEndsTheLogWithOneErrorAndSkipsTheRest) {
  TempState state;
  Pipeline p(WebJob({"a", "b", "c"}), 1, state.store);
  p.Append(0, "ok\n");
  p.CompleteStage(0);
  p.Append(1, "partial");
  p.FailStage(1, "exit status 2");
  const auto st = p.status();
  EXPECT_EQ(st.state, PipelineState::kFailed);
  EXPECT_NE(st.message.find("exit status 2"), std::string::npos);

  std::vector<pb::GetPublishLogRsp> events;
  const auto text = ReadStream(p, 1000, &events);
  // FailStage ends the unfinished line first, so the reason stands on a line of its own.
  EXPECT_EQ(text[1], "partial\nexit status 2\n");
  EXPECT_EQ(text[2], "");
  int errors = 0;
  for (const auto& e : events) {
    for (const auto& l : e.publish_logs()) errors += l.item().has_error() ? 1 : 0;
  }
  // Counted over all events and stages: the skipped stage c must not report an error too.
  EXPECT_EQ(errors, 1);
}

TEST(PipelineStream, WaitsForMoreWhileAStageRuns) {
  TempState state;
  Pipeline p(WebJob({"a", "b"}), 1, state.store);
  EXPECT_FALSE(p.NextPiece({}, {}, 1000)) << "nothing logged yet";
  p.Append(0, "half a li");
  EXPECT_FALSE(p.NextPiece({}, {}, 1000)) << "an unfinished line is held back";
  p.Append(0, "ne\n");
  p.CompleteStage(0);
  // Nothing was handed out before, so the same default cursor now yields the line joined from both
  // appends.
  auto piece = p.NextPiece({}, {}, 1000);
  ASSERT_TRUE(piece);
  EXPECT_FALSE(EndsLog(piece->response)) << "stage b is still to come";
  EXPECT_FALSE(piece->last);
  EXPECT_FALSE(p.NextPiece(piece->next, {}, 1000)) << "stage b has nothing yet";
}

TEST(PipelineStream, MadeUpLinesReadTheSameFromAnyOffset) {
  TempState state;
  Pipeline p(WebJob({"a"}), 1, state.store);
  p.Append(0, "head\n");
  p.AppendSynthetic(0, 1050);  // ten whole lines and half of one
  p.FailStage(0, "stopped");
  std::vector<pb::GetPublishLogRsp> whole_events;
  const std::string whole = ReadStream(p, 1 << 20, &whole_events)[0];
  // "head\n", the made-up run, the line feed that ends its cut line, and "stopped\n": 1064 bytes.
  ASSERT_EQ(whole.size(), 5u + 1050 + 1 + 8);
  EXPECT_EQ(whole.substr(0, 5), "head\n");
  EXPECT_EQ(whole.substr(5, 100).rfind("[preview] step 1 synthetic line 1 ", 0), 0u);
  EXPECT_EQ(whole.substr(1005, 100).rfind("[preview] step 1 synthetic line 11 ", 0), 0u);
  EXPECT_EQ(whole.substr(1055), "\nstopped\n") << "the cut line is ended before the reason";
  // These budgets make pieces start in the middle of made-up lines, whose text must come out the
  // same from there.
  for (std::size_t budget : {7u, 100u, 333u}) {
    std::vector<pb::GetPublishLogRsp> events;
    EXPECT_EQ(ReadStream(p, budget, &events)[0], whole) << "budget " << budget;
  }

  // The same log taken up again from its file and the store's record, as
  // a restarted skiffd does: the made-up run sits between file bytes.
  StoredPublish stored;
  stored.job = p.job();
  stored.first_stage_id = 1;
  stored.stage_count = 1;
  stored.progress = Progress{PipelineState::kFailed, 0, "failed", "now"};
  // Keyed by stage id, not index. The run starts after the 5 file bytes of "head\n"; "\nstopped\n"
  // follows it in the file.
  stored.synthetic = {{1, SyntheticRun{5, 1050}}};
  Pipeline again(stored, state.store);
  for (std::size_t budget : {7u, 1u << 20}) {
    std::vector<pb::GetPublishLogRsp> events;
    EXPECT_EQ(ReadStream(again, budget, &events)[0], whole) << "budget " << budget;
    EXPECT_TRUE(EndsLog(events.back()));
  }
}

TEST(PipelinePoll, ResumesEachStageFromItsOffset) {
  TempState state;
  Pipeline p(WebJob({"a", "b"}), 5, state.store);
  p.Append(0, "first\nsecond\n");
  auto r1 = p.Poll({}, 1 << 20);
  ASSERT_EQ(r1.publish_logs_size(), 2);
  EXPECT_EQ(r1.publish_logs(0).item().log(), "first\nsecond\n");
  EXPECT_TRUE(r1.publish_logs(0).item().has_next()) << "the stage still runs";
  // If a waiting stage did not say so, the client would take the log as ended in the gap between
  // two stages.
  EXPECT_TRUE(r1.publish_logs(1).item().has_next()) << "the stage has not started";
  EXPECT_FALSE(EndsLog(r1));

  p.Append(0, "third\n");
  p.CompleteStage(0);
  p.Append(1, "b\n");
  p.CompleteStage(1);
  StageStarts starts;
  // The total_size of one response is the start of the next: stage a resumes at 13 and reaches 19
  // with the six bytes of "third\n".
  for (const auto& l : r1.publish_logs()) starts[l.stage_id()] = l.total_size();
  auto r2 = p.Poll(starts, 1 << 20);
  ASSERT_EQ(r2.publish_logs_size(), 2);
  EXPECT_EQ(r2.publish_logs(0).item().log(), "third\n");
  EXPECT_EQ(r2.publish_logs(0).total_size(), 19u);
  EXPECT_EQ(r2.publish_logs(1).item().log(), "b\n");
  EXPECT_TRUE(EndsLog(r2));
}

TEST(PipelinePoll, AStageCutByTheBudgetSaysItHasMore) {
  TempState state;
  Pipeline p(WebJob({"a"}), 1, state.store);
  p.Append(0, "aaaa\nbbbb\n");
  p.CompleteStage(0);
  auto r = p.Poll({}, 6);
  ASSERT_EQ(r.publish_logs_size(), 1);
  EXPECT_EQ(r.publish_logs(0).item().log(), "aaaa\n");
  // The stage is complete, but "bbbb\n" is still unsent. With its line feed escaped, "aaaa\n"
  // fills the budget of 6 exactly.
  EXPECT_TRUE(r.publish_logs(0).item().has_next());
  EXPECT_FALSE(EndsLog(r));
}

TEST(StageStart, ParsesTwoDecimalNumbers) {
  EXPECT_EQ(ParseStageStart("12_340"), std::make_pair(uint64_t{12}, uint64_t{340}));
  // "1_-2" matters because strtoull and its like accept a minus sign and wrap the value to a huge
  // offset.
  for (const char* bad : {"", "12", "12_", "_3", "1_2_3", "a_1", "1_-2"}) {
    EXPECT_FALSE(ParseStageStart(bad)) << bad;
  }
}

}  // namespace
}  // namespace localdeploy
