// The Deploy service's state and operations, on the schema's messages: the
// HTTP layer decodes a request, calls one operation and encodes its answer.
// Per (workspace, environment, service) it holds the pipeline of the latest
// publish and what was last deployed, in memory and in the store, from which
// a restarted skiffd takes them up again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/localdeploy/pipeline.h"
#include "internal/localdeploy/runner.h"
#include "internal/localdeploy/store.h"
#include "internal/result/result.h"

namespace localdeploy {

// Codes of the response header of a refused request.
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthenticated = 401;
inline constexpr int kNotFound = 404;
inline constexpr int kUnavailable = 503;

// A refusal: a header code and its message.
struct Refusal {
  int code = 0;
  std::string message;
};

template <typename T>
struct Answer {
  T response;
  Refusal refusal;  // code 0: the response holds the answer
};

// Whether name fits the names the client allows for environments and
// services: a lower-case letter, then lower-case letters, digits, "_".
bool IsValidName(std::string_view name);

class Service {
 public:
  Service(RunnerOptions options, std::shared_ptr<Store> store);
  // Shuts down, if the owner has not: the runners' threads must be joined.
  ~Service();

  // Takes up the state of an earlier run from the store, before serving.
  // Publishes that were under way when that process ended fail with a line
  // saying so, since nothing runs them any more.
  result::Status Restore();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Answer<pb::PublishServiceRsp> Publish(const pb::PublishServiceReq& req);
  Answer<pb::GetPipelineStatusRsp> PipelineStatus(const pb::GetPipelineStatusReq& req);
  Answer<pb::GetWebsiteDeployStatusRsp> ZorbStatus(const pb::GetWebsiteDeployStatusReq& req);
  Answer<pb::GetQuonServiceStatusRsp> QuonStatus(const pb::GetQuonServiceStatusReq& req);
  Answer<pb::StopPublishRsp> Stop(const pb::StopPublishReq& req);
  Answer<pb::DestroyPublishRsp> Destroy(const pb::DestroyPublishReq& req);
  Answer<pb::GetPublishLogRsp> PollLog(const pb::GetPublishLogReq& req);

  // The page's view: the latest publish of every service.
  std::vector<std::shared_ptr<Pipeline>> Latest();
  // A count of the changes the page shows (publishes, the states of
  // pipelines and stages, destroys), so that it asks again only after one:
  // WaitPageChange returns the count once it differs from seen, the limit
  // has passed, or the service shuts down.
  uint64_t WaitPageChange(uint64_t seen, std::chrono::milliseconds limit);

  // The page's Stop: what Stop does for env of the workspace the project
  // belongs to.
  Answer<pb::StopPublishRsp> StopProjectEnv(uint64_t project_id, const std::string& env);

  // The pipeline whose log a stream follows: the latest publish of the
  // service in env of the project.
  result::Result<std::shared_ptr<Pipeline>> FindLog(uint64_t project_id, const std::string& env,
                                                    const std::string& service);

  // Stops every pipeline and waits for their runners; afterwards publishes
  // are refused. The first step of the server's Shutdown; idempotent.
  void Shutdown();
  bool closing() const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // workspace, env, service

  struct Deployment {
    std::shared_ptr<Pipeline> latest;
    Deployed deployed;  // generation 0: nothing deployed
  };

  // The latest pipeline of a service and what is deployed, as one snapshot.
  struct View {
    std::shared_ptr<Pipeline> latest;
    Deployed deployed;
  };
  std::optional<View> view(const std::string& workspace, const std::string& env,
                           const std::string& service);

  result::Result<uint64_t> projectId(const std::string& workspace, const std::string& project);
  void start(std::shared_ptr<Pipeline> pipeline, std::shared_ptr<Pipeline> previous);
  // Records what a published pipeline put in place, unless a later publish
  // has already replaced it. The first takes mu_, the second wants it held.
  void recordDeployed(const Pipeline& pipeline);
  static void noteDeployed(const Pipeline& pipeline, Deployed* deployed);
  // Cancels the running pipelines of env in workspace and waits for them.
  std::size_t stopEnv(const std::string& workspace, const std::string& env);
  Answer<pb::StopPublishRsp> stopAnswer(const std::string& workspace, const std::string& env,
                                        const std::string& caller);
  // Every cancel of a pipeline goes through here, and every runner tells
  // when its pipeline has ended: a runner that waits for the pipeline it
  // replaces wakes on either (runner_news_). Neither wants mu_ held.
  void cancel(Pipeline& pipeline, const std::string& why);
  void tellRunners();
  void pageChanged();

  const RunnerOptions options_;
  const std::shared_ptr<Store> store_;

  mutable std::mutex mu_;
  std::condition_variable runner_news_;
  bool closing_ = false;
  std::map<std::pair<std::string, std::string>, uint64_t> project_ids_;
  std::map<uint64_t, std::string> project_workspaces_;
  std::map<Key, Deployment> deployments_;
  uint64_t next_generation_ = 1;
  uint64_t next_build_ = 1;
  uint64_t next_stage_id_ = 1;

  // One thread per pipeline; finished ones are joined at the next publish.
  struct Runner {
    std::shared_ptr<Pipeline> pipeline;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Runner> runners_;

  std::mutex page_mu_;  // taken alone, or last (pipelines call pageChanged under their lock)
  std::condition_variable page_cv_;
  uint64_t page_version_ = 1;
  bool page_closing_ = false;
};

}  // namespace localdeploy
