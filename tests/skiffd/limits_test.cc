// skiffd against a hostile local client and against step lines that leave
// processes behind: bodies, slow clients, streams and serving threads stay
// bounded, and nothing a line started outlives it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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
using skiffdtest::Clock;
using skiffdtest::Conn;
using skiffdtest::Eventually;
using skiffdtest::Head;

// skiffd's limits, as its manual states them.
constexpr std::size_t kMaxBody = 16u << 20;
constexpr std::size_t kMaxStreams = 1024;
constexpr auto kReadTimeout = 10s;
constexpr auto kWorkerIdleExit = 5s;

// A field of /proc/PID/status, in its own unit (kB for memory).
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long Threads(pid_t pid) { return StatusField(pid, "Threads"); }

// Processes whose command line holds the marker, zombies left out.
bool AnyRunning(const std::string& marker) {
  return testsupport::AnyLiveProcessWith("cmdline", marker);
}

class LimitsTest : public skiffdtest::SkiffdTest {
 protected:
  // POSTs a message; returns the answer's body once the status is 200.
  std::string Post(const std::string& path, const google::protobuf::Message& msg) {
    auto body = jsoncodec::EncodeRequest(msg);
    EXPECT_TRUE(body.ok());
    Conn c(port_);
    c.Send(Head("POST " + path, port_,
                "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body->size()) + "\r\n") +
           *body);
    const std::string answer = c.ReadAll(30s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << path << ": " << answer;
    const std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
  }

  // Publishes service "worker" in env "dev" of exec mode with one line.
  uint64_t PublishLine(const std::string& line) {
    pb::PublishServiceReq req;
    req.mutable_header()->set_user_id(7);
    req.mutable_header()->set_workspace_key("ws");
    req.set_env_name("dev");
    req.set_yaml("project: shop\n");
    pb::PublishServiceInfo* s = req.add_publish_service_infos();
    s->set_service_name("worker");
    s->set_version("1.0.0");
    s->set_work_dir("worker");
    s->add_steps(line);
    pb::PublishServiceRsp rsp;
    EXPECT_TRUE(jsoncodec::DecodePlain(Post("/api/deployment/publish", req), &rsp).ok());
    EXPECT_EQ(rsp.header().code(), 0) << rsp.header().message();
    return rsp.project_id();
  }

  pb::DeployStatus Status() {
    pb::GetPipelineStatusReq req;
    req.mutable_header()->set_user_id(7);
    req.mutable_header()->set_workspace_key("ws");
    req.set_env_name("dev");
    req.set_service("worker");
    pb::GetPipelineStatusRsp rsp;
    EXPECT_TRUE(jsoncodec::DecodePlain(Post("/api/deployment/pipeline/status", req), &rsp).ok());
    return rsp.status();
  }

  void StopEnv() {
    pb::StopPublishReq req;
    req.mutable_header()->set_user_id(7);
    req.mutable_header()->set_workspace_key("ws");
    req.set_env_name("dev");
    pb::StopPublishRsp rsp;
    EXPECT_TRUE(jsoncodec::DecodeEnvelope(Post("/api/deployment/publish/stop", req), &rsp).ok());
  }

  long RssKib() const { return StatusField(skiffd_->pid(), "VmRSS"); }
};

TEST_F(LimitsTest, BodiesOverTheLimitAreRefusedWhileTheyArriveAndNotKept) {
  StartSkiffd({});
  const std::string post = "POST /api/deployment/publish";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string chunked = json + "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool framed;         // the body comes in chunks
    std::string answer;  // the start of the answer
  };
  const Case cases[] = {
      {"chunked", Head(post, port_, chunked), true, "HTTP/1.1 413 "},
      {"declared length", Head(post, port_, json + "Content-Length: 1073741824\r\n"), false,
       "HTTP/1.1 413 "},
      {"path of no handler", Head("POST /api/deployment/nothing", port_, chunked), true,
       "HTTP/1.1 404 "},
      {"method of no handler", Head("PUT /api/deployment/publish", port_, chunked), true,
       "HTTP/1.1 405 "},
  };
  const std::string chunk(64 * 1024, ' ');
  const std::string framed = "10000\r\n" + chunk + "\r\n";
  const long before = RssKib();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several at once: a server that kept what it read would hold them all.
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 4; ++i) {
      conns.push_back(std::make_unique<Conn>(port_));
      ASSERT_TRUE(conns.back()->connected());
      ASSERT_TRUE(conns.back()->Send(c.head));
    }
    // Up to 16 times the limit is offered; the answer must come long before.
    std::vector<bool> open(conns.size(), true);
    for (std::size_t sent = 0; sent < 16 * kMaxBody; sent += chunk.size()) {
      bool any = false;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (!open[i]) continue;
        open[i] = !conns[i]->Answered() && conns[i]->Send(c.framed ? framed : chunk);
        any = any || open[i];
      }
      if (!any) break;
    }
    for (auto& conn : conns) {
      const std::string answer = conn->ReadAll();
      EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer.substr(0, 200);
      if (c.answer.find("413") != std::string::npos) {
        EXPECT_NE(answer.find("at most 16777216 bytes"), std::string::npos) << answer;
      }
    }
  }
  // What was read of the bodies is gone: skiffd holds far less than the
  // bodies it was offered at once. (ThreadSanitizer's shadow memory
  // comes on top of everything a process touches.)
