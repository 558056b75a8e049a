#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/skiffctl/internal/executor/executor.h"

namespace executor {
namespace {

struct Entry {
  const char* log;
  bool has_error = false;
  bool has_item = true;
};

external::LogBatch Batch(const std::vector<Entry>& entries) {
  external::LogBatch batch;
  for (const Entry& e : entries) {
    external::PublishLog& log = batch.emplace_back();
    log.set_stage_name("build");
    if (!e.has_item) continue;
    log.mutable_item()->set_log(e.log);
    log.mutable_item()->set_has_error(e.has_error);
  }
  return batch;
}

// Feeds batches through a real unbuffered channel from another thread, as
// the log pipeline does, and closes it after the last one.
class Producer {
 public:
  Producer(channel::Chan<external::LogBatch>& ch, std::vector<external::LogBatch> batches)
      : thread_([&ch, batches = std::move(batches)]() mutable {
          for (auto& b : batches) ch.Send(std::move(b));
          ch.Close();
        }) {}
  ~Producer() { thread_.join(); }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

 private:
  std::thread thread_;
};

struct FollowCase {
  const char* name;
  std::vector<std::vector<Entry>> batches;
  const char* out;
  bool failed;
};

class FollowLogTest : public testing::TestWithParam<FollowCase> {};

TEST_P(FollowLogTest, PrintsTaggedLinesThenEnd) {
  const FollowCase& c = GetParam();
  std::vector<external::LogBatch> batches;
  for (const auto& b : c.batches) batches.push_back(Batch(b));
  channel::Chan<external::LogBatch> ch;
  testing::internal::CaptureStdout();
  bool failed = false;
  {
    Producer producer(ch, std::move(batches));
    failed = followLog("api", ch);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  EXPECT_EQ(failed, c.failed);
}

INSTANTIATE_TEST_SUITE_P(
    All, FollowLogTest,
    testing::Values(FollowCase{"ClosedAtOnce", {}, "[ api ] end.\n", false},
                    FollowCase{"BlankLinesAndTrailingFeedPrintNothing",
                               {{{"one\n\ntwo\n"}}, {{"\n"}, {""}}},
                               "[ api ] one\n[ api ] two\n[ api ] end.\n",
                               false},
                    FollowCase{"CarriageReturnStaysInItsPiece",
                               {{{"50%\r\n100%\rdone"}}},
                               "[ api ] 50%\r\n[ api ] 100%\rdone\n[ api ] end.\n",
                               false},
                    FollowCase{"ErrorAfterItsLinesFollowingGoesOn",
                               {{{"step failed\n", true}, {"", true}}, {{"later"}}},
                               "[ api ] step failed\nFailed: [ api ] publish error.\n"
                               "Failed: [ api ] publish error.\n[ api ] later\n[ api ] end.\n",
                               true},
                    FollowCase{"EntryWithoutItemIsSilent",
                               {{{"", false, false}, {"x"}}},
                               "[ api ] x\n[ api ] end.\n",
                               false}),
    [](const testing::TestParamInfo<FollowCase>& info) { return info.param.name; });

// Batches far larger than one write: lines longer than a write's worth
// included, every line comes out whole, in order, and before the failure
// line of its entry.
TEST(FollowLogTest, LargeBatchesKeepEveryLineWholeAndInOrder) {
  std::string many;
  std::string want;
  for (int i = 0; i < 600; ++i) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(90, '.');
    many += line + "\n";
    want += "[ api ] " + line + "\n";
  }
  const std::string huge(70000, 'h');
  want += "[ api ] " + huge + "\n[ api ] after\nFailed: [ api ] publish error.\n";
  want += "[ api ] next\n[ api ] end.\n";

  std::vector<external::LogBatch> batches;
  batches.push_back(Batch({{many.c_str()}}));
  const std::string failing = huge + "\nafter";
  batches.push_back(Batch({{failing.c_str(), true}, {"next"}}));
  channel::Chan<external::LogBatch> ch;
  testing::internal::CaptureStdout();
  bool failed = false;
  {
    Producer producer(ch, std::move(batches));
    failed = followLog("api", ch);
  }
  EXPECT_TRUE(testing::internal::GetCapturedStdout() == want) << "lines torn, lost or reordered";
  EXPECT_TRUE(failed);
}

// Two services print at the same time: every line reaches standard output
// whole, and each service's lines keep their order.
TEST(FollowLogTest, ConcurrentFollowersNeverTearLines) {
  const std::string longText(200, 'x');
  std::vector<external::LogBatch> apiBatches;
  std::vector<external::LogBatch> webBatches;
  std::vector<std::string> apiWant;
  std::vector<std::string> webWant;
  for (int i = 0; i < 2000; ++i) {
    const std::string a = "a" + std::to_string(i) + longText;
    const std::string w = "w" + std::to_string(i) + longText;
    apiBatches.push_back(Batch({{a.c_str()}}));
    webBatches.push_back(Batch({{(w + "\n" + w).c_str()}}));
    apiWant.push_back("[ api ] " + a);
    webWant.push_back("[ web ] " + w);
    webWant.push_back("[ web ] " + w);
  }
  apiWant.push_back("[ api ] end.");
  webWant.push_back("[ web ] end.");

  channel::Chan<external::LogBatch> apiCh;
  channel::Chan<external::LogBatch> webCh;
  testing::internal::CaptureStdout();
  {
    Producer apiProducer(apiCh, std::move(apiBatches));
    Producer webProducer(webCh, std::move(webBatches));
    std::thread webFollower([&] { followLog("web", webCh); });
    followLog("api", apiCh);
    webFollower.join();
  }
  std::istringstream out(testing::internal::GetCapturedStdout());
  std::vector<std::string> apiGot;
  std::vector<std::string> webGot;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("[ api ] ", 0) == 0) {
      apiGot.push_back(line);
    } else if (line.rfind("[ web ] ", 0) == 0) {
      webGot.push_back(line);
    } else {
      ADD_FAILURE() << "torn line: " << line.substr(0, 40);
    }
  }
  EXPECT_TRUE(apiGot == apiWant) << "api lines torn or out of order";
  EXPECT_TRUE(webGot == webWant) << "web lines torn or out of order";
}

}  // namespace
}  // namespace executor
