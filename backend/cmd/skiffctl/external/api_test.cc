#include "cmd/skiffctl/external/api.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/skiffctl/external/default_api.h"
#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/test_support.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "support/fake_service.h"

namespace external {
namespace {

namespace pb = ov::proto::api::deploy;

constexpr Timeout kLimit{5000};
const Context kCtx = Context::Background();

// The Deploy service's gateway on 127.0.0.1: every POST path answers with
// the reply set for it (500 when none is), and the log stream serves the set
// event bytes, then holds the connection open until the test ends, so that
// only the events decide where the log ends.
class Gateway : public testsupport::FakeService {
 public:
  Gateway() {
    Answer("POST", kAnyPath, {500});
    Events("");
  }
  // Before the service stops: every held stream ends.
  ~Gateway() { release_.set_value(); }

  void Reply(const std::string& path, int status, std::string body) {
    Answer("POST", path, {status, std::move(body)});
  }
  void Events(std::string events) {
    // The stream holds a copy of the future, not this object, which is gone
    // before the service stops.
    Route("GET", kAnyPath,
          [events = std::move(events), released = released_](const httplib::Request&,
                                                             httplib::Response& res) {
            res.set_chunked_content_provider(
                "text/event-stream", [events, released](std::size_t, httplib::DataSink& sink) {
                  sink.write(events.data(), events.size());
                  released.wait();
                  return false;
                });
          });
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  std::promise<void> release_;
  // Must stay declared after release_, since members are initialized in declaration order and this
  // one takes its future from it. It is shared so that one set_value lets go of any number of held
  // streams.
  std::shared_future<void> released_ = release_.get_future().share();
};

using deploy::testing::StdoutCapture;

class FacadeTest : public ::testing::Test {
 protected:
  // The port is known only once service_ is running, so the variables are set in the body, when
  // all members exist. InitEndpoint comes last because it has to see all three. api_ already
  // exists by then, which works because its constructor only stores the identity.
  FacadeTest() {
    env_->Set("SERVER_HOST", "127.0.0.1");
    env_->Set("SERVER_PORT", std::to_string(service_.port()));
    env_->Set("SERVER_USE_SSL", "false");
    deploy::InitEndpoint();
  }
  // The scoped variables must be gone before InitEndpoint runs again, or the process-wide endpoint
  // would keep pointing at this test's server. The server itself stops afterwards, when the
  // members are destroyed.
  ~FacadeTest() override {
    env_.reset();
    deploy::InitEndpoint();
  }

  std::string BodyOf(const std::string& path) const {
    for (const auto& r : service_.Requests()) {
      if (r.target == path) return r.body;
    }
    return "<not requested>";
  }

