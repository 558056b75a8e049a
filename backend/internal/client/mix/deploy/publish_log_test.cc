#include "internal/client/mix/deploy/publish_log.h"

#include "internal/client/mix/deploy/sse.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/test_support.h"
#include "internal/interrupt/interrupt.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "support/raw_server.h"

namespace deploy {
namespace {

using Rsp = pb::GetPublishLogRsp;

constexpr Duration kLimit{5000};
constexpr char kRetry[] = "connection disconnect. retry...\n";
constexpr char kFallback[] = "connection disconnect, reconnect error. use fallback...\n";

// ------------------------------------------------------------------ server

using testsupport::HeaderOf;
using testsupport::Request;

// The Deploy service's log endpoints on 127.0.0.1. The n-th stream GET runs
// the n-th stream script and the n-th poll POST the n-th poll script; the
// last script of each list serves every later request.
class LogServer {
 public:
  using Conn = testsupport::RawServer::Conn;
  using Script = testsupport::RawServer::Script;

  LogServer(std::vector<Script> streams, std::vector<Script> polls = {})
      : raw_([streams = testsupport::InTurn(std::move(streams)),
              polls = testsupport::InTurn(std::move(polls))](const Request& r) mutable {
          return r.method == "POST" ? polls(r) : streams(r);
        }) {}

  int port() const { return raw_.port(); }

