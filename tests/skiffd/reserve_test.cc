// skiffd keeps room for what matters while clients hold what they can: a
// publish, a status query and a stop are served while twice as many
// connections as it has threads hold their bodies back, and the services
// of a publish get log streams however many other clients follow logs.
#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/jsoncodec/jsoncodec.h"
#include "proto/api/deploy/deploy.pb.h"
#include "skiffd/raw_client.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace pb = ov::proto::api::deploy;
using namespace std::chrono_literals;
using skiffdtest::Conn;
using skiffdtest::Head;

constexpr char kPublish[] = "/api/deployment/publish";
constexpr std::size_t kMaxBody = 16u << 20;
// Threads beside the streams, as the manual states them.
constexpr std::size_t kSpareWorkers = 256;
// What a client that held its body back could hold a thread for.
constexpr auto kReadTimeout = 10s;

// skiffd in exec mode over root/, with a few streams, so that twice its
// threads are few connections.
class ReserveTest : public skiffdtest::SkiffdTest {
 protected:
  void StartExec(std::size_t streams) {
    fs::create_directories(dir_.path() / "root");
    StartSkiffd({"--exec", "--root", "root", "--max-streams", std::to_string(streams)});
  }

  std::string PostHead(const std::string& path, std::size_t length,
                       const std::string& fields = "") const {
    return Head("POST " + path, port_,
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                    "\r\n" + fields);
  }

  // POSTs a message and decodes the answer into rsp, which must come
  // within wait with status 200.
  template <typename Rsp>
  void Post(const std::string& path, const google::protobuf::Message& msg, Rsp* rsp,
            std::chrono::milliseconds wait = 30s) {
    auto body = jsoncodec::EncodeRequest(msg);
    ASSERT_TRUE(body.ok());
    Conn c(port_);
    ASSERT_TRUE(c.Send(PostHead(path, body->size()) + *body));
    const std::string answer = c.ReadAll(wait);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << path << ": " << answer;
    const std::string json = answer.substr(answer.find("\r\n\r\n") + 4);
    const bool envelope = json.find("\"semanticization\"") != std::string::npos;
    const bool decoded = envelope ? jsoncodec::DecodeEnvelope(json, rsp).ok()
                                  : jsoncodec::DecodePlain(json, rsp).ok();
    ASSERT_TRUE(decoded) << json;
  }

  // A publish in env "dev" of services running the line.
  pb::PublishServiceRsp Publish(const std::vector<std::string>& services,
                                const std::string& line = "sleep 300",
                                std::chrono::milliseconds wait = 30s) {
    pb::PublishServiceReq req;
    req.mutable_header()->set_user_id(7);
    req.mutable_header()->set_workspace_key("ws");
    req.set_env_name("dev");
    req.set_yaml("project: shop\n");
    for (const std::string& name : services) {
      fs::create_directories(dir_.path() / "root" / name);
      pb::PublishServiceInfo* s = req.add_publish_service_infos();
      s->set_service_name(name);
      s->set_version("1.0.0");
      s->set_work_dir(name);
      s->add_steps(line);
    }
    pb::PublishServiceRsp rsp;
    Post(kPublish, req, &rsp, wait);
    return rsp;
  }

  std::string StreamHead(uint64_t project, const std::string& service) const {
    return Head("GET /api/deployment/publish/logs/sse?projectId=" + std::to_string(project) +
                    "&env=dev&service=" + service,
                port_, "Accept: text/event-stream\r\n");
  }
};

// How the connections hold their bodies back.
enum class Holdout { kExpectContinue, kTrickle, kBudget };

struct HoldoutCase {
  const char* name;
  Holdout how;
};

void PrintTo(const HoldoutCase& c, std::ostream* out) { *out << c.name; }

class HoldoutTest : public ReserveTest, public ::testing::WithParamInterface<HoldoutCase> {};