  std::optional<deploy::testing::ScopedEnv> env_{std::in_place};
  Gateway service_;
  // This identity is the one spelled out in kHeader; change both together.
  defaultAPIImpl api_{7, "sid=1", "ws-1"};
};

// The start of a request body, left open on purpose: the outer object is not closed, so each test
// appends its remaining fields and the final brace.
constexpr char kHeader[] = R"({"header":{"user_id":7,"cookie":"sid=1","workspace_key":"ws-1"})";

// ------------------------------------------------------------------ header

TEST_F(FacadeTest, HeaderCheckDecidesTheOutcomeWithTheOperationsOwnText) {
  struct Case {
    const char* name;
    const char* path;
    std::string reply;
    std::function<result::Status(API&)> call;
    // An empty string is not the same as nullopt: it stands for a call that fails with an empty
    // error text, as a non-zero header code without a message does.
    std::optional<std::string> error;  // nullopt: success
  };
  // The wrappers drop the value of a Result so that calls with different result types fit one
  // table.
  auto publish = [](API& api) -> result::Status {
    auto r = api.PublishServices(kCtx, PublishInfo{}, kLimit);
    if (!r) return r.take_error();
    return {};
  };
  auto zorb = [](API& api) -> result::Status {
    auto r = api.GetZorbDeployStatus(kCtx, "dev", "web", kLimit);
    if (!r) return r.take_error();
    return {};
  };
  auto stop = [](API& api) { return api.StopPublish(kCtx, "dev", kLimit); };
  auto destroy = [](API& api) { return api.DestroyPublish(kCtx, "dev", kLimit); };
  // Publish and status replies carry the header at the top level and fail with the header's
  // message. Stop and destroy replies wrap everything in "data" and fail with the message beside
  // the header: code 3 with "header text" and "own text" gives "own text", and without the latter
  // an empty error rather than the header's. The outer code is ignored, so 500 there still
  // succeeds when data has no failing header.
  const std::vector<Case> cases = {
      {"no_header_is_success", "/api/deployment/publish", "{}", publish, std::nullopt},
      {"null_body_is_success", "/api/deployment/publish", "null", publish, std::nullopt},
      {"code_without_message", "/api/deployment/publish", R"({"header":{"code":7}})", publish, ""},
      {"header_message", "/api/deployment/publish",
       R"({"header":{"code":7,"message":"no quota"},"message":"not this one"})", publish,
       "no quota"},
      {"status_header", "/api/deployment/pipeline/status",
       R"({"header":{"code":2,"message":"denied"},"status":"DeployPublished"})", zorb, "denied"},
      {"stop_reads_its_own_message", "/api/deployment/publish/stop",
       R"({"code":0,"data":{"header":{"code":3,"message":"header text"},"message":"own text"}})",
       stop, "own text"},
      {"stop_own_message_empty", "/api/deployment/publish/stop",
       R"({"data":{"header":{"code":3,"message":"header text"}}})", stop, ""},
      {"stop_envelope_code_decides_nothing", "/api/deployment/publish/stop",
       R"({"code":500,"msg":"gateway","data":{"message":"left alone"}})", stop, std::nullopt},
      {"destroy_reads_its_own_message", "/api/deployment/publish/destroy",
       R"({"data":{"header":{"code":1,"message":"header text"},"message":"cannot destroy"}})",
       destroy, "cannot destroy"},
      {"destroy_without_data", "/api/deployment/publish/destroy", R"({"code":0})", destroy,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Reply(c.path, 200, c.reply);
    const result::Status st = c.call(api_);
    // Tests whether an error is expected at all, not whether its text is empty.
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), *c.error);
    } else {
      EXPECT_TRUE(st.ok()) << st.error();
    }
  }
}

TEST_F(FacadeTest, TransportErrorsPassUnchanged) {
  // No reply set: every path answers 500.
  const auto refused = [&](const std::string& path) {
    return "status code: 500 (Post \"http://127.0.0.1:" + std::to_string(service_.port()) + path +
           "\" answered \"HTTP/1.1 500 Internal Server Error\")";
  };
  auto pub = api_.PublishServices(kCtx, PublishInfo{}, kLimit);
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error(), refused("/api/deployment/publish"));
  auto stop = api_.StopPublish(kCtx, "dev", kLimit);
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error(), refused("/api/deployment/publish/stop"));
  // The error names the pipeline path because that request goes out first; its failure ends the
  // query.
  auto quon = api_.GetQuonDeployStatus(kCtx, "dev", "web", kLimit);
  ASSERT_FALSE(quon.ok());
  EXPECT_EQ(quon.error(), refused("/api/deployment/pipeline/status"));
}

// ------------------------------------------------------------------ publish

PublishInfo SampleInfo() {
  // The two services differ on purpose. The first fills every field and lists B before A, which
  // shows that the variables keep their order; the second leaves version, directory, variables and
  // steps empty, which shows that empty fields are left out of the JSON.
  PublishInfo info;
  info.Yaml = "project: p\n";
  info.IsDev = true;
  info.EnvName = "dev";
  info.RepositoryInfo = {"git@example.com:p.git", "main", "a2V5"};
  info.PublishServiceInfos = {
      {"web", "1.0", "ombra-quon", "./web", {{"B", "2"}, {"A", "1"}}, {"make && make install"}},
      {"site", "", "ombra-zorb", "", {}, {}},
  };
  return info;
}