#if defined(__SANITIZE_THREAD__)
  constexpr long kSlackKib = 8 * (kMaxBody >> 10);
#else
  constexpr long kSlackKib = 2 * (kMaxBody >> 10);
#endif
  EXPECT_LT(RssKib() - before, kSlackKib);
  EXPECT_EQ(Status(), pb::NotDeploy) << "skiffd still serves";
}

TEST_F(LimitsTest, SlowClientsHoldNoThreadAndAreDroppedAtTheDeadline) {
  StartSkiffd({});
  // Many clients that never finish their head.
  constexpr int kSlow = 400;
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->Send("POST /api/deployment/publish HTTP/1.1\r\n"));
  }
  // One that sends a byte a second: each read is quick, the whole is not.
  Conn trickler(port_);
  ASSERT_TRUE(trickler.connected());
  const auto started = Clock::now();
  const std::string head = Head("GET /api/deployment/publish/logs/sse?projectId=1", port_);
  std::size_t at = 0;
  bool dropped = false;
  while (!dropped && Clock::now() - started < 3 * kReadTimeout) {
    dropped = trickler.Answered() || !trickler.Send(head.substr(at++ % head.size(), 1));
    if (at == 3) {
      // Meanwhile requests are served, and the waiting clients hold no
      // thread each.
      EXPECT_EQ(Status(), pb::NotDeploy);
      EXPECT_LT(Threads(skiffd_->pid()), kSlow);
    }
    if (!dropped) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(dropped) << "a client trickling its head is dropped";
  EXPECT_GE(Clock::now() - started, kReadTimeout - 1s) << "not before its deadline";
  EXPECT_EQ(trickler.ReadAll(), "") << "dropped without an answer";
  EXPECT_FALSE(slow.front()->Send("Host: x\r\n\r\n") && slow.front()->ReadUntil("HTTP/1.1"))
      << "the clients that sent nothing more were dropped too";
}

TEST_F(LimitsTest, StreamsAreCappedAndTheirThreadsEndWhenIdle) {
  fs::create_directories(dir_.path() / "root" / "worker");
  StartSkiffd({"--exec", "--root", "root"});
  const uint64_t project = PublishLine("sleep 300");
  const std::string stream =
      Head("GET /api/deployment/publish/logs/sse?projectId=" + std::to_string(project) +
               "&env=dev&service=worker",
           port_, "Accept: text/event-stream\r\n");
  const long idle_threads = Threads(skiffd_->pid());
  {
    std::vector<std::unique_ptr<Conn>> streams;
    for (std::size_t i = 0; i < kMaxStreams; ++i) {
      streams.push_back(std::make_unique<Conn>(port_));
      ASSERT_TRUE(streams.back()->connected());
      ASSERT_TRUE(streams.back()->Send(stream));
    }
    for (auto& s : streams) ASSERT_TRUE(s->ReadUntil("\r\n\r\n"));

    Conn one_more(port_);
    one_more.Send(stream);
    const std::string refused = one_more.ReadAll();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("at most 1024 log streams at once"), std::string::npos) << refused;
    EXPECT_EQ(Status(), pb::DeployPublishing) << "requests are served beside the streams";
  }
  // The clients left: their threads end once idle.
  EXPECT_TRUE(Eventually([&] { return Threads(skiffd_->pid()) <= idle_threads + 8; },
                         kWorkerIdleExit + 20s))
      << Threads(skiffd_->pid()) << " threads, " << idle_threads << " before the streams";
  Conn again(port_);
  again.Send(stream);
  EXPECT_TRUE(again.ReadUntil("HTTP/1.1 200")) << "a stream is served again";
}

