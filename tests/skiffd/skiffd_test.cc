// skiffd as skiffctl meets it: the built binary on an ephemeral port, spoken
// to over HTTP with request bodies in the client's form and answers read
// with the client's decoders.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/jsoncodec/jsoncodec.h"
#include "proto/api/deploy/deploy.pb.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace pb = ov::proto::api::deploy;
using namespace std::chrono_literals;

// Starts the built skiffd and checks its answers to publishes, log requests, status queries, stops
// and bad input. Requests come from PublishReq, AddService and AddEntry and go out through Post,
// with Call and CallEnvelope decoding the two answer forms. A log can be read by stream (Stream,
// ParseEvents, Collect) or by polling (PollToEnd), and both give the same map of text per stage,
// so results can be compared directly. In the fixture, StartSkiffd has to run before any request
// because it sets the port the clients use. The command line test needs no server and spawns the
// binary itself.
constexpr char kLogs[] = "/api/deployment/publish/logs";
// The placeholders are plain text to C++ and are sent as they stand; the preview test expects to
// see them unexpanded in the log.
constexpr char kImage[] =
    "docker build -t ${IMAGE_TAG} -f ${DOCKERFILE_PATH} ${DOCKER_CONTEXT_PATH}";

// One event of a log stream. A field the event does not carry stays empty: log events have no
// name, while the last event is named "close". The id can be handed back to Stream as
// last_event_id to resume after that event.
struct Event {
  std::string id;
  std::string name;
  std::string data;
};

// Who a request claims to come from. A user_id of 0 or an empty cookie means that field is left
// out of the message, so Identity{0, "", "ws"} is a request without any identity.
struct Identity {
  uint64_t user_id = 7;
  std::string cookie;
  std::string workspace = "ws";
};

// Fills the header inside the message. The cookie set here is separate from the HTTP Cookie
// header, which Post and Stream take as their own argument.
void SetHeader(ov::proto::api::header::Req* h, const Identity& who) {
  if (who.user_id != 0) h->set_user_id(who.user_id);
  if (!who.cookie.empty()) h->set_cookie(who.cookie);
  h->set_workspace_key(who.workspace);
}

// Appends a service whose work dir is its own name, so exec tests create root/<name> first. The
// version is fixed at 1.2.0, which the preview test expects back as the last deployed one. The
// returned pointer belongs to req and must not be deleted or outlive it.
pb::PublishServiceInfo* AddService(pb::PublishServiceReq* req, const std::string& name,
                                   const std::string& runtime, std::vector<std::string> steps) {
  pb::PublishServiceInfo* s = req->add_publish_service_infos();
  s->set_service_name(name);
  s->set_version("1.2.0");
  s->set_runtime(runtime);
  s->set_work_dir(name);
  for (std::string& step : steps) s->add_steps(std::move(step));
  return s;
}

// A publish request of the given identity and environment, services to add.
pb::PublishServiceReq PublishReq(const std::string& yaml, const Identity& who = {},
                                 const std::string& env = "dev") {
  pb::PublishServiceReq req;
  SetHeader(req.mutable_header(), who);
  req.set_env_name(env);
  // The services to run come from publish_service_infos, so the tests get by with a text that
  // names little more than the project.
  req.set_yaml(yaml);
  return req;
}

// The value is sent unexpanded. In exec mode it may hold ${NAME} and $(command), which skiffd
// resolves on its side.
void AddEntry(pb::PublishServiceInfo* s, const std::string& name, const std::string& value) {
  pb::PublishEnv* e = s->add_envs();
  e->set_name(name);
  e->set_value(value);
}

// The client's end test of a log response.
bool EndsLog(const pb::GetPublishLogRsp& rsp) {
  // An empty answer is not the end. Without this check all_error would still be true after a loop
  // over nothing, and a poll made before the first stage shows up would stop at once.
  if (rsp.publish_logs_size() == 0) return false;
  bool any_next = false;
  bool all_error = true;
  for (const auto& l : rsp.publish_logs()) {
    any_next = any_next || l.item().has_next();
    all_error = all_error && l.item().has_error();
  }
  // The log ends when no stage has more to come or when every stage carries an error. One failed
  // stage beside one that still has a next piece gives any_next true and all_error false, so
  // polling goes on.
  return !any_next || all_error;
}

// Splits a stream body at blank lines and reads the three fields by prefix. For "id: 7\ndata:
// {}\n\n" the blank line is found at 14, one event is stored, and at becomes 16, the size, which
// ends the loop. A second data line in a block would replace the first, so each event's JSON has
// to be on one line.
std::vector<Event> ParseEvents(const std::string& body) {
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find("\n\n", at);
    // A last block cut off without its blank line is still kept as an event.
    if (end == std::string::npos) end = body.size();
    std::istringstream block(body.substr(at, end - at));
    Event e;
    for (std::string line; std::getline(block, line);) {
      if (line.rfind("id: ", 0) == 0) e.id = line.substr(4);
      if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
    }
    events.push_back(e);
    at = end + 2;
  }
  return events;
}

