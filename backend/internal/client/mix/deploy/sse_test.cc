/*
 * Runs the stream parser over small hand-written streams and compares the events it emits with
 * exact expected lists. The table cases go through ParseAll cut in two at every position and again
 * one byte at a time, so a result may not depend on chunk borders or on the room reserved for
 * data. Separate tests start from a known id and probe the byte limit of one event on both sides,
 * where a failed parser must also refuse later input.
 */
#include "internal/client/mix/deploy/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace deploy {

// GoogleTest finds this by argument-dependent lookup, which searches deploy but not the unnamed
// namespace below, so it has to stay out here for failures to print readable events.
void PrintTo(const SSEEvent& ev, std::ostream* os) {
  *os << "{id=\"" << ev.ID << "\" event=\"" << ev.Event << "\" data=\"" << ev.Data << "\" retry=\""
      << ev.Retry << "\"}";
}

namespace {

// ------------------------------------------------------------------ parser

std::vector<SSEEvent> ParseAll(SSEParser& parser, const std::vector<std::string_view>& chunks,
                               result::Status* status = nullptr) {
  std::vector<SSEEvent> out;
  for (auto chunk : chunks) {
    auto st = parser.Feed(chunk, [&](SSEEvent ev) {
      out.push_back(std::move(ev));
      return true;
    });
    // The status is written only on failure, so the caller has to pass one that starts out ok.
    // Events emitted before the failure are still returned.
    if (!st) {
      if (status != nullptr) *status = st;
      break;
    }
  }
  return out;
}

struct ParseCase {
  const char* name;
  std::string stream;
  std::vector<SSEEvent> want;
};

std::vector<ParseCase> ParseCases() {
  using E = SSEEvent;
  using namespace std::string_literals;
  // Expected events list their values in the member order of SSEEvent: id, data, event name,
  // retry.
  return {
      {"lf", "data: hello\n\n", {E{"", "hello", "", ""}}},
      {"crlf_all_fields",
       "id: 1\r\nevent: log\r\nretry: 3000\r\ndata: a\r\n\r\n",
       {E{"1", "a", "log", "3000"}}},
      {"cr_only", "data: a\rdata: b\r\r", {E{"", "a\nb", "", ""}}},
      // "c\r" + "\r\n": the second CR is the empty line, its LF belongs to it.
      {"mixed_line_ends",
       "data: a\r\ndata: b\ndata: c\r\r\ndata: d\n\r\n",
       {E{"", "a\nb\nc", "", ""}, E{"", "d", "", ""}}},
      {"one_blank_dropped",
       "data:  two\ndata:none\ndata:\tx\n\n",
       {E{"", " two\nnone\n\tx", "", ""}}},
      {"comments_and_unknown_fields_ignored",
       ": hello\nfoo: bar\nData: no\ndata: x\n: bye\n\n",
       {E{"", "x", "", ""}}},
      {"line_without_colon_is_an_empty_field", "data\ndata: x\n\n", {E{"", "\nx", "", ""}}},
      {"id_carried_forward",
       "id: 9\ndata: a\n\ndata: b\n\nid: 10\nevent: close\n\n",
       {E{"9", "a", "", ""}, E{"9", "b", "", ""}, E{"10", "", "close", ""}}},
      // Before any id an empty block is dropped; after one it is an event.
      {"comment_only_block_after_an_id",
       ": ping\n\ndata:\nevent:\n\nid: 5\ndata: b\n\n: ping\n\n",
       {E{"5", "b", "", ""}, E{"5", "", "", ""}}},
      {"blank_lines_are_no_block", "\n\r\n\r\rid: 1\n\n\n\n\r\n", {E{"1", "", "", ""}}},
      {"later_field_wins", "event: a\nevent: b\nid: 1\nid: 2\ndata: x\n\n", {E{"2", "x", "b", ""}}},
      {"id_with_nul_ignored",
       "id: 3\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
       {E{"3", "a", "", ""}, E{"3", "b", "", ""}}},
      {"retry_alone_is_kept", "retry: soon\n\n", {E{"", "", "", "soon"}}},
      {"unfinished_block_is_not_an_event", "data: a\n\ndata: b\n", {E{"", "a", "", ""}}},
  };
}

// With room for an event's data taken up front (few streams) or not (many
// streams: the data is kept piece by piece until the event is whole), the
// events are the same.
TEST(SSEParserTest, ParsesTheStreamWhereverItIsSplit) {
  for (const auto& c : ParseCases()) {
    for (const std::size_t room : {SSEParser::kMaxEventBytes, std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", room " + std::to_string(room));
      const std::string_view s(c.stream);
      // The bound is inclusive: at 0 the first chunk is empty and at s.size() the second one is,
      // so feeding no bytes must change nothing.
      for (std::size_t at = 0; at <= s.size(); ++at) {
        SSEParser parser("", room);
        result::Status st;
        EXPECT_EQ(ParseAll(parser, {s.substr(0, at), s.substr(at)}, &st), c.want)
            << "split at " << at;
        EXPECT_TRUE(st.ok()) << st.error();
      }
      std::vector<std::string_view> bytes;
      for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
      SSEParser parser("", room);
      EXPECT_EQ(ParseAll(parser, bytes), c.want) << "byte by byte";
    }
  }
}

TEST(SSEParserTest, ResumesWithTheIDOfAnEarlierConnection) {
  SSEParser parser("41");
  EXPECT_EQ(ParseAll(parser, {": keep-alive\n\ndata: x\n\n"}),
            (std::vector<SSEEvent>{{"41", "", "", ""}, {"41", "x", "", ""}}));
  EXPECT_EQ(parser.LastID(), "41");
}

// Builds one event of exactly `bytes` bytes (its lines with their line ends)
// followed by the empty line that ends it.
std::string EventOfSize(std::size_t bytes, std::string_view eol) {
  // For 65536 bytes and LF this makes 65536 - 6 - 1 = 65529 x's. A size below the head plus the
  // line end would wrap the unsigned subtraction.
  const std::string head = "data: ";
  return head + std::string(bytes - head.size() - eol.size(), 'x') + std::string(eol) +
         std::string(eol);
}

TEST(SSEParserTest, LimitsOneEventTo65536Bytes) {
  constexpr std::size_t kMax = SSEParser::kMaxEventBytes;
  struct Case {
    const char* name;
    std::string stream;
    bool fits;
  };
  // The second event of lf_at_limit checks that the count restarts once an event ends. With CRLF
  // at kMax + 1, the CR is byte 65536 and the LF alone goes over.
  const std::vector<Case> cases = {
      {"lf_at_limit", EventOfSize(kMax, "\n") + EventOfSize(kMax, "\n"), true},
      {"crlf_at_limit", EventOfSize(kMax, "\r\n"), true},
      {"lf_over", EventOfSize(kMax + 1, "\n"), false},
      {"crlf_over_by_the_lf", EventOfSize(kMax + 1, "\r\n"), false},
      {"comment_lines_count", ": " + std::string(kMax, 'c') + "\ndata: x\n\n", false},
      {"endless_line", std::string(4 * kMax, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view s(c.stream);
    // Whole, and split right before and after the first line end.
    const std::size_t eol = std::min(s.find_first_of("\r\n"), s.size());
    // For CRLF, eol + 1 falls between the CR and its LF. The endless line has no line end, so eol
    // is s.size() and the last two splits coincide.
    for (std::size_t at : {std::size_t{0}, eol, std::min(eol + 1, s.size())}) {
      SSEParser parser;
      result::Status st;
      auto events = ParseAll(parser, {s.substr(0, at), s.substr(at)}, &st);
      if (c.fits) {
        EXPECT_TRUE(st.ok()) << st.error();
        // ASSERT leaves the test when there is no event, since front() on an empty vector is
        // undefined.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().Data.size(), kMax - 6 - (s[eol] == '\r' ? 2 : 1));
      } else {
        EXPECT_FALSE(st.ok());
        EXPECT_NE(st.error().find("65536"), std::string::npos) << st.error();
        EXPECT_TRUE(events.empty());
        // A broken stream stays broken.
        EXPECT_FALSE(parser.Feed("data: y\n\n", [](SSEEvent) { return true; }).ok());
      }
    }
  }
}

}  // namespace
}  // namespace deploy
