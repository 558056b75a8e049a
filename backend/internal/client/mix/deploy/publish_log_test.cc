#include "internal/client/mix/deploy/publish_log.h"

#include "internal/client/mix/deploy/raw_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/test_support.h"
#include "internal/jsoncodec/jsoncodec.h"

namespace deploy {
namespace {

using Rsp = pb::GetPublishLogRsp;

constexpr Duration kLimit{5000};
constexpr char kRetry[] = "connection disconnect. retry...\n";
constexpr char kFallback[] = "connection disconnect, reconnect error. use fallback...\n";

// ------------------------------------------------------------------ server

using testing::StdoutCapture;
using testserver::HeaderOf;
using testserver::Request;

// The Deploy service's log endpoints on 127.0.0.1. The n-th stream GET runs
// the n-th stream script and the n-th poll POST the n-th poll script; the
// last script of each list serves every later request.
class LogServer {
 public:
  using Conn = testserver::RawServer::Conn;
  using Script = testserver::RawServer::Script;

  LogServer(std::vector<Script> streams, std::vector<Script> polls = {})
      : raw_([streams = testserver::InTurn(std::move(streams)),
              polls = testserver::InTurn(std::move(polls))](const Request& r) mutable {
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
  testserver::RawServer raw_;
};

// A stream that answers 200 and sends bytes, then waits for the client to go.
LogServer::Script Stream(std::string bytes) {
  return [bytes](LogServer::Conn& c) {
    c.Status(200);
    c.Chunk(bytes);
    c.WaitGone();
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
  o.PollInterval = std::chrono::milliseconds(1);
  return o;
}

class PublishLogTest : public ::testing::Test {
 protected:
  // Points the endpoint at server (plain HTTP) for the length of the test.
  void UseServer(const LogServer& server) {
    env_.Set("SERVER_HOST", "127.0.0.1");
    env_.Set("SERVER_PORT", std::to_string(server.port()));
    env_.Set("SERVER_USE_SSL", "false");
    InitEndpoint();
  }

  static pb::GetPublishLogReq Request(std::vector<std::string> stageStarts = {}) {
    pb::GetPublishLogReq req;
    req.mutable_header()->set_user_id(9);
    req.mutable_header()->set_cookie("sid=abc");
    req.set_service("web");
    req.set_env_name("dev");
    req.set_project_id(42);
    for (auto& s : stageStarts) req.add_stage_starts(s);
    return req;
  }

  // Reads the log to its close and lets the channel go, which joins the
  // pipeline: everything it would ever print has been printed by then.
  static std::vector<std::string> Drain(PublishLogChan& log) {
    std::vector<std::string> got;
    while (auto rsp = log->Recv()) got.push_back(rsp->ShortDebugString());
    log.reset();
    return got;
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
const char kDone[] = R"({"publish_logs":[{"stage_id":1,"total_size":9,"item":{"log":"done"}}]})";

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
    StdoutCapture out;
    auto log = GetPublishLog(Context::Background(), Request(c.stageStarts), kLimit, Fast());
    ASSERT_TRUE(log.ok()) << log.error();
    EXPECT_TRUE(Drain(*log).empty());
    EXPECT_EQ(out.Finish(), "");
    const auto gets = server.Requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].target, c.target);
    EXPECT_EQ(HeaderOf(gets[0].head, "Cookie"), "sid=abc");
    EXPECT_EQ(HeaderOf(gets[0].head, "Accept"), "text/event-stream");
    EXPECT_TRUE(server.Requests("POST").empty());
  }
}

TEST_F(PublishLogTest, RejectsAnInvalidStageStartAndStartsNothing) {
  LogServer server({Stream("event: close\n\n")});
  UseServer(server);
  for (const std::vector<std::string>& starts :
       std::vector<std::vector<std::string>>{{"3"}, {"1_2_3"}, {""}, {"1_0", "2"}, {"__"}}) {
    SCOPED_TRACE(::testing::PrintToString(starts));
    auto log = GetPublishLog(Context::Background(), Request(starts), kLimit, Fast());
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error(), "param stageStart invalid");
  }
  EXPECT_TRUE(server.Requests("GET").empty());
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
  channel::Chan<bool> taken;
  LogServer server({
      [&](LogServer::Conn& c) {
        c.Status(200);
        // One event split over two reads.
        c.Chunk(std::string("id: 1\ndata: ") + kOne);
        c.Chunk("\n\n");
        taken.Recv();  // a reset must not discard the event unread
        GetParam().breakStream(c);
      },
      Stream(std::string("id: 2\ndata: ") + kTwo + "\n\nid: 3\ndata: " + kDone + "\n\n"),
  });
  UseServer(server);
  StdoutCapture out;
  auto log = GetPublishLog(Context::Background(), Request(), kLimit, Fast());
  ASSERT_TRUE(log.ok()) << log.error();
  auto first = (*log)->Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ShortDebugString(), Event(kOne));
  taken.Send(true);
  EXPECT_EQ(Drain(*log), (std::vector<std::string>{Event(kTwo), Event(kDone)}));
  EXPECT_EQ(out.Finish(), kRetry);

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
                      BreakCase{"event_over_the_limit",
                                [](LogServer::Conn& c) {
                                  c.Chunk("id: 2\ndata: " +
                                          std::string(SSEParser::kMaxEventBytes, 'x'));
                                  c.WaitGone();
                                }},
                      // A clean end of the body before the log ended is taken as a break.
                      BreakCase{"clean_end", [](LogServer::Conn& c) { c.Finish(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublishLogTest, WaitsSilentlyForTheStreamToAnswer200) {
  LogServer server({Status(404), Status(503), Stream(std::string("data: ") + kDone + "\n\n")});
  UseServer(server);
  PublishLogOptions slow_give_up = Fast();
  slow_give_up.Timings.GiveUpAfter = std::chrono::hours(1);
  StdoutCapture out;
  auto log = GetPublishLog(Context::Background(), Request(), kLimit, slow_give_up);
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_EQ(Drain(*log), std::vector<std::string>{Event(kDone)});
  EXPECT_EQ(out.Finish(), "");
  EXPECT_TRUE(server.Requests("POST").empty());
}

TEST_F(PublishLogTest, SkipsUndecodableEventsWithADiagnosticLine) {
  const std::vector<std::string> bad = {
      "not json",
      R"({"publish_logs":[{"stage_id":"1"}]})",  // 64-bit integers must be numbers
      "",  // a comment-only block after an id reaches the pump with no data
  };
  LogServer server({Stream("data: " + bad[0] + "\n\nid: 1\ndata: " + bad[1] +
                           "\n\n: keep-alive\n\ndata: " + kOne +
                           "\n\nevent: close\ndata: {not json either\n\n")});
  UseServer(server);
  StdoutCapture out;
  auto log = GetPublishLog(Context::Background(), Request(), kLimit, Fast());
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_EQ(Drain(*log), std::vector<std::string>{Event(kOne)});
  std::string want;
  for (const auto& data : bad) {
    Rsp scratch;
    auto st = jsoncodec::DecodeStreamEvent(data, &scratch);
    ASSERT_FALSE(st.ok()) << data;
    want += "unmarshal sse event error. err: " + st.error() + "\n";
  }
  EXPECT_EQ(out.Finish(), want);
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
    auto log = GetPublishLog(Context::Background(), Request(), kLimit, Fast());
    ASSERT_TRUE(log.ok()) << log.error();
    std::vector<std::string> want = {Event(c.event)};
    if (!c.ends) want.push_back(Event(after));
    EXPECT_EQ(Drain(*log), want);
    EXPECT_TRUE(server.Requests("POST").empty());
  }
}

TEST_F(PublishLogTest, BreakAfterTheEndIsIgnored) {
  channel::Chan<bool> ended;
  LogServer server({[&](LogServer::Conn& c) {
    c.Status(200);
    c.Chunk(std::string("id: 1\ndata: ") + kDone + "\n\n");
    ended.Recv();
    c.CutMidChunk("id: 2\ndata: {");
  }});
  UseServer(server);
  StdoutCapture out;
  auto log = GetPublishLog(Context::Background(), Request(), kLimit, Fast());
  ASSERT_TRUE(log.ok()) << log.error();
  auto last = (*log)->Recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->ShortDebugString(), Event(kDone));
  EXPECT_FALSE((*log)->Recv().has_value());
  ended.Send(true);
  log->reset();
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(server.Requests("GET").size(), 1u);
  EXPECT_TRUE(server.Requests("POST").empty());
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
  StdoutCapture out;
  auto log = GetPublishLog(Context::Background(), Request({"7_10"}), kLimit, Fast());
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_EQ(Drain(*log), (std::vector<std::string>{Event(first), Event(second), Event(last)}));
  EXPECT_EQ(out.Finish(), "");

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
  };
  const std::vector<Case> cases = {
      {"status_500",
       Poll(500, "{}"),
       {MessageOnly("status code: 500")},
       "request publish log error. err: status code: 500\n"},
      {"undecodable",
       Poll(200, R"({"bogus":1})"),
       {MessageOnly(R"(unknown field "bogus" in ov.proto.api.deploy.GetPublishLogRsp)")},
       "request publish log error. err: unknown field \"bogus\" in "
       "ov.proto.api.deploy.GetPublishLogRsp\n"},
      // The service's own error is forwarded; printing it is the facade's job.
      {"message", Poll(200, R"({"message":"no such build"})"), {MessageOnly("no such build")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogServer server({Status(404)}, {c.poll});
    UseServer(server);
    StdoutCapture out;
    auto log = GetPublishLog(Context::Background(), Request(), kLimit, Fast());
    ASSERT_TRUE(log.ok()) << log.error();
    EXPECT_EQ(Drain(*log), c.want);
    EXPECT_EQ(out.Finish(), c.printed);
    const auto polls = server.Requests("POST");
    ASSERT_EQ(polls.size(), 1u);
    // An empty cursor sends no stage starts at all.
    EXPECT_EQ(
        polls[0].body,
        R"({"header":{"user_id":9,"cookie":"sid=abc"},"service":"web","env_name":"dev","project_id":42})");
  }
}

TEST_F(PublishLogTest, FallsBackToPollingWhenTheStreamCannotBeReopened) {
  struct Case {
    const char* name;
    std::vector<LogServer::Script> streams;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"reconnection_gives_up",
       {[](LogServer::Conn& c) {
          c.Status(200);
          c.Chunk(std::string("id: 1\ndata: ") + kOne + "\n\n");
          c.CutMidChunk("id: 2");
        },
        Status(404)},
       kFallback},
      {"clean_end_then_an_empty_clean_end",
       {[](LogServer::Conn& c) {
          c.Status(200);
          c.Chunk(std::string("id: 1\ndata: ") + kOne + "\n\n");
          c.Finish();
          c.WaitGone();
        },
        [](LogServer::Conn& c) {
          c.Status(200);
          c.Finish();
          c.WaitGone();
        }},
       std::string(kRetry) + kFallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogServer server(c.streams, {Poll(200, kDone)});
    UseServer(server);
    StdoutCapture out;
    auto log = GetPublishLog(Context::Background(), Request(), kLimit, Fast());
    ASSERT_TRUE(log.ok()) << log.error();
    EXPECT_EQ(Drain(*log), (std::vector<std::string>{Event(kOne), Event(kDone)}));
    EXPECT_EQ(out.Finish(), c.printed);
    const auto polls = server.Requests("POST");
    ASSERT_EQ(polls.size(), 1u);
    // The poll resumes where the stream's last event left the stage, so no
    // line is shown twice.
    EXPECT_NE(polls[0].body.find(R"("stage_starts":["1_4"])"), std::string::npos) << polls[0].body;
  }
}

// A consumer that lets the channel go early must not be left waiting for the
// pipeline's threads; a test that fails here hangs until its time limit.
TEST_F(PublishLogTest, DroppingTheChannelEarlyEndsThePipeline) {
  struct Case {
    const char* name;
    std::vector<LogServer::Script> streams;
    std::vector<LogServer::Script> polls;
  };
  PublishLogOptions slow = Fast();
  slow.PollInterval = std::chrono::hours(1);
  slow.Timings.GiveUpAfter = std::chrono::milliseconds(0);
  const std::vector<Case> cases = {
      {"streaming", {Stream(std::string("data: ") + kOne + "\n\ndata: " + kTwo + "\n\n")}, {}},
      {"polling", {Status(404)}, {Poll(200, kOne)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogServer server(c.streams, c.polls);
    UseServer(server);
    auto log = GetPublishLog(Context::Background(), Request(), kLimit, slow);
    ASSERT_TRUE(log.ok()) << log.error();
    auto first = (*log)->Recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->ShortDebugString(), Event(kOne));
    log->reset();
  }
}

}  // namespace
}  // namespace deploy