TEST_P(HoldoutTest, RequestsThatMatterAreServedWhileBodiesAreHeldBack) {
  constexpr std::size_t kStreams = 16;
  StartExec(kStreams);
  const std::size_t workers = kStreams + kSpareWorkers;
  std::vector<std::unique_ptr<Conn>> held;
  std::vector<std::thread> senders;
  std::atomic<bool> done{false};
  switch (GetParam().how) {
    case Holdout::kExpectContinue:
    case Holdout::kTrickle:
      for (std::size_t i = 0; i < 2 * workers; ++i) {
        held.push_back(std::make_unique<Conn>(port_));
        ASSERT_TRUE(held.back()->connected());
        // A head that waits for a 100 Continue, or most of a body that then
        // comes a byte a second.
        ASSERT_TRUE(GetParam().how == Holdout::kExpectContinue
                        ? held.back()->Send(PostHead(kPublish, 1000, "Expect: 100-continue\r\n"))
                        : held.back()->Send(PostHead(kPublish, 100000) + std::string(60000, ' ')));
      }
      if (GetParam().how == Holdout::kTrickle) {
        senders.emplace_back([&held, &done] {
          while (!done.load()) {
            for (auto& c : held) c->Send(" ");
            std::this_thread::sleep_for(1s);
          }
        });
      }
      break;
    case Holdout::kBudget:
      // Bodies just short of the limit, more than all bodies together may
      // hold, that then stall.
      for (int i = 0; i < 17; ++i) held.push_back(std::make_unique<Conn>(port_));
      for (auto& c : held) {
        senders.emplace_back([this, conn = c.get()] {
          conn->Send(PostHead(kPublish, kMaxBody) + std::string(kMaxBody - 10, ' '));
        });
      }
      for (std::thread& t : senders) t.join();
      senders.clear();
      break;
  }
  // Answered before the held connections reach their read deadline, which
  // is when they would give back the threads they hold otherwise.
  const pb::PublishServiceRsp published = Publish({"worker"}, "sleep 300", kReadTimeout - 2s);
  EXPECT_EQ(published.header().code(), 0) << published.header().message();

  pb::GetPipelineStatusReq status;
  status.mutable_header()->set_user_id(7);
  status.mutable_header()->set_workspace_key("ws");
  status.set_env_name("dev");
  status.set_service("worker");
  // Each query is answered; right after the publish its pipeline may still
  // be queued, so the status is asked again until the stage runs.
  pb::GetPipelineStatusRsp status_rsp;
  EXPECT_TRUE(skiffdtest::Eventually(
      [&] {
        Post("/api/deployment/pipeline/status", status, &status_rsp, kReadTimeout - 2s);
        return status_rsp.status() == pb::DeployPublishing;
      },
      kReadTimeout - 2s));
  EXPECT_EQ(status_rsp.status(), pb::DeployPublishing);

  pb::StopPublishReq stop;
  stop.mutable_header()->set_user_id(7);
  stop.mutable_header()->set_workspace_key("ws");
  stop.set_env_name("dev");
  pb::StopPublishRsp stop_rsp;
  Post("/api/deployment/publish/stop", stop, &stop_rsp, kReadTimeout - 2s);
  EXPECT_EQ(stop_rsp.header().code(), 0) << stop_rsp.header().message();

  done.store(true);
  for (std::thread& t : senders) t.join();
}

INSTANTIATE_TEST_SUITE_P(Holdouts, HoldoutTest,
                         ::testing::Values(HoldoutCase{"ExpectContinue", Holdout::kExpectContinue},
                                           HoldoutCase{"TrickledBody", Holdout::kTrickle},
                                           HoldoutCase{"BodiesOverTheBudget", Holdout::kBudget}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReserveTest, APublishGetsAStreamForEachServiceOrIsRefusedUpFront) {
  StartExec(4);
  // More services than streams: refused before anything starts.
  const pb::PublishServiceRsp many = Publish({"a", "b", "c", "d", "e"});
  EXPECT_EQ(many.header().code(), 503);
  EXPECT_NE(many.header().message().find(
                "this publish has 5 services, more than the 4 log streams skiffd serves at once "
                "(--max-streams)"),
            std::string::npos)
      << many.header().message();

  const pb::PublishServiceRsp two = Publish({"a", "b"});
  ASSERT_EQ(two.header().code(), 0) << two.header().message();
  // Other clients follow "a" as far as they can: the place kept for "b"
  // is not theirs.
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(streams.back()->Send(StreamHead(two.project_id(), "a")));
    ASSERT_TRUE(streams.back()->ReadUntil("HTTP/1.1 200")) << "stream " << i;
  }
  Conn refused(port_);
  ASSERT_TRUE(refused.Send(StreamHead(two.project_id(), "a")));
  const std::string answer = refused.ReadAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("skiffd serves at most 4 log streams at once (2 of them kept for the "
                        "services of running publishes)"),
            std::string::npos)
      << answer;

  Conn follower(port_);
  ASSERT_TRUE(follower.Send(StreamHead(two.project_id(), "b")));
  EXPECT_TRUE(follower.ReadUntil("HTTP/1.1 200")) << "the place kept for b";

  // No stream is free for one more service now.
  const pb::PublishServiceRsp third = Publish({"c"});
  EXPECT_EQ(third.header().code(), 503);
  EXPECT_NE(
      third.header().message().find("this publish has 1 service, but only 0 of the 4 log streams"),
      std::string::npos)
      << third.header().message();
}

}  // namespace
