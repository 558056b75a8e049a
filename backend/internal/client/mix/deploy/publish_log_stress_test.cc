// Repeats the races of the log loop: a server that sends "close" and ends the
// response at once (chunked, or an HTTP/1.0 body that ends with the
// connection), for two logs at a time. A run that loses an event, ends
// a log twice, reconnects or hangs fails (a hang by the test's time limit).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/publish_log.h"
#include "internal/client/mix/deploy/raw_test_server.h"
#include "internal/client/mix/deploy/test_support.h"
#include "internal/jsoncodec/jsoncodec.h"

namespace deploy {
namespace {

constexpr char kOne[] =
    R"({"publish_logs":[{"stage_id":1,"total_size":4,"item":{"log":"one","has_next":true}}]})";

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
    testserver::RawServer server([http10](const testserver::Request&) {
      return [http10](testserver::RawServer::Conn& c) {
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
    env.Set("SERVER_HOST", "127.0.0.1");
    env.Set("SERVER_PORT", std::to_string(server.port()));
    env.Set("SERVER_USE_SSL", "0");
    InitEndpoint();
    LogLoop loop;
    std::vector<std::shared_ptr<testing::RecordingSink::Seen>> seen;
    for (const char* service : {"api", "web"}) {
      pb::GetPublishLogReq request;
      request.set_service(service);
      seen.push_back(std::make_shared<testing::RecordingSink::Seen>());
      ASSERT_TRUE(loop.GetPublishLog(Context::Background(), request, std::chrono::seconds(5),
                                     std::make_unique<testing::RecordingSink>(seen.back())));
    }
    testing::StdoutCapture out;
    auto ending = loop.Run();
    ASSERT_TRUE(ending.ok()) << ending.error();
    ASSERT_TRUE(ending->allEnded());
    ASSERT_EQ(out.Finish(), "");
    for (const auto& s : seen) {
      ASSERT_EQ(s->responses, want);
      ASSERT_EQ(s->ends, 1);
    }
    ASSERT_EQ(server.Requests().size(), 2u);
  }
  InitEndpoint();
}

}  // namespace
}  // namespace deploy
