// A stage log under what its line throws at it: lines longer than an event
// of the stream carries, bytes that JSON escapes, a file that cannot be
// written. Every line the log keeps reaches a reader in one piece, and a
// log that loses bytes says so and refuses more.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/localdeploy/logjson.h"
#include "internal/localdeploy/pipeline.h"
#include "internal/localdeploy/store.h"
#include "internal/localdeploy/test_state.h"

namespace localdeploy {
namespace {

// What one event of a log stream carries of the log (the server's budget).
constexpr std::size_t kEventBudget = 54000;

ServiceJob Job() {
  ServiceJob job;
  job.service = "web";
  job.env = "dev";
  job.build_id = "1";
  job.steps = {"a"};
  return job;
}

// Reads the stage to its end in pieces of the budget; each piece's text.
std::vector<std::string> Pieces(const Pipeline& p, std::size_t budget) {
  std::vector<std::string> out;
  StreamCursor at;
  while (auto piece = p.NextPiece(at, {}, budget)) {
    std::string text;
    for (const auto& l : piece->response.publish_logs()) text += l.item().log();
    out.push_back(text);
    at = piece->next;
    if (piece->last) break;
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendLogText(&out, text);
  return out;
}

TEST(LogWeight, IsTheLengthOfTheQuotedTextAndNeverLessInParts) {
  const std::string texts[] = {
      "plain line\n",
      "quotes \" \\ \t\r\n<&> \x01\x7f",
      "utf-8: \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9 \xE2\x80\xA8",
      "broken: \xE2\x82 \xFF \xC0\xAF \xED\xA0\x80 \xF0\x9F\x98",
  };
  for (const std::string& text : texts) {
    std::size_t whole = 0;
    EXPECT_EQ(FitLogText(text, SIZE_MAX, &whole), text.size());
    EXPECT_EQ(whole, Quoted(text).size() - 2) << text;
    for (std::size_t at = 0; at <= text.size(); ++at) {
      std::size_t head = 0;
      std::size_t tail = 0;
      FitLogText(std::string_view(text).substr(0, at), SIZE_MAX, &head);
      FitLogText(std::string_view(text).substr(at), SIZE_MAX, &tail);
      EXPECT_GE(head + tail, whole) << text << " split at " << at;
    }
    // A room that ends inside a sequence or an escape keeps it out whole.
    std::size_t used = 0;
    const std::size_t fit = FitLogText(text, whole - 1, &used);
    EXPECT_LT(fit, text.size());
    EXPECT_EQ(used, Quoted(text.substr(0, fit)).size() - 2) << text;
  }
}

TEST(LongLines, AreKeptUpToTheLimitWithAMarkerAndReadInOnePiece) {
  TempState state;
  Pipeline p(Job(), 1, state.store);
  // A line of 200,000 bytes that arrives in writes of every size, a line
  // of bytes JSON escapes six times over (over the limit in weight, not in
  // bytes), and short lines between them.
  const std::string long_line = std::string(200000, 'x') + "\n";
  for (std::size_t at = 0, n = 1; at < long_line.size(); at += n, n = n * 3 % 65537) {
    ASSERT_TRUE(p.Append(0, std::string_view(long_line).substr(at, n)));
  }
  ASSERT_TRUE(p.Append(0, "short\n" + std::string(20000, '<') + "\nlast without line feed"));
  ASSERT_TRUE(p.Append(0, std::string(100000, 'z')));
  p.CompleteStage(0);

  const auto pieces = Pieces(p, kEventBudget);
  std::string log;
  for (const std::string& piece : pieces) {
    log += piece;
    const std::string encoded = Quoted(piece);
    EXPECT_LE(encoded.size(), kEventBudget + 2) << "a piece within the event's budget";
    if (&piece != &pieces.back()) {
      EXPECT_TRUE(piece.ends_with("\n")) << "no line split";
    }
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t lf = log.find('\n', at);
    lines.push_back(log.substr(at, lf == std::string::npos ? lf : lf - at));
    at = lf == std::string::npos ? log.size() : lf + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  const std::size_t kept_x = lines[0].find_first_not_of('x');
  std::string marker = lines[0].substr(kept_x);
  ASSERT_TRUE(marker.starts_with("\xE2\x80\xA6 [") &&
              marker.ends_with(" bytes of this line left out]"))
      << marker;
  std::erase(marker, ',');
  EXPECT_EQ(std::stoul(marker.substr(5)), 200000 - kept_x) << "the kept and the left out";
  EXPECT_EQ(lines[1], "short");
  EXPECT_LE(Quoted(lines[2]).size(), kMaxLineWeight);
  EXPECT_TRUE(lines[2].ends_with(" bytes of this line left out]")) << lines[2].substr(0, 20);
  EXPECT_TRUE(lines[3].starts_with("last without line feedzzz"));
  EXPECT_TRUE(lines[3].ends_with(" bytes of this line left out]")) << "marked at the stage's end";
  for (const std::string& line : lines) EXPECT_LE(Quoted(line + "\n").size(), kMaxLineWeight);
}

TEST(LostLog, FailsWithTheReasonKeptInMemoryAndRefusesMore) {
  TempState state;
  Pipeline p(Job(), 1, state.store);
  // A file that takes no byte, as a full disk.
  ASSERT_EQ(::symlink("/dev/full", state.store->LogPath(1).c_str()), 0);
  EXPECT_FALSE(p.Append(0, "output\n"));
  const std::string why = p.LogLost(0);
  EXPECT_NE(why.find(state.store->LogPath(1).string()), std::string::npos) << why;
  EXPECT_NE(why.find("cannot be written"), std::string::npos) << why;
  EXPECT_FALSE(p.Append(0, "more\n")) << "nothing more goes to the log";
  EXPECT_EQ(p.LogLost(0), why);
  p.FailStage(0, "[skiffd] " + why);
  EXPECT_EQ(p.status().state, PipelineState::kFailed);
  const auto pieces = Pieces(p, kEventBudget);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "[skiffd] " + why + "\n") << "the reason, read from memory";
}

}  // namespace
}  // namespace localdeploy