// Log text per stage id, as a follower would collect it.
using StageTexts = std::map<uint64_t, std::string>;

// One skiffd per test in its own temporary directory. The helpers that return a value use EXPECT,
// because ASSERT needs a void function; after a failure they return an empty or default result and
// the test runs on.
class SkiffdTest : public ::testing::Test {
 protected:
  void StartSkiffd(std::vector<std::string> args,
                   std::initializer_list<std::pair<const std::string, std::string>> env = {}) {
    auto started = testsupport::StartSkiffd(dir_.path(), args, env);
    // ASSERT leaves only this function. After a failed start skiffd_ stays null and port_ stays 0,
    // and the calling test still continues.
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(started->process);
    port_ = started->port;
  }

  // Every test ends with a clean shutdown.
  void TearDown() override {
    // Null when the start failed or when the test has stopped skiffd itself and reset the pointer.
    if (!skiffd_) return;
    const auto outcome = skiffd_->Stop(SIGTERM, 20s);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  }

  // Each request gets a client of its own, so a thread that follows a stream shares no connection
  // with the main one. The timeout limits the silence between reads, not the length of the whole
  // response, so a long stream is not cut off while data keeps coming.
  std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(60s);
    return c;
  }

  // POSTs the message as skiffctl does; the HTTP status must be 200.
  std::string Post(const std::string& path, const google::protobuf::Message& req,
                   const std::string& cookie = "") {
    auto body = jsoncodec::EncodeRequest(req);
    EXPECT_TRUE(body.ok());
    auto res = Client()->Post(path, {{"Cookie", cookie}}, *body, "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    // A refused publish still arrives with status 200 and its reason in the header of the message,
    // so callers have to check header().code() as well.
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return res->body;
  }

  // Decodes an answer that is the bare message. It does not look at the header code, which makes
  // it the call to use for publishes that are meant to be refused.
  template <typename Rsp>
  Rsp Call(const std::string& path, const google::protobuf::Message& req,
           const std::string& cookie = "") {
    Rsp rsp;
    auto st = jsoncodec::DecodePlain(Post(path, req, cookie), &rsp);
    EXPECT_TRUE(st.ok()) << path << ": " << st.error();
    return rsp;
  }

  // For stop and destroy, whose answers come wrapped in an envelope; a refusal there also shows in
  // the message() of the result.
  template <typename Rsp>
  Rsp CallEnvelope(const std::string& path, const google::protobuf::Message& req) {
    Rsp rsp;
    auto st = jsoncodec::DecodeEnvelope(Post(path, req), &rsp);
    EXPECT_TRUE(st.ok()) << path << ": " << st.error();
    return rsp;
  }

  // Starts skiffd in exec mode and publishes a "worker" whose line leaves a
  // child process running; returns once the child has written its pid
  // (0 when it never did).
  struct SleepingWorker {
    uint64_t project = 0;
    pid_t child = 0;
  };
  // Leaves a background process that a test can look for after ending the pipeline. The directory
  // must exist before the publish because it is the work dir of the step.
  SleepingWorker PublishSleepingWorker(const std::string& runtime) {
    fs::create_directories(dir_.path() / "root" / "worker");
    StartSkiffd({"--exec", "--root", "root"});
    auto req = PublishReq("project: shop\n");
    // $! is the pid of the background sleep, and wait keeps the shell, and so the step, running
    // until it is ended from outside.
    AddService(&req, "worker", runtime, {"sleep 300 & echo $! > child.pid; wait"});
    SleepingWorker worker;
    worker.project = Publish(req).project_id();
    const fs::path pid_file = dir_.path() / "root" / "worker" / "child.pid";
    // Gives up after 600 rounds of 50 ms, about 30 s.
    for (int i = 0; i < 600 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(50ms);
    // The shell creates the file for the redirection before echo writes into it, so the file can
    // exist while still empty; the pause lets the pid arrive.
    std::this_thread::sleep_for(100ms);
    // If the file is missing or empty, child is 0, which is why callers assert that it is greater
    // than 0 before using it.
    std::ifstream(pid_file) >> worker.child;
    return worker;
  }

  // Only for publishes that must be accepted, since it expects code 0. It returns when skiffd has
  // answered, which can be long before the pipeline has ended.
  pb::PublishServiceRsp Publish(const pb::PublishServiceReq& req) {
    auto rsp = Call<pb::PublishServiceRsp>("/api/deployment/publish", req);
    EXPECT_EQ(rsp.header().code(), 0) << rsp.header().message();
    return rsp;
  }

  // Follows a log until the server closes the stream and returns all its events, so it blocks
  // while the pipeline runs. The environment is always dev. Pass starts as a whole query part, and
  // leave last_event_id empty to send no such header.
  std::vector<Event> Stream(uint64_t project, const std::string& service,
                            const std::string& starts = "&stageStarts=",
                            const std::string& last_event_id = "", const std::string& cookie = "") {
    const std::string path = std::string(kLogs) + "/sse?projectId=" + std::to_string(project) +
                             "&env=dev&service=" + service + starts;
    httplib::Headers headers = {{"Accept", "text/event-stream"}, {"Cookie", cookie}};
    if (!last_event_id.empty()) headers.emplace("Last-Event-ID", last_event_id);
    std::string body;
    // Returning true asks httplib for more; false would cancel the request before the close event.
    auto res = Client()->Get(path, headers, [&](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    });
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->status, 200);
    }
    return ParseEvents(body);
  }

  // Decodes every event with the client's stream decoder and adds the log
  // to texts, which holds what came before; checks the framing the client
  // relies on.
  void CollectInto(const std::vector<Event>& events, StageTexts* texts, bool* saw_error = nullptr) {
    for (const Event& e : events) {
      EXPECT_FALSE(e.id.empty()) << "every event has an id";
      // The 32 bytes leave room for what surrounds the id and the data. With an id of 10 bytes,
      // the data may be at most 65536 - 32 - 10 = 65494 bytes.
      EXPECT_LE(e.data.size() + e.id.size() + 32, 65536u) << "events fit the client's limit";
      // Its data is not decoded, as it marks the end of the stream and adds no log text.
      if (e.name == "close") continue;
      pb::GetPublishLogRsp rsp;
      auto st = jsoncodec::DecodeStreamEvent(e.data, &rsp);
      EXPECT_TRUE(st.ok()) << st.error();
      for (const auto& l : rsp.publish_logs()) {
        // Indexing creates an empty text for a stage seen for the first time, so a stage counts in
        // the map even before it has logged anything.
        std::string& text = (*texts)[l.stage_id()];
        text += l.item().log();
        // A lost or repeated piece shows up here. If texts holds 100 bytes of a stage and 50 more
        // arrive, total_size must be 150; a caller that starts in the middle must therefore fill
        // in the earlier text first.
        EXPECT_EQ(l.total_size(), text.size()) << "total_size is the offset reached";
        // The flag is only ever raised, so the caller has to set it to false beforehand.
        if (saw_error != nullptr && l.item().has_error()) *saw_error = true;
      }
    }
  }

  // A whole stream: it ends with the event named "close".
  StageTexts Collect(const std::vector<Event>& events, bool* saw_error = nullptr) {
    EXPECT_FALSE(events.empty());
    // EXPECT does not leave the function, and calling back() on an empty vector would be undefined
    // behaviour.
    if (!events.empty()) {
      EXPECT_EQ(events.back().name, "close");
    }
    StageTexts texts;
    CollectInto(events, &texts, saw_error);
    return texts;
  }

  // Polls like the client's fallback until its end test holds.
  StageTexts PollToEnd(uint64_t project, const std::string& service,
                       pb::GetPublishLogRsp* last = nullptr) {
    StageTexts texts;
    // The offset reached in each stage, sent back in the next round so that the answer brings only
    // new text. It is empty in the first round, which asks for everything.
    std::map<uint64_t, uint64_t> cursor;
    // About 30 s of pauses plus the time of the requests; a log that has not ended by then is
    // reported as a failure below the loop.
    for (int round = 0; round < 600; ++round) {
      pb::GetPublishLogReq req;
      SetHeader(req.mutable_header(), Identity{});
      req.set_service(service);
      req.set_env_name("dev");
      req.set_project_id(project);
      for (const auto& [id, offset] : cursor) {
        // Stage 12 read up to byte 340 is written as "12_340".
        req.add_stage_starts(std::to_string(id) + "_" + std::to_string(offset));
      }
      auto rsp = Call<pb::GetPublishLogRsp>(kLogs, req);
      EXPECT_EQ(rsp.message(), "");
      // A message means skiffd could not serve the log, and asking again would only repeat it. The
      // break leads to the failure below.
      if (!rsp.message().empty()) break;
      for (const auto& l : rsp.publish_logs()) {
        texts[l.stage_id()] += l.item().log();
        EXPECT_EQ(l.total_size(), texts[l.stage_id()].size());
        cursor[l.stage_id()] = l.total_size();
      }
      // Overwritten in each round, so on a normal return it holds the very answer that met the end
      // test, with the final error flags of its stages.
      if (last != nullptr) *last = rsp;
      if (EndsLog(rsp)) return texts;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the log of " << service << " did not end";
    return texts;
  }

  // Asks once and does not wait. Tests call it after the log has ended or after a stop was
  // answered, when the state is expected to be settled.
  pb::DeployStatus PipelineStatus(const std::string& service, const Identity& who = {}) {
    pb::GetPipelineStatusReq req;
    SetHeader(req.mutable_header(), who);
    req.set_env_name("dev");
    req.set_service(service);
    auto rsp = Call<pb::GetPipelineStatusRsp>("/api/deployment/pipeline/status", req);
    EXPECT_EQ(rsp.header().code(), 0);
    return rsp.status();
  }

  // Members are destroyed in reverse order, so the process handle goes before the directory it
  // works in.
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> skiffd_;
  int port_ = 0;
};

