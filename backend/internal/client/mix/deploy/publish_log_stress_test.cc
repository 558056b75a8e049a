// Repeats the races of the log loop: a server that sends "close" and ends the
// response at once (chunked, or an HTTP/1.0 body that ends with the
// connection), for two logs at a time. A run that loses an event, ends
// a log twice, reconnects or hangs fails (a hang by the test's time limit).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/publish_log.h"
#include "internal/client/mix/deploy/test_support.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "support/raw_server.h"

namespace deploy {
namespace {

constexpr char kOne[] =
    R"({"publish_logs":[{"stage_id":1,"total_size":4,"item":{"log":"one","has_next":true}}]})";

// Follows the logs of two services in one loop against the server on port;
// what each log handed its sink, and what the loop printed.
struct TwoLogs {
  std::vector<std::shared_ptr<testing::RecordingSink::Seen>> seen;
  std::string printed;
};
TwoLogs FollowTwo(testing::ScopedEnv& env, int port, const PublishLogOptions& options = {}) {
  env.Set("SERVER_HOST", "127.0.0.1");
  env.Set("SERVER_PORT", std::to_string(port));
  env.Set("SERVER_USE_SSL", "0");
  InitEndpoint();
  LogLoop loop(options);
  TwoLogs got;
  for (const char* service : {"api", "web"}) {
    pb::GetPublishLogReq request;
    request.set_service(service);
    got.seen.push_back(std::make_shared<testing::RecordingSink::Seen>());
    EXPECT_TRUE(loop.GetPublishLog(Context::Background(), request, std::chrono::seconds(5),
                                   std::make_unique<testing::RecordingSink>(got.seen.back())));
  }
  testing::StdoutCapture out;
  auto ending = loop.Run();
  got.printed = out.Finish();
  EXPECT_TRUE(ending.ok()) << ending.error();
  EXPECT_TRUE(ending.ok() && ending->allEnded());
  return got;
}

TEST(PublishLogStress, CloseThenEndOfTheResponseForTwoLogs) {
  testing::ScopedEnv env;
  pb::GetPublishLogRsp one;
  ASSERT_TRUE(jsoncodec::DecodeStreamEvent(kOne, &one));
  const std::vector<std::string> want = {one.ShortDebugString()};
  for (int run = 0; run < 250; ++run) {
    SCOPED_TRACE(run);
    // Odd runs: an HTTP/1.0 server, whose body ends with the connection,
    // in the same write as the last event.
    const bool http10 = run % 2 == 1;
    testsupport::RawServer server([http10](const testsupport::Request&) {
      return [http10](testsupport::RawServer::Conn& c) {
        const std::string events = std::string("id: 1\ndata: ") + kOne + "\n\nevent: close\n\n";
        if (http10) {
          c.Raw("HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + events);
          return;
        }
        c.Status(200);
        c.Chunk(events);
        c.Finish();
      };
    });
    const TwoLogs got = FollowTwo(env, server.port());
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(got.printed, "");
    for (const auto& s : got.seen) {
      ASSERT_EQ(s->responses, want);
      ASSERT_EQ(s->ends, 1);
    }
    ASSERT_EQ(server.Requests().size(), 2u);
  }
  InitEndpoint();
}

std::string Piece(int end, const std::string& text, bool next) {
  return R"({"publish_logs":[{"stage_id":1,"total_size":)" + std::to_string(end) +
         R"(,"item":{"log":")" + text + R"(","has_next":)" + (next ? "true" : "false") + "}}]}";
}

// A server that cannot resume: every connection sends the log from its
// start under new ids, and the first ones are reset after a few events, in
// the same write as the reset. Whatever the order in which the loop sees
// the bytes, the reset and the ends, each line is handed on once.
TEST(PublishLogStress, ResetsAndReplaysUnderNewIDsHandEachLineOnce) {
  testing::ScopedEnv env;
  const std::vector<std::string> pieces = {Piece(3, "one", true), Piece(6, "two", true),
                                           Piece(11, "three", false)};
  std::vector<std::string> want;
  for (const auto& p : pieces) {
    pb::GetPublishLogRsp rsp;
    ASSERT_TRUE(jsoncodec::DecodeStreamEvent(p, &rsp));
    want.push_back(rsp.ShortDebugString());
  }
  PublishLogOptions options;
  options.Timings.InitialInterval = std::chrono::milliseconds(1);
  options.Timings.MaxInterval = std::chrono::milliseconds(2);
  options.Timings.ConnectionEvery = std::chrono::milliseconds(1);
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    auto served = std::make_shared<std::atomic<int>>(0);
    testsupport::RawServer server([&pieces, served](const testsupport::Request&) {
      return [&pieces, served](testsupport::RawServer::Conn& c) {
        const int n = served->fetch_add(1);
        // The first connections of each log bring one or two pieces more
        // than the one before and are reset; then the whole log comes.
        const std::size_t upTo = std::min<std::size_t>(1 + n / 2, pieces.size());
        std::string events;
        for (std::size_t i = 0; i < upTo; ++i) {
          events += "id: " + std::to_string(n) + "-" + std::to_string(i) + "\ndata: " + pieces[i] +
                    "\n\n";
        }
        c.Status(200);
        if (upTo < pieces.size()) {
          c.Reset();
          c.Chunk(events + "id: x\ndata: {");
          return;
        }
        c.Chunk(events + "event: close\n\n");
        c.Finish();
      };
    });
    const TwoLogs got = FollowTwo(env, server.port(), options);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(got.printed.find("use fallback"), std::string::npos) << got.printed;
    for (const auto& s : got.seen) {
      ASSERT_EQ(s->responses, want);
      ASSERT_EQ(s->ends, 1);
      ASSERT_EQ(s->endError, "");
    }
  }
  InitEndpoint();
}

}  // namespace
}  // namespace deploy
