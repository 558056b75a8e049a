#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/skiffctl/internal/executor/executor.h"
#include "internal/client/mix/deploy/publish_log.h"
#include "proto/api/deploy/deploy.pb.h"
#include "support/masks.h"

namespace executor {
namespace {

// The defaults make {"x"} an ordinary line; {"", true} is a failure with no text.
struct Entry {
  const char* log;
  bool has_error = false;
  bool has_item = true;
};

external::LogBatch Batch(const std::vector<Entry>& entries) {
  external::LogBatch batch;
  for (const Entry& e : entries) {
    external::PublishLog& log = *batch.Add();
    log.set_stage_name("build");
    // Calling mutable_item() would create the item, so an entry without one must skip both setters
    // for OnBatch to see has_item() as false.
    if (!e.has_item) continue;
    log.mutable_item()->set_log(e.log);
    log.mutable_item()->set_has_error(e.has_error);
  }
  return batch;
}

// Hands the batches to a printer as the log loop does, then the end.
bool Print(const std::string& service, const std::vector<external::LogBatch>& batches,
           LogStyle style = {}) {
  LineBuffer buffer;
  LogPrinter printer(service, buffer, style);
  for (const auto& b : batches) EXPECT_TRUE(printer.OnBatch(b));
  printer.OnEnd("");
  return printer.failed();
}

// Each inner vector of batches is one OnBatch call; out includes the closing end line.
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
  testing::internal::CaptureStdout();
  const bool failed = Print("api", batches);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  EXPECT_EQ(failed, c.failed);
}

// The name becomes part of the test's name, so it must be unique and free of spaces. The error
// case shows that an empty log still prints its failure line, and that a later good batch does not
// reset failed().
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
  // With no line feed inside, this is one 70000-byte line that the printer must tag once and never
  // split.
  const std::string huge(70000, 'h');
  want += "[ api ] " + huge + "\n[ api ] after\nFailed: [ api ] publish error.\n";
  want += "[ api ] next\n[ api ] end.\n";

  std::vector<external::LogBatch> batches;
  batches.push_back(Batch({{many.c_str()}}));
  const std::string failing = huge + "\nafter";
  batches.push_back(Batch({{failing.c_str(), true}, {"next"}}));
  testing::internal::CaptureStdout();
  const bool failed = Print("api", batches);
  // Comparing inside EXPECT_TRUE keeps a mismatch from dumping both long strings.
  EXPECT_TRUE(testing::internal::GetCapturedStdout() == want) << "lines torn, lost or reordered";
  EXPECT_TRUE(failed);
}

// The time and the colours go in front of every line and around the tag
// and the failure line; the words stay those of the plain form.
TEST(FollowLogTest, StyleAddsTimeAndColourAroundTheSameWords) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(Print("api", {Batch({{"one\ntwo", true}})}, LogStyle{colour::Pen(true), true}));
  const std::string out = testsupport::MaskClocks(testing::internal::GetCapturedStdout(), "T ");
  const std::string tag = std::string(colour::ForName("api")) + "[ api ]\x1b[0m ";
  EXPECT_EQ(out, "T " + tag + "one\nT " + tag +
                     "two\nT \x1b[31mFailed: [ api ] publish error.\x1b[0m\nT " + tag + "end.\n");
}

TEST(SummaryTest, ElapsedReadsAtAGlance) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0.0s"},         {450, "0.4s"},         {9999, "9.9s"},        {10000, "10s"},
      {59999, "59s"},      {60000, "1m00s"},      {62000, "1m02s"},      {133000, "2m13s"},
      {3599999, "59m59s"}, {3600000, "1h00m00s"}, {3723000, "1h02m03s"}, {-5, "0.0s"},
  };
  for (const auto& [ms, want] : cases)
    EXPECT_EQ(Elapsed(std::chrono::milliseconds(ms)), want) << ms;
}