// Joins the stages in ascending id order, the order of the map.
std::string Joined(const StageTexts& texts) {
  std::string all;
  for (const auto& [id, text] : texts) all += text;
  return all;
}

TEST_F(SkiffdTest, PreviewPublishShowsEveryLineAndReportsTheDeployment) {
  StartSkiffd({});
  // The key is in capitals and stands behind a comment line; the publish is expected to be
  // accepted all the same.
  auto req = PublishReq("# demo\nPROJECT: shop\nenvironments: {}\n");
  pb::PublishServiceInfo* api =
      AddService(&req, "api", "ombra-quon", {kImage, "docker push ${IMAGE_TAG}"});
  AddEntry(api, "IMAGE_TAG", "${REGISTRY_HOST}/${SERVICE_NAME}:${SERVICE_VERSION}");
  // The value must never appear in the log, while the name may, with <redacted> in place of the
  // value.
  AddEntry(api, "CHART_CREDENTIAL_PASSWORD", "s3cret-value");
  AddService(&req, "site", "ombra-zorb", {"zip -r site.zip ./ && echo done > out.txt"});
  const auto first = Publish(req);
  EXPECT_NE(first.project_id(), 0u);
  EXPECT_NE(first.build_id(), "");

  const std::string api_log = Joined(PollToEnd(first.project_id(), "api"));
  for (const char* want : {"[preview] would run: docker build -t ${IMAGE_TAG}",
                           "[preview] would run: docker push ${IMAGE_TAG}\n",
                           "IMAGE_TAG=${REGISTRY_HOST}/${SERVICE_NAME}:${SERVICE_VERSION}\n",
                           "SERVICE_NAME=api\n", "PROJ_ENV=dev\n"}) {
    EXPECT_NE(api_log.find(want), std::string::npos) << want << " in\n" << api_log;
  }
  // The first and the last occurrence are the same only if there is just one, although the service
  // has two steps. The loop above has already shown that there is at least one.
  EXPECT_EQ(api_log.find("IMAGE_TAG="), api_log.rfind("IMAGE_TAG=")) << "entries are shown once";
  // The log goes to whoever follows it and to disk: a secret's value never.
  EXPECT_NE(api_log.find("[skiffd] entry CHART_CREDENTIAL_PASSWORD=<redacted>\n"),
            std::string::npos)
      << api_log;
  EXPECT_EQ(api_log.find("s3cret-value"), std::string::npos) << api_log;
  // The log of api was polled and this one is streamed, so one test covers both ways of reading.
  const std::string site_log = Joined(Collect(Stream(first.project_id(), "site")));
  EXPECT_NE(site_log.find("would run: zip -r site.zip ./ && echo done > out.txt\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "site")) << "preview runs nothing";

  // Both logs have been read to their end, so the final state can be checked without waiting.
  EXPECT_EQ(PipelineStatus("api"), pb::DeployPublished);
  EXPECT_EQ(PipelineStatus("site"), pb::DeployPublished);
  EXPECT_EQ(PipelineStatus("other"), pb::NotDeploy);
  EXPECT_EQ(PipelineStatus("api", Identity{7, "", "another"}), pb::NotDeploy)
      << "state belongs to the workspace";

  pb::GetQuonServiceStatusReq quon;
  SetHeader(quon.mutable_header(), Identity{});
  quon.set_env_name("dev");
  quon.set_service("api");
  const auto q = Call<pb::GetQuonServiceStatusRsp>("/api/deployment/quon/status", quon);
  EXPECT_NE(q.service_status().status().find("Running"), std::string::npos);
  EXPECT_FALSE(q.service_status().links().empty());

  pb::GetWebsiteDeployStatusReq zorb;
  SetHeader(zorb.mutable_header(), Identity{});
  zorb.set_env_name("dev");
  zorb.set_service("site");
  const auto z = Call<pb::GetWebsiteDeployStatusRsp>("/api/deployment/zorb/status", zorb);
  EXPECT_EQ(z.status(), pb::DeployPublished);
  EXPECT_EQ(z.last_deploy_version(), "1.2.0");
  EXPECT_NE(z.visit_link(), "");
  // Reuses the same query for the other service: api has been published, yet this status must not
  // know it because its runtime differs.
  zorb.set_service("api");
  EXPECT_EQ(Call<pb::GetWebsiteDeployStatusRsp>("/api/deployment/zorb/status", zorb).status(),
            pb::NotDeploy)
      << "api went to the container cluster, not to object storage";

  // The project id follows the workspace and the project name; builds are new.
  const auto again = Publish(req);
  EXPECT_EQ(again.project_id(), first.project_id());
  EXPECT_NE(again.build_id(), first.build_id());
  req.set_yaml("project: other\n");
  EXPECT_NE(Publish(req).project_id(), first.project_id());
}

TEST_F(SkiffdTest, StreamResumesAfterTheLastEventIdAndHonoursStageStarts) {
  // Each stage logs more than 150000 bytes. An event must stay within 65536, so a stage takes at
  // least three events and there are places in the middle of a stage to resume from.
  StartSkiffd({"--preview-log-bytes", "150000"});
  auto req = PublishReq("project: big\n");
  AddService(&req, "web", "ombra-quon", {"make", "make install", "make check"});
  const uint64_t project = Publish(req).project_id();

  const std::vector<Event> events = Stream(project, "web");
  const StageTexts whole = Collect(events);
  // One stage per step. An assertion rather than an expectation, because the second entry of the
  // map is used below.
  ASSERT_EQ(whole.size(), 3u);
  for (const auto& [id, text] : whole) {
    EXPECT_GT(text.size(), 150000u);
    EXPECT_EQ(text.back(), '\n');
  }
  for (const Event& e : events) {
    pb::GetPublishLogRsp rsp;
    // Skips the close event, the only one with a name in this stream.
    if (e.name.empty() && jsoncodec::DecodeStreamEvent(e.data, &rsp).ok()) {
      for (const auto& l : rsp.publish_logs()) {
        const std::string& log = l.item().log();
        EXPECT_TRUE(log.empty() || log.back() == '\n') << "pieces end with whole lines";
      }
    }
  }

  // A client that reconnects after any event gets exactly the rest.
  for (std::size_t k : {std::size_t{0}, events.size() / 2, events.size() - 2}) {
    StageTexts joined;
    // Takes events 0 to k as if the connection broke after event k. The values of k are the first
    // event, one in the middle, and size() - 2, the last before the close, after which only the
    // end is left to send.
    CollectInto({events.begin(), events.begin() + k + 1}, &joined);
    const auto rest = Stream(project, "web", "&stageStarts=", events[k].id);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().name, "close");
    CollectInto(rest, &joined);
    EXPECT_EQ(joined, whole) << "resumed after event " << k;
  }

  // stageStarts: the second stage from byte 100, the others from their start.
  const uint64_t second = std::next(whole.begin())->first;
  // The first 100 bytes are filled in by hand, since CollectInto compares total_size with the
  // whole text so far, not with what this stream sent.
  StageTexts from100 = {{second, whole.at(second).substr(0, 100)}};
  CollectInto(Stream(project, "web", "&stageStarts=" + std::to_string(second) + "_100"), &from100);
  EXPECT_EQ(from100, whole);

  // The poll answers from the same offsets.
  pb::GetPublishLogReq poll;
  SetHeader(poll.mutable_header(), Identity{});
  poll.set_service("web");
  poll.set_env_name("dev");
  poll.set_project_id(project);
  // Starts five bytes before the end of the second stage, so exactly those five bytes must come
  // back.
  poll.add_stage_starts(std::to_string(second) + "_" + std::to_string(whole.at(second).size() - 5));
  const auto rsp = Call<pb::GetPublishLogRsp>(kLogs, poll);
  bool found = false;
  for (const auto& l : rsp.publish_logs()) {
    // No start was given for the other stages, so they may appear here with text of their own.
    if (l.stage_id() != second) continue;
    found = true;
    EXPECT_EQ(l.item().log(), whole.at(second).substr(whole.at(second).size() - 5));
    EXPECT_EQ(l.total_size(), whole.at(second).size());
    EXPECT_FALSE(l.item().has_next());
  }
  // Without this the loop would pass when the stage is missing from the answer, as none of its
  // checks would run.
  EXPECT_TRUE(found);
}

TEST_F(SkiffdTest, ExecRunsLinesWithEntriesExpandedAndStopsAtTheFailingLine) {
  fs::create_directories(dir_.path() / "root" / "api");
  StartSkiffd({"--exec", "--root", "root", "--var", "REGISTRY_HOST=registry.test"});
  ASSERT_NE(skiffd_->Out().find("exec mode"), std::string::npos) << "exec is announced";
  auto req = PublishReq("project: shop\n");
  // The steps write a file, print to both outputs, fail, and would leave a file behind. The
  // missing never.txt then proves that nothing ran after the failing step.
  pb::PublishServiceInfo* api =
      AddService(&req, "api", "ombra-quon",
                 {"echo v7 > version.txt", "echo \"tag=$IMAGE_TAG\"; echo to-stderr >&2",
                  "test -f missing.txt", "touch never.txt"});
  // Expanded before each line: the second line sees what the first wrote.
  AddEntry(api, "IMAGE_TAG", "${REGISTRY_HOST}/${SERVICE_NAME}:$(cat version.txt 2>/dev/null)");
  const uint64_t project = Publish(req).project_id();

  bool saw_error = false;
  const StageTexts texts = Collect(Stream(project, "api"), &saw_error);
  const std::string log = Joined(texts);
  // REGISTRY_HOST comes from --var, SERVICE_NAME is the service, and v7 is what the first step
  // wrote, giving registry.test/api:v7. Expanding the entry only once, before the first step,
  // would leave nothing after the colon.
  EXPECT_NE(log.find("tag=registry.test/api:v7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("to-stderr\n"), std::string::npos) << log;
  // The test command exits 1 for a missing file.
  EXPECT_NE(log.find("step failed: exit status 1"), std::string::npos) << log;
  EXPECT_TRUE(saw_error);
  EXPECT_FALSE(fs::exists(dir_.path() / "root" / "api" / "never.txt")) << "the run stopped";
  EXPECT_TRUE(fs::exists(dir_.path() / "root" / "api" / "version.txt"));
  EXPECT_EQ(PipelineStatus("api"), pb::DeployFailed);

  pb::GetPublishLogRsp last;
  PollToEnd(project, "api", &last);
  bool failed_stage = false;
  for (const auto& l : last.publish_logs()) failed_stage = failed_stage || l.item().has_error();
  EXPECT_TRUE(failed_stage) << "the poll reports the failed stage too";

  // A work dir that leaves the root is refused before anything runs.
  req.mutable_publish_service_infos(0)->set_work_dir("../..");
  // Uses Call because Publish would count the expected refusal as a failure.
  const auto refused = Call<pb::PublishServiceRsp>("/api/deployment/publish", req);
  EXPECT_NE(refused.header().code(), 0);
  EXPECT_NE(refused.header().message().find("outside the root"), std::string::npos);
}

TEST_F(SkiffdTest, StopEndsTheRunningLinesAndDestroyForgetsTheEnvironment) {
  const auto [project, child] = PublishSleepingWorker("ombra-quon");
  ASSERT_GT(child, 0);

  pb::StopPublishReq stop;
  SetHeader(stop.mutable_header(), Identity{});
  stop.set_env_name("dev");
  const auto stopped = CallEnvelope<pb::StopPublishRsp>("/api/deployment/publish/stop", stop);
  EXPECT_EQ(stopped.header().code(), 0) << stopped.message();
  // Checked right after the answer to the stop, without polling: by then the pipeline must already
  // be marked as failed and its processes gone.
  EXPECT_EQ(PipelineStatus("worker"), pb::DeployFailed);
  EXPECT_FALSE(testsupport::Live(child)) << "the line's process group was ended";
  bool saw_error = false;
  EXPECT_NE(Joined(Collect(Stream(project, "worker"), &saw_error)).find("stopped by request"),
            std::string::npos);
  EXPECT_TRUE(saw_error);

  pb::DestroyPublishReq destroy;
  SetHeader(destroy.mutable_header(), Identity{});
  destroy.set_env_name("dev");
  const auto destroyed =
      CallEnvelope<pb::DestroyPublishRsp>("/api/deployment/publish/destroy", destroy);
  EXPECT_EQ(destroyed.header().code(), 0) << destroyed.message();
  EXPECT_EQ(PipelineStatus("worker"), pb::NotDeploy);
  // Its log is gone too: the stream says so and closes.
  const auto events = Stream(project, "worker");
  // front() and back() below need at least one event.
  ASSERT_FALSE(events.empty());
  pb::GetPublishLogRsp gone;
  ASSERT_TRUE(jsoncodec::DecodeStreamEvent(events.front().data, &gone).ok());
  EXPECT_NE(gone.message(), "");
  EXPECT_EQ(events.back().name, "close");
}

TEST_F(SkiffdTest, BadRequestsGetAClearRefusal) {
  StartSkiffd({});
  // Builds one request per case. An empty list of services gives a publish with none, which is a
  // case of its own.
  const auto publish = [](Identity who, std::string env, std::vector<std::string> services) {
    auto req = PublishReq("project: p\n", who, env);
    for (const auto& s : services) AddService(&req, s, "", {"true"});
    return req;
  };
  // An empty message_part means the publish must be accepted; otherwise it is a text the refusal
  // has to contain.
  struct Case {
    std::string what;
    pb::PublishServiceReq req;
    std::string message_part;
  } cases[] = {
      {"no identity", publish(Identity{0, "", "ws"}, "dev", {"api"}), "identity"},
      {"cookie alone is an identity", publish(Identity{0, "c", "ws"}, "dev", {"api"}), ""},
      {"environment name", publish(Identity{}, "Dev", {"api"}), "environment name"},
      {"service name", publish(Identity{}, "dev", {"api-1"}), "service name"},
      {"no services", publish(Identity{}, "dev", {}), "no service"},
  };
  for (const Case& c : cases) {
    const auto rsp = Call<pb::PublishServiceRsp>("/api/deployment/publish", c.req);
    if (c.message_part.empty()) {
      EXPECT_EQ(rsp.header().code(), 0) << c.what << ": " << rsp.header().message();
    } else {
      EXPECT_NE(rsp.header().code(), 0) << c.what;
      EXPECT_NE(rsp.header().message().find(c.message_part), std::string::npos)
          << c.what << ": " << rsp.header().message();
    }
  }

  // Stop and destroy refuse inside the envelope, with their own message.
  pb::StopPublishReq stop;
  // SetHeader is not called, so the request names neither a user nor a workspace.
  stop.set_env_name("dev");
  const auto refused = CallEnvelope<pb::StopPublishRsp>("/api/deployment/publish/stop", stop);
  EXPECT_NE(refused.header().code(), 0);
  EXPECT_NE(refused.message(), "");

  // A body that is not the message.
  auto garbage =
      Client()->Post("/api/deployment/pipeline/status", "{\"nope\":1}", "application/json");
  ASSERT_TRUE(garbage);
  pb::GetPipelineStatusRsp bad;
  // Even for a body it cannot read, skiffd has to answer with a message the client can decode.
  ASSERT_TRUE(jsoncodec::DecodePlain(garbage->body, &bad).ok()) << garbage->body;
  EXPECT_NE(bad.header().code(), 0);

  // What a web page could send: another Host name, or a form body.
  const std::string json = *jsoncodec::EncodeRequest(cases[1].req);
  // The body comes from cases[1], which was accepted above, so a refusal here can only be due to
  // the Host or the content type. Keep that entry in place when adding cases. Here status is the
  // HTTP status: 403 for a wrong Host, 415 for a wrong content type.
  struct HttpCase {
    std::string what;
    httplib::Headers headers;
    std::string content_type;
    int status;
  } http_cases[] = {
      {"a rebinding name",
       {{"Host", "attacker.example:" + std::to_string(port_)}},
       "application/json",
       403},
      {"another port", {{"Host", "127.0.0.1:1"}}, "application/json", 403},
      {"localhost", {{"Host", "localhost:" + std::to_string(port_)}}, "application/json", 200},
      {"a form", {}, "application/x-www-form-urlencoded", 415},
      {"text", {}, "text/plain", 415},
      {"json with a charset", {}, "application/json; charset=utf-8", 200},
  };
  for (const HttpCase& c : http_cases) {
    auto res = Client()->Post("/api/deployment/publish", c.headers, json, c.content_type.c_str());
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
  }
  auto sse = Client()->Get("/api/deployment/publish/logs/sse?projectId=1&env=dev&service=api",
                           {{"Host", "attacker.example:" + std::to_string(port_)}});
  ASSERT_TRUE(sse);
  EXPECT_EQ(sse->status, 403);
}

// However the token is given: on the command line (which every local user
// can read in ps), in a file, or in the environment a service manager sets.
class SkiffdTokenTest : public SkiffdTest, public ::testing::WithParamInterface<const char*> {};

// The cookie inside the message is right in every request, so what is tested is the HTTP Cookie
// header alone.
TEST_P(SkiffdTokenTest, TokenMustMatchTheCookie) {
  const std::string how = GetParam();
  if (how == "option") {
    StartSkiffd({"--token", "s3cret"});
  } else if (how == "file") {
    // The file ends with a newline that the cookie does not have, so skiffd must leave it out of
    // the token for the publish below to succeed.
    std::ofstream(dir_.path() / "token") << "s3cret\n";
    StartSkiffd({"--token-file", (dir_.path() / "token").string()});
  } else {
    StartSkiffd({}, {{"SKIFFD_TOKEN", "s3cret"}});
  }
  auto req = PublishReq("project: p\n", Identity{0, "s3cret", "ws"});
  AddService(&req, "api", "", {"true"});
  // No cookie, a prefix of the token, the token with one more character, and the token in other
  // case: only an exact match may pass.
  for (const std::string cookie : {"", "s3cre", "s3cret!", "S3CRET"}) {
    const auto rsp = Call<pb::PublishServiceRsp>("/api/deployment/publish", req, cookie);
    EXPECT_NE(rsp.header().code(), 0) << "cookie " << cookie;
    EXPECT_NE(rsp.header().message().find("token"), std::string::npos);
  }
  const auto ok = Call<pb::PublishServiceRsp>("/api/deployment/publish", req, "s3cret");
  EXPECT_EQ(ok.header().code(), 0) << ok.header().message();

  // Stream expects status 200 even here, since the refusal arrives as the message of the first
  // event.
  const auto denied = Stream(ok.project_id(), "api", "&stageStarts=", "", "wrong");
  ASSERT_FALSE(denied.empty());
  pb::GetPublishLogRsp rsp;
  ASSERT_TRUE(jsoncodec::DecodeStreamEvent(denied.front().data, &rsp).ok());
  EXPECT_NE(rsp.message().find("token"), std::string::npos);
  EXPECT_NE(Joined(Collect(Stream(ok.project_id(), "api", "&stageStarts=", "", "s3cret"))), "");
}

// Any value other than "option" and "file" takes the environment branch of the test.
INSTANTIATE_TEST_SUITE_P(Ways, SkiffdTokenTest, ::testing::Values("option", "file", "environment"));

// Mistakes on skiffd's command line end it at once: a usage error with
// status 2 (so that a service manager does not restart it in a loop), a
// token or state it cannot use with status 1; --version and --help succeed.
TEST(SkiffdCommandLine, RefusesWhatItCannotServeWith) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "empty");
  const fs::path garbage = dir.path() / "garbage";
  fs::create_directories(garbage);
  std::ofstream(garbage / "skiffd.db") << "not a database, only text long enough to tell so\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  // Giving both --token and --token-file ends with 2 although the file is empty, which alone would
  // give 1: the usage error takes precedence over the content of the file.
  const std::vector<Case> cases = {
      {{"--version"}, 0, ""},
      {{"--bogus"}, 2, "skiffd: "},
      {{"--listen", "nowhere"}, 2, "skiffd: "},
      {{"--token", "a", "--token-file", (dir.path() / "empty").string()}, 2, "skiffd: "},
      {{"--token-file", (dir.path() / "missing").string()}, 1, "skiffd: --token-file "},
      {{"--token-file", (dir.path() / "empty").string()}, 1, "skiffd: --token-file "},
      {{"--state-dir", dir.path().string(), "--ephemeral"}, 2, "skiffd: "},
      // The environment has neither HOME nor XDG_STATE_HOME.
      {{}, 1, "skiffd: no state directory: "},
      {{"--state-dir", (dir.path() / "empty").string()}, 1, "skiffd: state directory "},
      {{"--state-dir", garbage.string()},
       1,
       "skiffd: state database " + (garbage / "skiffd.db").string() + ": file is not a database\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The process is expected to end by itself, so it is run to completion instead of through
    // StartSkiffd. The limit keeps a skiffd that starts serving by mistake from blocking the test.
    testsupport::Spawn spawn;
    spawn.program = testsupport::SkiffdPath();
    spawn.args = c.args;
    spawn.env = testsupport::CleanEnv();
    spawn.limit = 30s;
    auto got = testsupport::Run(spawn);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->exit_code, c.status) << got->err;
    // Every text starts with an empty string, so the --version case puts no condition on standard
    // error.
    EXPECT_TRUE(got->err.starts_with(c.err)) << got->err;
    if (c.status == 0) {
      EXPECT_FALSE(got->out.empty());
    }
  }
}

// Both publishes of a service work in its directory: the newer waits until
// the one it replaces has ended, cleanup after its SIGTERM included.
TEST_F(SkiffdTest, ANewerPublishWaitsForTheOneItReplaces) {
  fs::create_directories(dir_.path() / "root" / "worker");
  StartSkiffd({"--exec", "--root", "root"});
  auto first = PublishReq("project: shop\n");
  // The trap is set before started is created, so once that file exists a SIGTERM is sure to run
  // the cleanup. The sleep runs in the background because a shell in wait handles the trap at
  // once, whereas it would put it off until a foreground command ended.
  AddService(&first, "worker", "",
             {"trap 'sleep 1; echo cleaned up > done; exit 1' TERM; touch started; sleep 300 & "
              "wait"});
  const uint64_t project = Publish(first).project_id();
  const fs::path started = dir_.path() / "root" / "worker" / "started";
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started));

  auto second = PublishReq("project: shop\n");
  // Succeeds only if the cleanup of the first publish has written done, one second after its
  // SIGTERM; a run that started too early would fail here.
  AddService(&second, "worker", "", {"cat done"});
  Publish(second);
  // Both publishes share a workspace and a project name, hence one project id, and the log read
  // under it is that of the newer one.
  const std::string log = Joined(PollToEnd(project, "worker"));
  EXPECT_NE(log.find("cleaned up"), std::string::npos) << log;
  EXPECT_EQ(PipelineStatus("worker"), pb::DeployPublished) << log;
}