TEST_F(FacadeTest, PublishServicesSendsTheRecordsAndReturnsTheIdentifiers) {
  service_.Reply(
      "/api/deployment/publish", 200,
      R"({"header":{"code":0},"status":1,"message":"x","build_id":"b-9","project_id":"42"})");
  auto got = api_.PublishServices(kCtx, SampleInfo(), kLimit);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->ProjectID, 42u);
  EXPECT_EQ(got->BuildID, "b-9");
  EXPECT_EQ(
      BodyOf("/api/deployment/publish"),
      std::string(kHeader) +
          R"(,"env_name":"dev","publish_service_infos":[)"
          R"({"service_name":"web","version":"1.0","runtime":"ombra-quon","work_dir":"./web",)"
          R"("envs":[{"name":"B","value":"2"},{"name":"A","value":"1"}],)"
          R"("steps":["make \u0026\u0026 make install"]},)"
          R"({"service_name":"site","runtime":"ombra-zorb"}],)"
          R"("ssh_key_base64":"a2V5","version_control_url":"git@example.com:p.git",)"
          R"("version_control_ref":"main","is_dev":true,"yaml":"project: p\n"})");
}

TEST_F(FacadeTest, BuildPublishServiceReqIsWhatPublishSends) {
  service_.Reply("/api/deployment/publish", 200, "{}");
  ASSERT_TRUE(api_.PublishServices(kCtx, SampleInfo(), kLimit).ok());
  // The identity has to equal that of api_, since the header is part of the compared text.
  auto built = jsoncodec::EncodeRequest(BuildPublishServiceReq(SampleInfo(), 7, "sid=1", "ws-1"));
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(*built, BodyOf("/api/deployment/publish"));
}

TEST_F(FacadeTest, HeaderCarriesOnlyTheIdentity) {
  struct Case {
    std::uint64_t uid;
    const char* cookie;
    const char* workspace;
    const char* body;
  };
  const std::vector<Case> cases = {
      {7, "sid=1", "ws-1",
       R"({"header":{"user_id":7,"cookie":"sid=1","workspace_key":"ws-1"},"env_name":"dev"})"},
      {0, "", "ws", R"({"header":{"workspace_key":"ws"},"env_name":"dev"})"},
      {0, "", "", R"({"header":{},"env_name":"dev"})"},
  };
  service_.Reply("/api/deployment/publish/stop", 200, "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    defaultAPIImpl api(c.uid, c.cookie, c.workspace);
    ASSERT_TRUE(api.StopPublish(kCtx, "dev", kLimit).ok());
    EXPECT_EQ(service_.Requests().back().body, c.body);
  }
}

// ------------------------------------------------------------------ status

std::string PipelineReply(const char* status) {
  // The status is spliced in unquoted, so a caller can pass a number such as 2 or a name with its
  // own quotes; replies may use either form.
  return std::string(R"({"header":{"code":0},"status":)") + status + "}";
}