TEST(SummaryTest, EndOfARunCountsAndTimesEveryService) {
  using std::chrono::milliseconds;
  FollowOutcome ok;
  ok.took = {{"api", milliseconds(62000)}, {"site", milliseconds(133400)}};
  ok.total = milliseconds(133900);
  FollowOutcome failed = ok;
  failed.failedServices = {"site"};
  const std::string times = "  api    1m02s\n  site   2m13s\n";
  const struct {
    const FollowOutcome* outcome;
    bool colour;
    std::string want;
  } cases[] = {
      {&ok, false, "skiffctl: 2 of 2 services finished in 2m13s\n" + times},
      {&ok, true, "\x1b[32mskiffctl: 2 of 2 services finished in 2m13s\x1b[0m\n" + times},
      {&failed, false, "skiffctl: 1 of 2 services reported a failed stage: site\n" + times},
      {&failed, true,
       "\x1b[31mskiffctl: 1 of 2 services reported a failed stage: site\x1b[0m\n" + times},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndSummary(*c.outcome, colour::Pen(c.colour)), c.want);
  }
}

}  // namespace
}  // namespace executor

namespace executor {
namespace {

// What one batch of one piece prints, its text handed over as given.
std::string PrintedFrom(const deploy::LogText& text) {
  external::LogBatch batch = Batch({{""}});
  LineBuffer buffer;
  LogPrinter printer("api", buffer);
  const deploy::LogText texts[] = {text};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(printer.OnBatch(batch, texts));
  return testing::internal::GetCapturedStdout();
}

// A stream event's text reaches the printer still escaped and is decoded
// as it is printed: the lines are those of the decoded text, byte for byte,
// from any point on, however many chunks of output they fill.
TEST(FollowLogTest, EscapedTextPrintsAsItsDecodedText) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + std::string(90, '.') + "\n";
  const std::string texts[] = {
      "one\n\ntwo\n",
      "50%\r\n100%\rdone",
      "a <b> & \"c\"\t\\ \xc3\xa9 \xe4\xbd\xa0\n\n\x01"
      "end",
      big,
  };
  for (const std::string& text : texts) {
    std::string quoted;
    jsoncodec::AppendQuoted(&quoted, text);
    const jsoncodec::RawString raw{std::string_view(quoted).substr(1, quoted.size() - 2),
                                   text.size()};
    for (const std::size_t skip : {std::size_t{0}, std::size_t{1}, std::size_t{4}, text.size()}) {
      SCOPED_TRACE(text.substr(0, 40) + " from " + std::to_string(skip));
      const deploy::LogText escaped = deploy::LogText(raw).From(skip);
      EXPECT_EQ(escaped.size(), text.size() - skip);
      EXPECT_EQ(escaped.str(), text.substr(skip));
      EXPECT_EQ(PrintedFrom(escaped), PrintedFrom(deploy::LogText(text).From(skip)));
    }
  }
  EXPECT_EQ(PrintedFrom(deploy::LogText(std::string_view("x\\ny"))), "[ api ] x\\ny\n");
}

// What the printer must make of a text, written the plain way: each
// non-empty line, tagged, with its line end.
std::string TaggedLines(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    if (lf > at) out += "[ api ] " + text.substr(at, lf - at) + "\n";
    at = lf + 1;
  }
  return out;
}

// The printer copies sixteen bytes at a time and a few kilobytes a round:
// lines and escapes of every length, at every place against those steps,
// come out as they were sent, both as a stream's escaped text and as a
// poll's plain text.
TEST(FollowLogTest, TextOfEveryShapePrintsLineByLine) {
  const std::string alphabet[] = {"a",    "b",  "\t", "\"", "\\", "\xc3\xa9", "\xe4\xbd\xa0",
                                  "\x01", "\r", "\n", "\n", "/",  "\x7f"};
  std::uint64_t seed = 88172645463325252ull;  // xorshift: the same texts every run
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const std::size_t pieces = next() % (round < 190 ? 300 : 6000);
    for (std::size_t i = 0; i < pieces; ++i) {
      // Now and then a long run of plain bytes, to cross the copy steps.
      if (next() % 40 == 0) text += std::string(next() % 5000, 'x');
      text += alphabet[next() % std::size(alphabet)];
    }
    SCOPED_TRACE("round " + std::to_string(round));
    std::string quoted;
    jsoncodec::AppendQuoted(&quoted, text);
    const jsoncodec::RawString raw{std::string_view(quoted).substr(1, quoted.size() - 2),
                                   text.size()};
    const std::string want = TaggedLines(text);
    EXPECT_EQ(PrintedFrom(deploy::LogText(raw)), want);
    EXPECT_EQ(PrintedFrom(deploy::LogText(text)), want);
  }
}

}  // namespace
}  // namespace executor