// A log followed while skiffd is told to stop gets the end of its pipeline
// and its close before skiffd exits.
TEST_F(SkiffdTest, TerminationEndsAnOpenStreamWithTheEndOfItsLog) {
  fs::create_directories(dir_.path() / "root" / "worker");
  StartSkiffd({"--exec", "--root", "root"});
  auto req = PublishReq("project: shop\n");
  AddService(&req, "worker", "", {"echo running; sleep 300 & wait"});
  const uint64_t project = Publish(req).project_id();

  // Fulfilled by the first bytes of the stream, so that SIGTERM is sent while a follower is really
  // connected.
  std::promise<void> opened;
  std::string body;
  std::thread follower([&] {
    bool first = true;
    Client()->Get(std::string(kLogs) + "/sse?projectId=" + std::to_string(project) +
                      "&env=dev&service=worker&stageStarts=",
                  [&](const char* data, std::size_t n) {
                    body.append(data, n);
                    // exchange makes this happen for the first piece only; setting the value of a
                    // promise twice throws.
                    if (std::exchange(first, false)) opened.set_value();
                    return true;
                  });
  });
  opened.get_future().wait();
  const auto outcome = skiffd_->Stop(SIGTERM, 30s);
  // With the pointer cleared, TearDown does not stop the process a second time.
  skiffd_.reset();
  // The follower writes to body, so it must have finished before the text is parsed below.
  follower.join();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  bool saw_error = false;
  const std::string log = Joined(Collect(ParseEvents(body), &saw_error));
  EXPECT_NE(log.find("skiffd is shutting down"), std::string::npos) << log;
  EXPECT_TRUE(saw_error) << "the log ends failed";
}

TEST_F(SkiffdTest, TerminationEndsRunningPipelines) {
  const pid_t child = PublishSleepingWorker("").child;
  ASSERT_GT(child, 0);

  skiffd_->Stop(SIGTERM, 30s);
  // The sleep is a child of the step's shell; ending only the shell would leave it running.
  EXPECT_FALSE(testsupport::Live(child)) << "the line's process group was ended";
}

}  // namespace