TEST_F(FacadeTest, ZorbStatusAsksTheSiteOnlyForAQueuedOrPublishedPipeline) {
  const std::string site =
      R"({"status":"DeployFailed","last_deploy_version":"v2","last_deploy_timestamp":"t","visit_link":"https://site"})";
  struct Case {
    const char* name;
    std::string pipeline;
    ZorbStatus want;
    bool asksSite;
  };
  const std::vector<Case> cases = {
      {"publishing", PipelineReply("1"), {"", "", pb::DeployPublishing}, false},
      {"failed", PipelineReply("\"DeployFailed\""), {"", "", pb::DeployFailed}, false},
      {"not_deployed", PipelineReply("4"), {"", "", pb::NotDeploy}, false},
      // The site's own status comes back, not the pipeline's.
      {"queued_by_default", "{}", {"https://site", "v2", pb::DeployFailed}, true},
      {"published", PipelineReply("2"), {"https://site", "v2", pb::DeployFailed}, true},
  };
  service_.Reply("/api/deployment/zorb/status", 200, site);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Reply("/api/deployment/pipeline/status", 200, c.pipeline);
    const std::size_t before = service_.Requests().size();
    auto got = api_.GetZorbDeployStatus(kCtx, "dev", "web", kLimit);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->VisitLink, c.want.VisitLink);
    EXPECT_EQ(got->Version, c.want.Version);
    EXPECT_EQ(got->Status, c.want.Status);
    std::vector<std::string> paths = service_.Paths();
    paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> want = {"POST /api/deployment/pipeline/status"};
    if (c.asksSite) want.push_back("POST /api/deployment/zorb/status");
    EXPECT_EQ(paths, want);
  }
  // The site request names the service in its own field number.
  EXPECT_EQ(BodyOf("/api/deployment/zorb/status"),
            std::string(kHeader) + R"(,"env_name":"dev","service":"web"})");
  EXPECT_EQ(BodyOf("/api/deployment/pipeline/status"),
            std::string(kHeader) + R"(,"env_name":"dev","service":"web"})");
}