// The page's requests that wait for a change hold a worker each: past 64
// at once one is refused at once, the others are answered by the change,
// and a request that comes after them waits again.
TEST_F(LimitsTest, PageRequestsWaitingForAChangeAreCapped) {
  constexpr int kMaxWaiting = 64;
  fs::create_directories(dir_.path() / "root" / "worker");
  StartSkiffd({"--exec", "--root", "root"});
  const auto version = [&] {
    Conn c(port_);
    c.Send(Head("GET /page/publishes", port_, "Connection: close\r\n"));
    const std::string answer = c.ReadAll();
    const std::size_t at = answer.find("\"version\":");
    return at == std::string::npos ? std::string()
                                   : std::to_string(std::stoull(answer.substr(at + 10)));
  };
  const auto waitFor = [&](const std::string& seen) {
    auto c = std::make_unique<Conn>(port_);
    EXPECT_TRUE(c->Send(Head("GET /page/publishes?seen=" + seen, port_, "Connection: close\r\n")));
    return c;
  };
  const std::string seen = version();
  ASSERT_FALSE(seen.empty());
  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i <= kMaxWaiting; ++i) waiting.push_back(waitFor(seen));
  const auto answered = [&] {
    return std::count_if(waiting.begin(), waiting.end(),
                         [](const auto& c) { return c->Answered(); });
  };
  ASSERT_TRUE(Eventually([&] { return answered() >= 1; }));
  ASSERT_EQ(answered(), 1);
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (!(*it)->Answered()) continue;
    const std::string refused = (*it)->ReadAll();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("at most 64 page requests waiting"), std::string::npos) << refused;
    waiting.erase(it);
    break;
  }

  PublishLine("true");  // a change: every waiting request is answered
  for (auto& c : waiting) {
    const std::string answer = c->ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  }
  waiting.clear();
  // The publish goes on changing until its line has run.
  ASSERT_TRUE(Eventually([&] { return Status() == pb::DeployPublished; }));
  auto again = waitFor(version());
  EXPECT_FALSE(again->Answered(500ms)) << "a request after them waits for the next change";
  PublishLine("true");  // the next change
  const std::string answer = again->ReadAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
}

// How a line comes to its end.
enum class End { kByItself, kStopped, kSkiffdStops };

class OrphanTest : public LimitsTest, public ::testing::WithParamInterface<End> {};

TEST_P(OrphanTest, NothingTheLineStartedOutlivesIt) {
  fs::create_directories(dir_.path() / "root" / "worker");
  StartSkiffd({"--exec", "--root", "root"});
  const std::string marker =
      "skiff-orphan-" + std::to_string(getpid()) + "-" + std::to_string(int(GetParam()));
  // A background server, and a process that ignores SIGTERM (as its sleep
  // inherits); both named by the marker.
  // The marker is put together by the shell: the line's own command line
  // holds its parts only.
  const std::string left_behind =
      "m=" + marker +
      "; (exec -a \"$m-a\" sleep 300) &"
      " bash -c 'trap \"\" TERM; exec -a \"$1-b\" sleep 300' _ \"$m\" & ";
  const std::string rest = GetParam() == End::kByItself ? "sleep 1" : "sleep 300";
  PublishLine(left_behind + rest);
  ASSERT_TRUE(Eventually([&] { return AnyRunning(marker + "-a") && AnyRunning(marker + "-b"); }))
      << "the line started both";

  switch (GetParam()) {
    case End::kByItself:
      EXPECT_TRUE(Eventually([&] { return Status() == pb::DeployPublished; }));
      break;
    case End::kStopped:
      StopEnv();
      EXPECT_EQ(Status(), pb::DeployFailed);
      break;
    case End::kSkiffdStops:
      EXPECT_EQ(skiffd_->Stop(SIGTERM, 30s).exit_code, 0);
      skiffd_.reset();
      break;
  }
  // Killed processes may take a moment to go.
  EXPECT_TRUE(Eventually([&] { return !AnyRunning(marker); }, 5s)) << "left: " << marker;
}

INSTANTIATE_TEST_SUITE_P(Ends, OrphanTest,
                         ::testing::Values(End::kByItself, End::kStopped, End::kSkiffdStops),
                         [](const auto& info) {
                           switch (info.param) {
                             case End::kByItself:
                               return "LineEnds";
                             case End::kStopped:
                               return "PipelineStopped";
                             case End::kSkiffdStops:
                               return "SkiffdStops";
                           }
                           return "";
                         });

}  // namespace