  std::vector<Request> Requests(const std::string& method) {
    std::vector<Request> out;
    for (auto& r : raw_.Requests()) {
      if (r.method == method) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  testsupport::RawServer raw_;
};

// A stream that answers 200 and sends bytes, then waits for the client to go.
LogServer::Script Stream(std::string bytes) {
  return [bytes](LogServer::Conn& c) {
    c.Status(200);
    c.Chunk(bytes);
    c.WaitGone();
  };
}

// A stream that answers 200, sends bytes, then breaks off partway through a
// chunk that carries partial.
LogServer::Script Cut(std::string bytes, std::string partial) {
  return [bytes, partial](LogServer::Conn& c) {
    c.Status(200);
    c.Chunk(bytes);
    c.CutMidChunk(partial);
  };
}

LogServer::Script Status(int code) {
  return [code](LogServer::Conn& c) { c.Status(code); };
}

LogServer::Script Poll(int code, std::string body) {
  return [code, body](LogServer::Conn& c) { c.Json(code, body); };
}

// ------------------------------------------------------------------ fixture

// Back-off short enough for tests, a give-up that comes soon, quick polls.
PublishLogOptions Fast() {
  PublishLogOptions o;
  o.Timings.InitialInterval = std::chrono::milliseconds(1);
  o.Timings.MaxInterval = std::chrono::milliseconds(5);
  o.Timings.GiveUpAfter = std::chrono::milliseconds(100);
  o.Timings.ConnectionEvery = std::chrono::milliseconds(1);
  o.Poll.Interval = std::chrono::milliseconds(1);
  o.Poll.RetryInitial = std::chrono::milliseconds(1);
  o.Poll.RetryMax = std::chrono::milliseconds(4);
  return o;
}

// What one log handed its sink, and a hook that sees each response as it
// comes (to let a server script go on only once an event has been taken).
struct Seen : testing::RecordingSink::Seen {
  std::function<void(const std::string&)> onResponse;
};

class HookedSink : public LogSink {
 public:
  explicit HookedSink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  bool OnResponse(Rsp& rsp, LogTexts texts) override {
    FillTexts(rsp, texts);
    seen_->responses.push_back(rsp.ShortDebugString());
    if (seen_->onResponse) seen_->onResponse(seen_->responses.back());
    return true;
  }
  void OnEnd(const std::string& error) override {
    ++seen_->ends;
    seen_->endError = error;
  }
  void OnTrouble(const LogTrouble& trouble) override {
    seen_->troubles.push_back(trouble.what + (trouble.hint.empty() ? "" : " | " + trouble.hint));
  }

 private:
  std::shared_ptr<Seen> seen_;
};

class PublishLogTest : public ::testing::Test {
 protected:
  // Points the endpoint at server (plain HTTP) for the length of the test.
  void UseServer(const LogServer& server) { UsePort(server.port()); }
  void UsePort(int port) {
    env_.Set("SERVER_HOST", "127.0.0.1");
    env_.Set("SERVER_PORT", std::to_string(port));
    env_.Set("SERVER_USE_SSL", "false");
    InitEndpoint();
  }

  static pb::GetPublishLogReq Request(std::vector<std::string> stageStarts = {},
                                      const std::string& service = "web") {
    pb::GetPublishLogReq req;
    req.mutable_header()->set_user_id(9);
    req.mutable_header()->set_cookie("sid=abc");
    req.set_service(service);
    req.set_env_name("dev");
    req.set_project_id(42);
    for (auto& s : stageStarts) req.add_stage_starts(s);
    return req;
  }

  // Follows one log to its end in a loop of its own; what it printed goes
  // to *printed when asked for.
  static std::vector<std::string> Follow(const pb::GetPublishLogReq& request,
                                         const PublishLogOptions& options,
                                         std::string* printed = nullptr,
                                         std::shared_ptr<Seen> seen = nullptr) {
    if (!seen) seen = std::make_shared<Seen>();
    LogLoop loop(options);
    auto added = loop.GetPublishLog(Context::Background(), request, kLimit,
                                    std::make_unique<HookedSink>(seen));
    EXPECT_TRUE(added.ok()) << added.error();
    testing::StdoutCapture out;
    auto ending = loop.Run();
    if (printed != nullptr) *printed = out.Finish();
    EXPECT_TRUE(ending.ok()) << ending.error();
    EXPECT_TRUE(ending.ok() && ending->allEnded());
    EXPECT_EQ(seen->ends, 1) << "the end comes once";
    return seen->responses;
  }

  void TearDown() override { InitEndpoint(); }

  testing::ScopedEnv env_;
};

// The expected form of a response, from the JSON of a stream event.
std::string Event(const std::string& json) {
  Rsp rsp;
  auto st = jsoncodec::DecodeStreamEvent(json, &rsp);
  EXPECT_TRUE(st.ok()) << json << ": " << st.error();
  return rsp.ShortDebugString();
}

std::string MessageOnly(const std::string& message) {
  Rsp rsp;
  rsp.set_message(message);
  return rsp.ShortDebugString();
}

const char kOne[] =
    R"({"publish_logs":[{"stage_id":1,"total_size":4,"item":{"log":"one","has_next":true}}]})";
const char kTwo[] =
    R"({"publish_logs":[{"stage_id":1,"total_size":8,"item":{"log":"two","has_next":true}}]})";
const char kDone[] = R"({"publish_logs":[{"stage_id":1,"total_size":12,"item":{"log":"done"}}]})";

// An event with an id.
std::string Ev(int id, const std::string& json) {
  return "id: " + std::to_string(id) + "\ndata: " + json + "\n\n";
}

std::string Times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ------------------------------------------------------------------ tests

TEST_F(PublishLogTest, StreamPathCarriesTheCursorUnescaped) {
  struct Case {
    const char* name;
    std::vector<std::string> stageStarts;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"empty_cursor",
       {},
       "/api/deployment/publish/logs/sse?projectId=42&env=dev&service=web&stageStarts="},
      // A later start of the same stage replaces the earlier one in place.
      {"one_entry_per_stage",
       {"3_0", "5_10", "3_7"},
       "/api/deployment/publish/logs/sse?projectId=42&env=dev&service=web"
       "&stageStarts=3_7&stageStarts=5_10"},
      {"parts_not_checked",
       {"_", "a/b_%41"},
       "/api/deployment/publish/logs/sse?projectId=42&env=dev&service=web"
       "&stageStarts=_&stageStarts=a/b_%41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogServer server({Stream("event: close\n\n")});
    UseServer(server);
    std::string printed;
    EXPECT_TRUE(Follow(Request(c.stageStarts), Fast(), &printed).empty());
    EXPECT_EQ(printed, "");
    const auto gets = server.Requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].target, c.target);
    EXPECT_EQ(HeaderOf(gets[0].head, "Cookie"), "sid=abc");
    EXPECT_EQ(HeaderOf(gets[0].head, "Accept"), "text/event-stream");
    EXPECT_EQ(HeaderOf(gets[0].head, "Cache-Control"), "no-cache");
    EXPECT_EQ(HeaderOf(gets[0].head, "Connection"), "keep-alive");
    EXPECT_EQ(HeaderOf(gets[0].head, "Last-Event-ID"), std::nullopt);
    EXPECT_TRUE(server.Requests("POST").empty());
  }
}

TEST_F(PublishLogTest, RejectsAnInvalidStageStartAndStartsNothing) {
  LogServer server({Stream("event: close\n\n")});
  UseServer(server);
  for (const std::vector<std::string>& starts :
       std::vector<std::vector<std::string>>{{"3"}, {"1_2_3"}, {""}, {"1_0", "2"}, {"__"}}) {
    SCOPED_TRACE(::testing::PrintToString(starts));
    LogLoop loop(Fast());
    auto seen = std::make_shared<Seen>();
    auto added = loop.GetPublishLog(Context::Background(), Request(starts), kLimit,
                                    std::make_unique<HookedSink>(seen));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), "param stageStart invalid");
    auto ending = loop.Run();
    ASSERT_TRUE(ending.ok());
    EXPECT_TRUE(ending->allEnded());
    EXPECT_EQ(seen->ends, 0);
  }
  EXPECT_TRUE(server.Requests("GET").empty());
}