TEST_F(FacadeTest, QuonStatusCombinesThePipelineWithThePodRecord) {
  struct Case {
    const char* name;
    std::string pipeline;
    std::string pods;
    QuonStatus want;
  };
  // Once the pipeline is queued or published, the pod text decides: if it contains "Running",
  // matched by case and anywhere in the text, the pipeline's status is kept, otherwise the result
  // is DeployFailed. So "PodsRunningSlowly" with pipeline 0 stays DeployQueued, while "running"
  // with pipeline 2 fails. Links are joined with commas. The rows also show that the record is
  // read under PodInfo or service_status, and the timestamp in either spelling.
  const std::vector<Case> cases = {
      {"pipeline_publishing", PipelineReply("1"), "", {"", "", "", pb::DeployPublishing}},
      {"running_two_links",
       PipelineReply("2"),
       R"({"PodInfo":{"status":"Running","links":["http://a","http://b"],"lastDeployTimestamp":"ts"}})",
       {"http://a,http://b", "", "ts", pb::DeployPublished}},
      {"running_inside_a_word_keeps_queued",
       PipelineReply("0"),
       R"({"service_status":{"status":"PodsRunningSlowly","links":["http://a"]}})",
       {"http://a", "", "", pb::DeployQueued}},
      {"lower_case_is_not_running",
       PipelineReply("2"),
       R"({"service_status":{"status":"running","last_deploy_timestamp":"t2"}})",
       {"", "", "t2", pb::DeployFailed}},
      {"empty_status",
       PipelineReply("2"),
       R"({"service_status":{}})",
       {"", "", "", pb::DeployFailed}},
      {"no_record", PipelineReply("2"), "{}", {"", "", "", pb::DeployFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Reply("/api/deployment/pipeline/status", 200, c.pipeline);
    service_.Reply("/api/deployment/quon/status", 200, c.pods);
    auto got = api_.GetQuonDeployStatus(kCtx, "dev", "web", kLimit);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->Link, c.want.Link);
    EXPECT_EQ(got->Version, "");
    EXPECT_EQ(got->LastDeployTimestamp, c.want.LastDeployTimestamp);
    EXPECT_EQ(got->Status, c.want.Status);
  }
}

TEST_F(FacadeTest, SecondStatusRequestFailsTheQuery) {
  // Published, so that both queries get past the pipeline and reach their second request.
  service_.Reply("/api/deployment/pipeline/status", 200, PipelineReply("2"));
  service_.Reply("/api/deployment/quon/status", 200,
                 R"({"header":{"code":4,"message":"no pods"}})");
  // The body alone would be a success; the call fails because 201 is not the 200 a reply must
  // have.
  service_.Reply("/api/deployment/zorb/status", 201, "{}");
  auto quon = api_.GetQuonDeployStatus(kCtx, "dev", "web", kLimit);
  ASSERT_FALSE(quon.ok());
  EXPECT_EQ(quon.error(), "no pods");
  auto zorb = api_.GetZorbDeployStatus(kCtx, "dev", "web", kLimit);
  ASSERT_FALSE(zorb.ok());
  EXPECT_EQ(zorb.error(),
            "status code: 201 (Post \"http://127.0.0.1:" + std::to_string(service_.port()) +
                "/api/deployment/zorb/status\" answered \"HTTP/1.1 201 Created\")");
}

// ------------------------------------------------------------------ logs

// A follower that keeps each batch in its short debug form.
class Recorder : public LogFollower {
 public:
  bool OnBatch(const LogBatch& batch, deploy::LogTexts texts) override {
    auto& seen = batches.emplace_back();
    for (int i = 0; i < batch.size(); ++i) {
      PublishLog log = batch[i];
      if (log.has_item()) log.mutable_item()->set_log(texts[std::size_t(i)].str());
      seen.push_back(log.ShortDebugString());
    }
    return true;
  }
  void OnEnd(const std::string& error) override {
    ++ends;
    endError = error;
  }

  std::vector<std::vector<std::string>> batches;
  int ends = 0;
  std::string endError;
};

TEST_F(FacadeTest, GetPublishLogsForwardsBatchesAndPrintsLogErrors) {
  service_.Events(
      "data: {\"publish_logs\":[{\"stage_id\":1,\"item\":{\"log\":\"a\",\"has_next\":true}}]}\n\n"
      "data: {\"message\":\"backend hiccup\"}\n\n"
      "data: {\"publish_logs\":[]}\n\n"
      "data: {\"publish_logs\":[{\"stage_id\":1,\"item\":{\"log\":\"b\"}}]}\n\n");
  StdoutCapture out;
  LogLoop loop;
  Recorder follower;
  ASSERT_TRUE(api_.GetPublishLogs(kCtx, loop, 42, "dev", "web", {"1_0"}, kLimit, follower));
  auto ending = loop.Run();
  ASSERT_TRUE(ending) << ending.error();
  EXPECT_TRUE(ending->allEnded());
  EXPECT_EQ(out.Finish(), "[ web ] get error, err: backend hiccup\n");
  EXPECT_EQ(follower.batches, (std::vector<std::vector<std::string>>{
                                  {"stage_id: 1 item { log: \"a\" has_next: true }"},
                                  {},
                                  {"stage_id: 1 item { log: \"b\" }"},
                              }));
  EXPECT_EQ(follower.ends, 1);
  const auto requests = service_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method + " " + requests[0].target,
            "GET /api/deployment/publish/logs/sse?projectId=42&env=dev&service=web"
            "&stageStarts=1_0");
  EXPECT_EQ(requests[0].headers.find("Cookie")->second, "sid=1");
}

TEST_F(FacadeTest, GetPublishLogsRejectsAnInvalidStageStart) {
  LogLoop loop;
  Recorder follower;
  auto added = api_.GetPublishLogs(kCtx, loop, 42, "dev", "web", {"3"}, kLimit, follower);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "param stageStart invalid");
  ASSERT_TRUE(loop.Run());
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_EQ(follower.ends, 0);
}

// ------------------------------------------------------------------ New

TEST_F(FacadeTest, NewKeepsTheFirstIdentity) {
  // Relies on no earlier call to New in this process: the first identity is kept for good, so a
  // previous caller's would appear in the body below instead of 11, c1 and w1.
  API& first = New(11, "c1", "w1");
  API& second = New(22, "c2", "w2");
  EXPECT_EQ(&first, &second);
  service_.Reply("/api/deployment/publish/stop", 200, "{}");
  ASSERT_TRUE(second.StopPublish(kCtx, "dev", kLimit).ok());
  EXPECT_EQ(BodyOf("/api/deployment/publish/stop"),
            R"({"header":{"user_id":11,"cookie":"c1","workspace_key":"w1"},"env_name":"dev"})");
}

}  // namespace
}  // namespace external
