#include "internal/client/mix/deploy/sse.h"

#include "internal/client/mix/deploy/raw_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace deploy {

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

TEST(SSEParserTest, ParsesTheStreamWhereverItIsSplit) {
  for (const auto& c : ParseCases()) {
    SCOPED_TRACE(c.name);
    const std::string_view s(c.stream);
    for (std::size_t at = 0; at <= s.size(); ++at) {
      SSEParser parser;
      result::Status st;
      EXPECT_EQ(ParseAll(parser, {s.substr(0, at), s.substr(at)}, &st), c.want)
          << "split at " << at;
      EXPECT_TRUE(st.ok()) << st.error();
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    SSEParser parser;
    EXPECT_EQ(ParseAll(parser, bytes), c.want) << "byte by byte";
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
    for (std::size_t at : {std::size_t{0}, eol, std::min(eol + 1, s.size())}) {
      SSEParser parser;
      result::Status st;
      auto events = ParseAll(parser, {s.substr(0, at), s.substr(at)}, &st);
      if (c.fits) {
        EXPECT_TRUE(st.ok()) << st.error();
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

// ------------------------------------------------------------------ server

using testserver::HeaderOf;

// The event stream on 127.0.0.1: the n-th connection runs the n-th script
// (the last one serves every later connection).
class StreamServer {
 public:
  using Conn = testserver::RawServer::Conn;
  using Script = testserver::RawServer::Script;

  explicit StreamServer(std::vector<Script> scripts)
      : raw_(testserver::InTurn(std::move(scripts))) {}

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(raw_.port()) + "/sse?x=1"; }

  // The request heads, in the order they came.
  std::vector<std::string> Requests() {
    std::vector<std::string> heads;
    for (const auto& r : raw_.Requests()) heads.push_back(r.head);
    return heads;
  }

  void WaitServed(std::size_t n) { raw_.WaitServed(n); }

 private:
  testserver::RawServer raw_;
};

// Back-off short enough for tests that retry, and a give-up that comes soon.
SSETimings FastTimings() {
  SSETimings t;
  t.InitialInterval = std::chrono::milliseconds(1);
  t.MaxInterval = std::chrono::milliseconds(5);
  t.GiveUpAfter = std::chrono::milliseconds(100);
  return t;
}

// A back-off that no test outlasts: only Unsubscribe can end it.
SSETimings EndlessTimings() {
  SSETimings t;
  t.InitialInterval = std::chrono::hours(1);
  t.GiveUpAfter = std::chrono::hours(10);
  return t;
}

// What the handlers saw, read by the test after Unsubscribe joined them.
struct Seen {
  std::mutex mu;
  std::vector<std::string> disconnects;
  std::vector<std::uint64_t> ends;
  std::vector<result::Status> resubscribed;
  bool unsubscribed_after_resubscribe = false;
};

// ------------------------------------------------------------------ client

struct BreakCase {
  const char* name;
  std::function<void(StreamServer::Conn&)> break_stream;
  const char* reason;  // part of what the disconnect handler is told
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class SSEClientBreakTest : public ::testing::TestWithParam<BreakCase> {};

TEST_P(SSEClientBreakTest, ReconnectsWithLastEventIDAfterABreak) {
  // The break waits until the first event was taken, so that a reset cannot
  // discard it unread.
  channel::Chan<bool> taken;
  StreamServer server({
      [&](StreamServer::Conn& c) {
        c.Status(200);
        c.Chunk(": hello\n\nid: 1\ndata: one\n\n");
        taken.Recv();
        GetParam().break_stream(c);
      },
      [](StreamServer::Conn& c) {
        c.Status(200);
        c.Chunk("id: 2\ndata: two\n\n");
        c.WaitGone();
      },
  });
  Seen seen;
  SSEClient client(server.URL(), {{"Cookie", "sid=abc"}}, {}, FastTimings());
  client.OnDisconnect([&](const result::Error& why) {
    auto st = client.Subscribe();
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.disconnects.push_back(why.message);
    seen.resubscribed.push_back(st);
  });
  client.OnEnd([&](std::uint64_t delivered) {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.ends.push_back(delivered);
  });

  ASSERT_TRUE(client.Subscribe().ok());
  EXPECT_EQ(client.Events().Recv(), (SSEEvent{"1", "one", "", ""}));
  taken.Send(true);
  EXPECT_EQ(client.Events().Recv(), (SSEEvent{"2", "two", "", ""}));
  client.Unsubscribe();

  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /sse?x=1 HTTP/1.1");
  EXPECT_EQ(HeaderOf(requests[0], "Cache-Control"), "no-cache");
  EXPECT_EQ(HeaderOf(requests[0], "Accept"), "text/event-stream");
  EXPECT_EQ(HeaderOf(requests[0], "Connection"), "keep-alive");
  EXPECT_EQ(HeaderOf(requests[0], "Cookie"), "sid=abc");
  EXPECT_EQ(HeaderOf(requests[0], "Last-Event-ID"), std::nullopt);
  EXPECT_EQ(HeaderOf(requests[1], "Last-Event-ID"), "1");
  EXPECT_EQ(HeaderOf(requests[1], "Cookie"), "sid=abc");

  std::lock_guard<std::mutex> lock(seen.mu);
  ASSERT_EQ(seen.disconnects.size(), 1u);
  EXPECT_NE(seen.disconnects[0].find(GetParam().reason), std::string::npos) << seen.disconnects[0];
  EXPECT_TRUE(seen.resubscribed[0].ok());
  EXPECT_TRUE(seen.ends.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, SSEClientBreakTest,
    ::testing::Values(BreakCase{"body_cut_mid_event",
                                [](StreamServer::Conn& c) { c.CutMidChunk("id: 2\ndata: tw"); },
                                "outstanding read data"},
                      BreakCase{"reset",
                                [](StreamServer::Conn& c) {
                                  c.Chunk("id: 2\ndata: tw");
                                  c.Reset();
                                },
                                "Connection reset"},
                      BreakCase{"event_over_the_limit",
                                [](StreamServer::Conn& c) {
                                  c.Chunk("id: 2\ndata: " +
                                          std::string(SSEParser::kMaxEventBytes, 'x'));
                                  c.WaitGone();
                                },
                                "65536"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSEClientTest, RetriesUntilTheStreamAnswers200) {
  StreamServer server({
      [](StreamServer::Conn& c) { c.Status(404); },
      [](StreamServer::Conn& c) { c.Status(503); },
      [](StreamServer::Conn& c) {
        c.Status(200);
        c.Chunk("data: at last\n\n");
        c.WaitGone();
      },
  });
  SSETimings timings = FastTimings();
  timings.GiveUpAfter = std::chrono::hours(1);
  SSEClient client(server.URL(), {}, {}, timings);
  ASSERT_TRUE(client.Subscribe().ok());
  EXPECT_EQ(client.Events().Recv(), (SSEEvent{"", "at last", "", ""}));
  client.Unsubscribe();
}

TEST(SSEClientTest, ReportsACleanEndApartFromABreak) {
  StreamServer server({
      [](StreamServer::Conn& c) {
        c.Status(200);
        c.Chunk("id: 7\ndata: x\n\n");
        c.Finish();
        c.WaitGone();
      },
      [](StreamServer::Conn& c) {
        c.Status(200);
        c.Finish();
        c.WaitGone();
      },
  });
  Seen seen;
  channel::Chan<std::uint64_t> ends;
  SSEClient client(server.URL(), {}, {}, FastTimings());
  client.OnDisconnect([&](const result::Error& why) {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.disconnects.push_back(why.message);
  });
  // As the log pipeline does: a clean end after events is taken as a break.
  client.OnEnd([&](std::uint64_t delivered) {
    ends.Send(delivered);
    if (delivered > 0) {
      auto st = client.Subscribe();
      std::lock_guard<std::mutex> lock(seen.mu);
      seen.resubscribed.push_back(st);
    }
  });

  ASSERT_TRUE(client.Subscribe().ok());
  EXPECT_EQ(client.Events().Recv(), (SSEEvent{"7", "x", "", ""}));
  EXPECT_EQ(ends.Recv(), 1u);
  EXPECT_EQ(ends.Recv(), 0u);
  client.Unsubscribe();

  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(HeaderOf(requests[1], "Last-Event-ID"), "7");
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_TRUE(seen.disconnects.empty());
  ASSERT_EQ(seen.resubscribed.size(), 1u);
  EXPECT_TRUE(seen.resubscribed[0].ok());
}

// A port on which nothing listens.
std::string RefusingURL() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/sse";
}

TEST(SSEClientTest, GivesUpWithTheLastAttemptsError) {
  StreamServer server({[](StreamServer::Conn& c) { c.Status(404); }});
  struct Case {
    const char* name;
    std::string url;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"status", server.URL(), "event stream: status code 404"},
      {"refused", RefusingURL(), "event stream: Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSEClient client(c.url, {}, {}, FastTimings());
    auto st = client.Subscribe();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind(c.error, 0), 0u) << st.error();
    EXPECT_FALSE(client.Unsubscribed());
  }
}

TEST(SSEClientTest, RefusesAHeaderThatWouldSplitTheRequest) {
  StreamServer server({[](StreamServer::Conn& c) { c.Status(200); }});
  SSEClient client(server.URL(), {{"Cookie", "a\r\nX-Evil: 1"}}, {}, EndlessTimings());
  auto st = client.Subscribe();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "event stream: invalid header Cookie");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(SSEClientTest, HandsEveryAttemptToTheConfigureHook) {
  StreamServer server({[](StreamServer::Conn& c) {
    c.Status(200);
    c.Chunk("data: x\n\n");
    c.WaitGone();
  }});
  std::string seen_url;
  SSEClient client(
      server.URL(), {},
      [&](CURL* handle, const std::string& url) {
        seen_url = url;
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "hooked");
      },
      FastTimings());
  ASSERT_TRUE(client.Subscribe().ok());
  EXPECT_EQ(client.Events().Recv(), (SSEEvent{"", "x", "", ""}));
  client.Unsubscribe();
  EXPECT_EQ(seen_url, server.URL());
  EXPECT_EQ(HeaderOf(server.Requests().at(0), "User-Agent"), "hooked");
}

// Unsubscribe must end the subscription wherever it waits; a test that
// fails here hangs until the test's time limit.
TEST(SSEClientTest, UnsubscribeEndsTheSubscriptionWhereverItWaits) {
  struct Case {
    const char* name;
    StreamServer::Script script;
    bool connects;
    int events_to_take;
  };
  const std::vector<Case> cases = {
      {"in_back_off",
       [](StreamServer::Conn& c) {
         c.Status(404);
         c.WaitGone();
       },
       false, 0},
      {"on_a_quiet_stream",
       [](StreamServer::Conn& c) {
         c.Status(200);
         c.WaitGone();
       },
       true, 0},
      {"delivering_an_event",
       [](StreamServer::Conn& c) {
         c.Status(200);
         c.Chunk("id: 1\ndata: a\n\nid: 2\ndata: b\n\nid: 3\ndata: c\n\n");
         c.WaitGone();
       },
       true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamServer server({c.script});
    Seen seen;
    SSEClient client(server.URL(), {}, {}, EndlessTimings());
    client.OnDisconnect([&](const result::Error& why) {
      std::lock_guard<std::mutex> lock(seen.mu);
      seen.disconnects.push_back(why.message);
    });
    client.OnEnd([&](std::uint64_t delivered) {
      std::lock_guard<std::mutex> lock(seen.mu);
      seen.ends.push_back(delivered);
    });
    result::Status subscribed;
    std::thread subscriber([&] { subscribed = client.Subscribe(); });
    if (c.connects) {
      subscriber.join();
      ASSERT_TRUE(subscribed.ok()) << subscribed.error();
      for (int i = 0; i < c.events_to_take; ++i) ASSERT_TRUE(client.Events().Recv().has_value());
    } else {
      server.WaitServed(1);  // the attempt is over: the client is in its back-off
    }
    client.Unsubscribe();
    if (!c.connects) {
      subscriber.join();
      EXPECT_FALSE(subscribed.ok());
    }
    EXPECT_TRUE(client.Unsubscribed());
    EXPECT_EQ(client.Events().Recv(), std::nullopt);
    EXPECT_FALSE(client.Subscribe().ok());
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_TRUE(seen.disconnects.empty());
    EXPECT_TRUE(seen.ends.empty());
  }
}

// The disconnect handler of a log pipeline waits in Subscribe; when the log
// ends meanwhile, that reconnection must end too and say so.
TEST(SSEClientTest, UnsubscribeEndsAReconnectionInProgress) {
  StreamServer server({
      [](StreamServer::Conn& c) {
        c.Status(200);
        c.Chunk("id: 1\ndata: a\n\n");
        c.CutMidChunk("id: 2");
      },
      [](StreamServer::Conn& c) {
        c.Status(404);
        c.WaitGone();
      },
  });
  Seen seen;
  SSEClient client(server.URL(), {}, {}, EndlessTimings());
  client.OnDisconnect([&](const result::Error&) {
    auto st = client.Subscribe();
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.resubscribed.push_back(st);
    seen.unsubscribed_after_resubscribe = client.Unsubscribed();
  });
  ASSERT_TRUE(client.Subscribe().ok());
  EXPECT_EQ(client.Events().Recv(), (SSEEvent{"1", "a", "", ""}));
  server.WaitServed(2);  // the reconnection got its 404 and waits to retry
  client.Unsubscribe();

  std::lock_guard<std::mutex> lock(seen.mu);
  ASSERT_EQ(seen.resubscribed.size(), 1u);
  EXPECT_FALSE(seen.resubscribed[0].ok());
  EXPECT_TRUE(seen.unsubscribed_after_resubscribe);
  EXPECT_EQ(HeaderOf(server.Requests().at(1), "Last-Event-ID"), "1");
}

}  // namespace
}  // namespace deploy