// How servers and fronts end or break a stream. Each case runs many times,
// so that an order that only some runs take (the end of the response before
// or after the last event is judged) shows.
TEST_F(PublishLogTest, EveryWayAStreamEndsGivesTheLogOnceAndEndsIt) {
  struct Case {
    const char* name;
    std::vector<LogServer::Script> streams;
    std::vector<LogServer::Script> polls;
    std::vector<std::string> want;  // the JSON of each response
    std::string printed;
    std::size_t gets;
    std::string pollStarts;  // the stage starts of the first poll, if one is made
  };
  const std::string retry3 = Times(3, kRetry);
  const std::string endless(16 * 1024, 'x');
  const std::vector<Case> cases = {
      {"close_then_end_at_once",
       {[](LogServer::Conn& c) {
         c.Status(200);
         c.Chunk(Ev(1, kOne) + "event: close\n\n");
         c.Finish();
       }},
       {},
       {kOne},
       "",
       1,
       ""},
      {"close_kept_open", {Stream(Ev(1, kOne) + "event: close\n\n")}, {}, {kOne}, "", 1, ""},
      {"end_test_then_end",
       {[](LogServer::Conn& c) {
         c.Status(200);
         c.Chunk(Ev(1, kOne) + Ev(2, kDone));
         c.Finish();
       }},
       {},
       {kOne, kDone},
       "",
       1,
       ""},
      // A break after the log ended starts neither a reconnection nor polling.
      {"end_test_then_cut", {Cut(Ev(1, kDone), "id: 2\ndata: {")}, {}, {kDone}, "", 1, ""},
      // HTTP/1.0 and fronts that buffer: the body ends with the connection.
      {"http10_close_then_close",
       {[](LogServer::Conn& c) {
         c.Raw("HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + Ev(1, kOne) +
               "event: close\n\n");
       }},
       {},
       {kOne},
       "",
       1,
       ""},
      {"http10_end_test_then_close",
       {[](LogServer::Conn& c) {
         c.Raw("HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + Ev(1, kOne) +
               Ev(2, kDone));
       }},
       {},
       {kOne, kDone},
       "",
       1,
       ""},
      // Comment blocks before any id are no events.
      {"keep_alive_comments",
       {Stream(": ping\n\n" + std::string("data: ") + kOne +
               "\n\n: ping\n\n: ping\n\ndata: " + kDone + "\n\n")},
       {},
       {kOne, kDone},
       "",
       1,
       ""},
      {"404_then_200",
       {Status(404), Status(503), Stream(Ev(1, kOne) + Ev(2, kDone))},
       {},
       {kOne, kDone},
       "",
       3,
       ""},
      {"cut_mid_event",
       {Cut(Ev(1, kOne), "id: 2\ndata: {\"pub"), Stream(Ev(2, kTwo) + Ev(3, kDone))},
       {},
       {kOne, kTwo, kDone},
       kRetry,
       2,
       ""},
      // A clean end is a break; connections that bring nothing new back
      // off, and the third in a row gives the stream up for polling, which
      // resumes after the last line seen.
      {"clean_end_without_close",
       {[](LogServer::Conn& c) {
          c.Status(200);
          c.Chunk(Ev(1, kOne));
          c.Finish();
          c.WaitGone();
        },
        [](LogServer::Conn& c) {
          c.Status(200);
          c.Finish();
          c.WaitGone();
        }},
       {Poll(200, kDone)},
       {kOne, kDone},
       retry3 + kFallback,
       4,
       R"("stage_starts":["1_4"])"},
      // A server that ignores Last-Event-ID replays the log: bounded.
      {"replay_ignoring_last_event_id",
       {[](LogServer::Conn& c) {
         c.Status(200);
         c.Chunk(Ev(1, kOne));
         c.Finish();
         c.WaitGone();
       }},
       {Poll(200, kDone)},
       {kOne, kDone},
       retry3 + kFallback,
       4,
       R"("stage_starts":["1_4"])"},
      // The poll has no limit on one response and resumes at the cursor.
      {"event_over_the_limit",
       {Stream(Ev(1, kOne) + "id: 2\ndata: " + std::string(SSEParser::kMaxEventBytes, 'x') +
               "\n\n")},
       {Poll(200, kDone)},
       {kOne, kDone},
       kFallback,
       1,
       R"("stage_starts":["1_4"])"},
      {"data_line_never_ends",
       {[endless](LogServer::Conn& c) {
         c.Status(200);
         c.Chunk(Ev(1, kOne) + "data: ");
         for (int i = 0; i < 64; ++i) {
           if (!c.Chunk(endless)) break;
         }
         c.WaitGone();
       }},
       {Poll(200, kDone)},
       {kOne, kDone},
       kFallback,
       1,
       R"("stage_starts":["1_4"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const auto& json : c.want) want.push_back(Event(json));
    for (int run = 0; run < 15; ++run) {
      SCOPED_TRACE(run);
      LogServer server(c.streams, c.polls);
      UseServer(server);
      std::string printed;
      EXPECT_EQ(Follow(Request(), Fast(), &printed), want);
      EXPECT_EQ(printed, c.printed);
      EXPECT_EQ(server.Requests("GET").size(), c.gets);
      const auto polls = server.Requests("POST");
      if (c.pollStarts.empty()) {
        EXPECT_TRUE(polls.empty());
      } else {
        ASSERT_EQ(polls.size(), 1u);
        EXPECT_NE(polls[0].body.find(c.pollStarts), std::string::npos) << polls[0].body;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

struct BreakCase {
  const char* name;
  std::function<void(LogServer::Conn&)> breakStream;
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class PublishLogBreakTest : public PublishLogTest,
                            public ::testing::WithParamInterface<BreakCase> {};

// Whatever ends the first connection, the log goes on from the event after
// the last one seen: nothing lost, nothing doubled.
TEST_P(PublishLogBreakTest, ReconnectsWithLastEventID) {
  std::promise<void> taken;
  auto takenFuture = taken.get_future().share();
  LogServer server({
      [&](LogServer::Conn& c) {
        c.Status(200);
        // One event split over two reads.
        c.Chunk(std::string("id: 1\ndata: ") + kOne);
        c.Chunk("\n\n");
        takenFuture.wait();  // a reset must not discard the event unread
        GetParam().breakStream(c);
      },
      Stream(std::string("id: 2\ndata: ") + kTwo + "\n\nid: 3\ndata: " + kDone + "\n\n"),
  });
  UseServer(server);
  auto seen = std::make_shared<Seen>();
  seen->onResponse = [&](const std::string&) {
    if (seen->responses.size() == 1) taken.set_value();
  };
  std::string printed;
  EXPECT_EQ(Follow(Request(), Fast(), &printed, seen),
            (std::vector<std::string>{Event(kOne), Event(kTwo), Event(kDone)}));
  EXPECT_EQ(printed, kRetry);

  const auto gets = server.Requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(HeaderOf(gets[0].head, "Last-Event-ID"), std::nullopt);
  EXPECT_EQ(HeaderOf(gets[1].head, "Last-Event-ID"), "1");
  EXPECT_EQ(HeaderOf(gets[1].head, "Cookie"), "sid=abc");
  EXPECT_TRUE(server.Requests("POST").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, PublishLogBreakTest,
    ::testing::Values(BreakCase{"cut_mid_event",
                                [](LogServer::Conn& c) { c.CutMidChunk("id: 2\ndata: {\"pub"); }},
                      BreakCase{"reset",
                                [](LogServer::Conn& c) {
                                  c.Chunk("id: 2\ndata: {");
                                  c.Reset();
                                }},
                      // A clean end of the body before the log ended is taken as a break.
                      BreakCase{"clean_end", [](LogServer::Conn& c) { c.Finish(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublishLogTest, SkipsUndecodableEventsWithADiagnosticLine) {
  const std::vector<std::string> bad = {
      "not json",
      R"({"publish_logs":[{"stage_id":"1"}]})",  // 64-bit integers must be numbers
      "",  // a comment-only block after an id reaches the log with no data
  };
  LogServer server({Stream("data: " + bad[0] + "\n\nid: 1\ndata: " + bad[1] +
                           "\n\n: keep-alive\n\ndata: " + kOne +
                           "\n\nevent: close\ndata: {not json either\n\n")});
  UseServer(server);
  std::string printed;
  EXPECT_EQ(Follow(Request(), Fast(), &printed), std::vector<std::string>{Event(kOne)});
  std::string want;
  for (const auto& data : bad) {
    Rsp scratch;
    auto st = jsoncodec::DecodeStreamEvent(data, &scratch);
    ASSERT_FALSE(st.ok()) << data;
    want += "unmarshal sse event error. err: " + st.error() + "\n";
  }
  EXPECT_EQ(printed, want);
}

TEST_F(PublishLogTest, EndTestDecidesWhetherTheStreamGoesOn) {
  const std::string after = R"({"message":"after"})";
  struct Case {
    const char* name;
    std::string event;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"one_stage_has_next_one_not",
       R"({"publish_logs":[{"stage_id":1,"item":{"has_next":true}},{"stage_id":2,"item":{"has_next":false}}]})",
       false},
      {"no_stage_has_next",
       R"({"publish_logs":[{"stage_id":1,"item":{"log":"a"}},{"stage_id":2,"item":{"log":"b"}}]})",
       true},
      {"every_stage_failed_though_one_has_next",
       R"({"publish_logs":[{"stage_id":1,"item":{"has_next":true,"has_error":true}},{"stage_id":2,"item":{"has_error":true}}]})",
       true},
      {"one_failed_one_goes_on",
       R"({"publish_logs":[{"stage_id":1,"item":{"has_error":true}},{"stage_id":2,"item":{"has_next":true}}]})",
       false},
      {"stage_without_item", R"({"publish_logs":[{"stage_id":1,"total_size":3}]})", true},
      {"empty_list", R"({"publish_logs":[]})", false},
      {"json_name_is_no_stage_log", R"({"PublishLogs":[{"stage_id":1}]})", false},
      {"item_and_log_in_any_case",
       R"({"publish_logs":[{"stage_id":1,"Item":{"Log":"x","HAS_NEXT":true}}]})", false},
      {"message_only", R"({"message":"temporarily broken"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogServer server({Stream("data: " + c.event + "\n\ndata: " + after + "\n\nevent: close\n\n")});
    UseServer(server);
    std::vector<std::string> want = {Event(c.event)};
    if (!c.ends) want.push_back(Event(after));
    EXPECT_EQ(Follow(Request(), Fast()), want);
    EXPECT_TRUE(server.Requests("POST").empty());
  }
}

TEST_F(PublishLogTest, PollsWithTheCursorOfTheLastResponse) {
  const std::string first =
      R"({"publish_logs":[{"stage_id":7,"total_size":100,"item":{"log":"a","has_next":true}},)"
      R"({"stage_id":8,"total_size":50,"item":{"log":"b","has_next":true}}]})";
  const std::string second =
      R"({"publish_logs":[{"stage_id":7,"total_size":100,"item":{"has_next":true}}]})";
  const std::string last = R"({"publish_logs":[{"stage_id":7,"total_size":120,"item":{"log":"c"}},)"
                           R"({"stage_id":8,"total_size":60,"item":{"log":"d"}}]})";
  // The stream never answers: the log comes by polling, without a word.
  LogServer server({Status(404)}, {Poll(200, first), Poll(200, second), Poll(200, last)});
  UseServer(server);
  std::string printed;
  EXPECT_EQ(Follow(Request({"7_10"}), Fast(), &printed),
            (std::vector<std::string>{Event(first), Event(second), Event(last)}));
  EXPECT_EQ(printed, "");

  const auto polls = server.Requests("POST");
  ASSERT_EQ(polls.size(), 3u);
  const std::string head =
      R"({"header":{"user_id":9,"cookie":"sid=abc"},"service":"web","env_name":"dev","project_id":42)";
  EXPECT_EQ(polls[0].target, "/api/deployment/publish/logs");
  EXPECT_EQ(HeaderOf(polls[0].head, "Cookie"), "sid=abc");
  EXPECT_EQ(polls[0].body, head + R"(,"stage_starts":["7_10"]})");
  EXPECT_EQ(polls[1].body, head + R"(,"stage_starts":["7_100","8_50"]})");
  EXPECT_EQ(polls[2].body, head + R"(,"stage_starts":["7_100","8_50"]})");
}

TEST_F(PublishLogTest, PollingEndsOnAnError) {
  struct Case {
    const char* name;
    LogServer::Script poll;
    std::vector<std::string> want;
    std::string printed;
    std::size_t posts;  // a failed request is asked again before the log ends
  };
  const std::size_t retried = 1 + Fast().Poll.Retries;
  const std::vector<Case> cases = {
      // {URL} stands for the poll's URL.
      {"status_500",
       Poll(500, "{}"),
       {MessageOnly("status code: 500 (Post \"{URL}\" answered \"HTTP/1.1 500 X\")")},
       "request publish log error. err: status code: 500 (Post \"{URL}\" answered \"HTTP/1.1 500 "
       "X\")\n",
       retried},
      {"undecodable",
       Poll(200, R"({"bogus":1})"),
       {MessageOnly(R"(unknown field "bogus" in ov.proto.api.deploy.GetPublishLogRsp)")},
       "request publish log error. err: unknown field \"bogus\" in "
       "ov.proto.api.deploy.GetPublishLogRsp\n",
       1},
      // The service's own error is handed on; printing it is the facade's job.
      {"message",
       Poll(200, R"({"message":"no such build"})"),
       {MessageOnly("no such build")},
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogServer server({Status(404)}, {c.poll});
    UseServer(server);
    const auto withURL = [&](std::string text) {
      const std::string url =
          "http://127.0.0.1:" + std::to_string(server.port()) + "/api/deployment/publish/logs";
      for (auto at = text.find("{URL}"); at != std::string::npos; at = text.find("{URL}")) {
        text.replace(at, 5, url);
      }
      return text;
    };
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(withURL(w));
    std::string printed;
    auto seen = std::make_shared<Seen>();
    EXPECT_EQ(Follow(Request(), Fast(), &printed, seen), want);
    EXPECT_EQ(printed, withURL(c.printed));
    // The log ended by the error, and says so.
    EXPECT_EQ(MessageOnly(seen->endError), want.back());
    const auto polls = server.Requests("POST");
    ASSERT_EQ(polls.size(), c.posts);
    // An empty cursor sends no stage starts at all.
    EXPECT_EQ(
        polls[0].body,
        R"({"header":{"user_id":9,"cookie":"sid=abc"},"service":"web","env_name":"dev","project_id":42})");
  }
}

TEST_F(PublishLogTest, FallsBackToPollingWhenTheStreamCannotBeReopened) {
  LogServer server({Cut(std::string("id: 1\ndata: ") + kOne + "\n\n", "id: 2"), Status(404)},
                   {Poll(200, kDone)});
  UseServer(server);
  std::string printed;
  EXPECT_EQ(Follow(Request(), Fast(), &printed),
            (std::vector<std::string>{Event(kOne), Event(kDone)}));
  EXPECT_EQ(printed, kFallback);
  const auto polls = server.Requests("POST");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_NE(polls[0].body.find(R"("stage_starts":["1_4"])"), std::string::npos) << polls[0].body;
}

// A cookie that would split the request can never be sent on the stream;
// the poll refuses it with a message that does not show it.
TEST_F(PublishLogTest, CookieThatWouldSplitTheRequestIsNeverSent) {
  LogServer server({Stream("event: close\n\n")});
  UseServer(server);
  auto request = Request();
  request.mutable_header()->set_cookie("a\r\nX-Evil: 1");
  std::string printed;
  auto got = Follow(request, Fast(), &printed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("invalid header field value"), std::string::npos) << got[0];
  EXPECT_EQ(printed.find("X-Evil"), std::string::npos) << printed;
  EXPECT_TRUE(server.Requests("GET").empty());
  EXPECT_TRUE(server.Requests("POST").empty());
}

// Many logs in one loop, each on its own stream: every log complete, in its
// order, ended once, on the loop's single thread.
TEST_F(PublishLogTest, FollowsManyLogsAtOnce) {
  auto piece = [](int service, int n, bool next) {
    return R"({"publish_logs":[{"stage_id":1,"total_size":)" + std::to_string(100 * n) +
           R"(,"item":{"log":"s)" + std::to_string(service) + "-" + std::to_string(n) +
           R"(","has_next":)" + (next ? "true" : "false") + "}}]}";
  };
  for (int services : {2, 10, 50}) {
    SCOPED_TRACE(services);
    testsupport::RawServer server(
        [&](const testsupport::Request& r) -> testsupport::RawServer::Script {
          const auto at = r.target.find("service=s");
          const int service = std::stoi(r.target.substr(at + 9));
          return [&piece, service](testsupport::RawServer::Conn& c) {
            c.Status(200);
            for (int n = 1; n <= 5; ++n) c.Chunk(Ev(n, piece(service, n, n < 5)));
            // Half the servers end the body at once, half keep it open.
            if (service % 2 == 0) {
              c.Finish();
            } else {
              c.WaitGone();
            }
          };
        });
    UsePort(server.port());
    LogLoop loop(Fast());
    std::vector<std::shared_ptr<Seen>> seen;
    for (int s = 0; s < services; ++s) {
      seen.push_back(std::make_shared<Seen>());
      ASSERT_TRUE(loop.GetPublishLog(Context::Background(), Request({}, "s" + std::to_string(s)),
                                     kLimit, std::make_unique<HookedSink>(seen.back())));
    }
    testing::StdoutCapture out;
    auto ending = loop.Run();
    ASSERT_TRUE(ending.ok()) << ending.error();
    EXPECT_TRUE(ending->allEnded());
    EXPECT_EQ(out.Finish(), "");
    for (int s = 0; s < services; ++s) {
      std::vector<std::string> want;
      for (int n = 1; n <= 5; ++n) want.push_back(Event(piece(s, n, n < 5)));
      EXPECT_EQ(seen[s]->responses, want) << "service " << s;
      EXPECT_EQ(seen[s]->ends, 1) << "service " << s;
    }
  }
}

// The first subscription gives up after its time without a word, and the
// log comes by polling: whether the stream refuses, or takes the request and
// never answers it.
TEST_F(PublishLogTest, StreamThatNeverAnswersLeadsToPollingSilently) {
  struct Case {
    const char* name;
    LogServer::Script stream;
  };
  const std::vector<Case> cases = {
      {"refused", Status(404)},
      {"silent", [](LogServer::Conn& c) { c.WaitGone(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogServer server({c.stream}, {Poll(200, kDone)});
    UseServer(server);
    PublishLogOptions options = Fast();
    options.Timings.GiveUpAfter = std::chrono::milliseconds(30);
    options.Timings.ConnectTimeout = std::chrono::milliseconds(20);
    std::string printed;
    EXPECT_EQ(Follow(Request(), options, &printed), std::vector<std::string>{Event(kDone)});
    EXPECT_EQ(printed, "");
    EXPECT_GE(server.Requests("GET").size(), 2u);  // retried with back-off first
  }
}

// Ctrl-C or SIGTERM ends the loop at once, whatever the logs are doing; the
// sinks hear no end (the logs did not end).
TEST_F(PublishLogTest, SignalEndsTheLoopAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    LogServer server({Stream(Ev(1, kOne))});
    UseServer(server);
    LogLoop loop(Fast());
    auto seen = std::make_shared<Seen>();
    std::promise<void> first;
    seen->onResponse = [&](const std::string&) { first.set_value(); };
    ASSERT_TRUE(loop.GetPublishLog(Context::Background(), Request(), kLimit,
                                   std::make_unique<HookedSink>(seen)));
    std::thread killer([&, f = first.get_future()]() mutable {
      f.wait();
      ::kill(::getpid(), sig);
    });
    auto ending = loop.Run();
    killer.join();
    ASSERT_TRUE(ending.ok()) << ending.error();
    EXPECT_EQ(ending->signal, sig);
    EXPECT_EQ(seen->responses, std::vector<std::string>{Event(kOne)});
    EXPECT_EQ(seen->ends, 0);
    interrupt::Reset();
  }
}

// A sink whose output is gone stops every log.
TEST_F(PublishLogTest, SinkThatCannotWriteStopsTheLoop) {
  class Gone : public LogSink {
   public:
    bool OnResponse(Rsp&, LogTexts) override { return false; }
    void OnEnd(const std::string&) override { ADD_FAILURE() << "no end after a stop"; }
  };
  LogServer server({Stream(Ev(1, kOne) + Ev(2, kTwo))});
  UseServer(server);
  LogLoop loop(Fast());
  ASSERT_TRUE(
      loop.GetPublishLog(Context::Background(), Request(), kLimit, std::make_unique<Gone>()));
  auto ending = loop.Run();
  ASSERT_TRUE(ending.ok());
  EXPECT_TRUE(ending->stopped);
}

// ------------------------------------------------------------------ servers
//
// What real servers and fronts do to a stream, and what the log must
// survive: every line once and in order, a bounded number of connections,
// an ending, and a word on standard error when a trouble lasts. Progress is
// judged by the cursor (how far each stage was handed on), not by event ids.

// A piece of stage 1 whose text ends at byte end of the stage's log.
std::string Piece(int end, const std::string& text, bool next = true) {
  return R"({"publish_logs":[{"stage_id":1,"total_size":)" + std::to_string(end) +
         R"(,"item":{"log":")" + text + R"(","has_next":)" + (next ? "true" : "false") + "}}]}";
}
const std::string kA = Piece(3, "one");
const std::string kB = Piece(6, "two");
const std::string kC = Piece(11, "three", false);

// Answers 200, sends bytes, ends the body cleanly.
LogServer::Script Ended(std::string bytes) {
  return [bytes](LogServer::Conn& c) {
    c.Status(200);
    c.Chunk(bytes);
    c.Finish();
    c.WaitGone();
  };
}

// Answers 200, sends bytes, stays quiet for a while, then ends the body as
// a front's idle time limit does.
LogServer::Script QuietThenCut(std::string bytes, std::chrono::milliseconds quiet) {
  return [bytes, quiet](LogServer::Conn& c) {
    c.Status(200);
    if (!bytes.empty()) c.Chunk(bytes);
    std::this_thread::sleep_for(quiet);
    c.CutMidChunk("");
  };
}

// The diagnostic of an event without log data (a retry: or comment block).
std::string EmptyEventLine() {
  Rsp scratch;
  auto st = jsoncodec::DecodeStreamEvent("", &scratch);
  return "unmarshal sse event error. err: " + st.error() + "\n";
}

TEST_F(PublishLogTest, EveryLineOnceWhateverTheServer) {
  struct Case {
    const char* name;
    std::vector<LogServer::Script> streams;
    std::vector<LogServer::Script> polls;
    std::vector<std::string> want;  // the JSON of each response handed on
    std::string printed;
    std::size_t gets;  // 0: as the timing goes
    std::size_t posts;
    std::vector<std::string> troubles;
    std::string firstPoll;  // a part of the first poll's body
    std::chrono::milliseconds quiet{10'000};
  };
  const std::string retry = kRetry;
  const std::string fallback = kFallback;
  const std::string refused404 =
      "the log stream was refused with status 404 (nope); trying again, then polling";
  auto newIDs = std::make_shared<std::atomic<int>>(0);
  const std::vector<Case> cases = {
      // Without ids there is no Last-Event-ID to resume from, and a server
      // that ignores the cursor in the path sends the log again.
      {"events_without_ids_replayed",
       {Ended("data: " + kA + "\n\ndata: " + kB + "\n\n")},
       {Poll(200, kC)},
       {kA, kB, kC},
       retry + retry + retry + fallback,
       4,
       1,
       {},
       R"("stage_starts":["1_6"])"},
      // A server resumes one event early: the event it sends again is not.
      {"same_id_replayed_after_a_cut",
       {Cut(Ev(1, kA) + Ev(2, kB), "id: 3\ndata: {"), Stream(Ev(2, kB) + Ev(3, kC))},
       {},
       {kA, kB, kC},
       retry,
       2,
       0,
       {},
       ""},
      // A server that cannot resume numbers the log anew after every cut.
      {"new_ids_after_every_cut",
       {[newIDs](LogServer::Conn& c) {
         const int n = newIDs->fetch_add(2);
         c.Status(200);
         c.Chunk(Ev(100 + n, kA) + Ev(101 + n, kB));
         c.CutMidChunk("id: x");
       }},
       {Poll(200, kC)},
       {kA, kB, kC},
       retry + retry + retry + fallback,
       4,
       1,
       {},
       ""},
      // retry: is part of the standard, no log: it never counts as progress.
      {"retry_block_then_clean_end",
       {Ended("retry: 3000\n\n")},
       {Poll(200, kC)},
       {kC},
       EmptyEventLine() + retry + EmptyEventLine() + retry + EmptyEventLine() + fallback,
       3,
       1,
       {},
       R"("project_id":42})"},
      // A poll that ignores the cursor answers with the log from the start.
      {"poll_ignores_the_cursor",
       {Status(404)},
       {Poll(200, kA), Poll(200, kA), Poll(200, Piece(6, "onetwo")),
        Poll(200, Piece(11, "onetwothree", false))},
       {kA, kB, kC},
       "",
       0,
       4,
       {refused404},
       ""},
      // A front cuts a quiet step at its idle time limit, again and again:
      // the log stays on the stream and resumes at the cursor.
      {"idle_cuts_in_a_row",
       {QuietThenCut(Ev(1, kA), std::chrono::milliseconds(150)),
        QuietThenCut("", std::chrono::milliseconds(150)),
        QuietThenCut("", std::chrono::milliseconds(150)),
        QuietThenCut("", std::chrono::milliseconds(150)), Stream(Ev(2, kB) + Ev(3, kC))},
       {},
       {kA, kB, kC},
       retry + retry + retry + retry,
       5,
       0,
       {},
       "",
       std::chrono::milliseconds(100)},
      {"one_poll_answered_502",
       {Status(404)},
       {Poll(502, "{}"), Poll(200, kC)},
       {kC},
       "",
       0,
       2,
       {refused404, "asking for the log failed: status code: 502"},
       ""},
      // The server's own words come with the status.
      {"stream_refused_with_503_every_time",
       {Status(503)},
       {Poll(200, kC)},
       {kC},
       "",
       0,
       1,
       {"the log stream was refused with status 503 (nope); trying again, then polling"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const auto& json : c.want) want.push_back(Event(json));
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(run);
      newIDs->store(0);
      LogServer server(c.streams, c.polls);
      UseServer(server);
      PublishLogOptions options = Fast();
      options.Timings.QuietConnection = c.quiet;
      std::string printed;
      auto seen = std::make_shared<Seen>();
      EXPECT_EQ(Follow(Request(), options, &printed, seen), want);
      EXPECT_EQ(printed, c.printed);
      EXPECT_EQ(seen->endError, "");
      const auto gets = server.Requests("GET");
      if (c.gets != 0) {
        EXPECT_EQ(gets.size(), c.gets);
      }
      const auto polls = server.Requests("POST");
      EXPECT_EQ(polls.size(), c.posts);
      if (!c.firstPoll.empty() && !polls.empty()) {
        EXPECT_NE(polls[0].body.find(c.firstPoll), std::string::npos) << polls[0].body;
      }
      ASSERT_EQ(seen->troubles.size(), c.troubles.size())
          << ::testing::PrintToString(seen->troubles);
      for (std::size_t i = 0; i < c.troubles.size(); ++i) {
        EXPECT_EQ(seen->troubles[i].rfind(c.troubles[i], 0), 0u) << seen->troubles[i];
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Every reconnection carries the cursor twice: in the path, for a server
// that ignores Last-Event-ID, and as the last id.
TEST_F(PublishLogTest, ReconnectionCarriesTheCursor) {
  LogServer server({Cut(Ev(7, kA) + Ev(8, kB), "id: 9"), Stream(Ev(9, kC))});
  UseServer(server);
  EXPECT_EQ(Follow(Request({"1_0"}), Fast()),
            (std::vector<std::string>{Event(kA), Event(kB), Event(kC)}));
  const auto gets = server.Requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_TRUE(gets[0].target.ends_with("&stageStarts=1_0")) << gets[0].target;
  EXPECT_TRUE(gets[1].target.ends_with("&stageStarts=1_6")) << gets[1].target;
  EXPECT_EQ(HeaderOf(gets[1].head, "Last-Event-ID"), "8");
}

// A server that takes every connection, hands over one new piece and ends:
// each connection is progress, yet the log opens them no faster than the
// connection rate allows after the first burst.
TEST_F(PublishLogTest, ConnectionsStayWithinTheRate) {
  constexpr int kPieces = 10;
  auto served = std::make_shared<std::atomic<int>>(0);
  LogServer server({[served](LogServer::Conn& c) {
    const int n = ++*served;
    c.Status(200);
    c.Chunk("data: " + Piece(n, "x", n < kPieces) + "\n\n");
    c.Finish();
    c.WaitGone();
  }});
  UseServer(server);
  PublishLogOptions options = Fast();
  options.Timings.ConnectionEvery = std::chrono::milliseconds(30);
  options.Timings.ConnectionBurst = 3;
  std::string printed;
  const auto got = Follow(Request(), options, &printed);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kPieces));
  EXPECT_EQ(printed, Times(kPieces - 1, kRetry));
  const auto gets = server.Requests("GET");
  ASSERT_EQ(gets.size(), static_cast<std::size_t>(kPieces));
  for (int i = options.Timings.ConnectionBurst; i < kPieces; ++i) {
    // The i-th connection comes no sooner than the rate allows. The times
    // are the server's: a first request read late on a busy machine makes
    // the later ones look early, so half a period is allowed for that,
    // which still tells a burst too large by one.
    const auto after = gets[i].at - gets[0].at;
    EXPECT_GE(after + options.Timings.ConnectionEvery / 2,
              options.Timings.ConnectionEvery * (i - options.Timings.ConnectionBurst + 1))
        << "connection " << i;
  }
}

// Every poll fails: asked again over the retries, then the log ends by the
// error, which the end names.
TEST_F(PublishLogTest, PollThatKeepsFailingEndsTheLogByItsError) {
  LogServer server({Status(404)}, {Poll(502, "{}")});
  UseServer(server);
  std::string printed;
  auto seen = std::make_shared<Seen>();
  const auto got = Follow(Request(), Fast(), &printed, seen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(seen->endError.find("status code: 502"), std::string::npos) << seen->endError;
  EXPECT_EQ(got[0], MessageOnly(seen->endError));
  EXPECT_EQ(printed, "request publish log error. err: " + seen->endError + "\n");
  EXPECT_EQ(server.Requests("POST").size(), 1u + Fast().Poll.Retries);
  ASSERT_EQ(seen->troubles.size(), 2u);
  EXPECT_EQ(seen->troubles[1].rfind("asking for the log failed: status code: 502", 0), 0u);
}

// Nothing listens at the address: the user hears where the tool looked and
// what chooses it, and the log ends by the error instead of waiting on.
TEST_F(PublishLogTest, NothingListeningSaysWhereAndEnds) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);  // bound, never listening: refused
  UsePort(port);
  auto seen = std::make_shared<Seen>();
  std::string printed;
  const auto got = Follow(Request(), Fast(), &printed, seen);
  close(fd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(seen->endError.find("Couldn't connect"), std::string::npos) << seen->endError;
  ASSERT_GE(seen->troubles.size(), 1u);
  EXPECT_EQ(seen->troubles[0].rfind("the log stream could not be opened: ", 0), 0u)
      << seen->troubles[0];
  EXPECT_NE(seen->troubles[0].find(" | skiffctl: could not connect to the Deploy service at "
                                   "http://127.0.0.1:" +
                                   std::to_string(port)),
            std::string::npos)
      << seen->troubles[0];
}

}  // namespace
}  // namespace deploy
