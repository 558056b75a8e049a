#include "cmd/skiffctl/external/api.h"
#include "proto/api/deploy/deploy.pb.h"

#include <memory>
#include <utility>

#include "cmd/skiffctl/external/default_api.h"
#include "internal/client/mix/deploy/publish_log.h"
#include "internal/client/mix/deploy/transport.h"

namespace external {

static_assert(kNotDeployed == ov::proto::api::deploy::NotDeploy);

namespace {

namespace pb = ov::proto::api::deploy;
using ov::proto::api::header::Req;
using ov::proto::api::header::Rsp;

Req makeHeader(std::uint64_t uid, const std::string& cookie, const std::string& workspace) {
  Req h;
  h.set_user_id(uid);
  h.set_cookie(cookie);
  h.set_workspace_key(workspace);
  return h;
}

// A response whose header carries a code other than 0 has failed. A response
// without a header reads as code 0. text is what the operation reports then,
// exactly as the service sent it, also when it is empty.
result::Status checkHeader(const Rsp& header, const std::string& text) {
  if (header.code() != 0) return result::Fail(text);
  return {};
}

// One request of the status queries, all of which name the service by its
// environment and name: sent with its own header, its answer's header checked.
template <typename Request, typename Response>
result::Result<Response> statusRequest(
    result::Result<Response> (*send)(const Context&, const Request&, deploy::Duration),
    const Context& ctx, const Req& header, const std::string& env, const std::string& service,
    Timeout timeout) {
  Request req;
  *req.mutable_header() = header;
  req.set_env_name(env);
  req.set_service(service);
  auto rsp = send(ctx, req, timeout);
  if (!rsp) return rsp;
  if (auto st = checkHeader(rsp->header(), rsp->header().message()); !st) return st.take_error();
  return rsp;
}

// The first request of both status queries: the state of the service's last
// publish pipeline.
result::Result<DeployStatus> pipelineStatus(const Context& ctx, const Req& header,
                                            const std::string& env, const std::string& service,
                                            Timeout timeout) {
  auto rsp = statusRequest(&deploy::GetPipelineStatus, ctx, header, env, service, timeout);
  if (!rsp) return rsp.take_error();
  return rsp->status();
}

// Between a log and its follower: a response that reports an error of the
// log is printed here, every other one goes on as its batch of stage logs.
class logForwarder final : public deploy::LogSink {
 public:
  logForwarder(std::string service, LogFollower& follower)
      : service_(std::move(service)), follower_(follower) {}

  bool OnResponse(pb::GetPublishLogRsp& rsp, deploy::LogTexts texts) override {
    if (!rsp.message().empty()) {
      return deploy::PrintLine("[ " + service_ + " ] get error, err: " + rsp.message());
    }
    return follower_.OnBatch(rsp.publish_logs(), texts);
  }
  void OnEnd(const std::string& error) override { follower_.OnEnd(error); }
  void OnTrouble(const deploy::LogTrouble& trouble) override { follower_.OnTrouble(trouble); }

 private:
  const std::string service_;
  LogFollower& follower_;
};

}  // namespace

bool LogFollower::OnBatch(const LogBatch& batch) {
  std::vector<deploy::LogText> texts;
  texts.reserve(static_cast<std::size_t>(batch.size()));
  for (const PublishLog& log : batch) texts.emplace_back(log.item().log());
  return OnBatch(batch, texts);
}

pb::PublishServiceReq BuildPublishServiceReq(const PublishInfo& info, std::uint64_t uid,
                                             const std::string& cookie,
                                             const std::string& workspace) {
  pb::PublishServiceReq req;
  *req.mutable_header() = makeHeader(uid, cookie, workspace);
  req.set_env_name(info.EnvName);
  for (const PublishServiceInfo& svc : info.PublishServiceInfos) {
    pb::PublishServiceInfo* out = req.add_publish_service_infos();
    out->set_service_name(svc.ServiceName);
    out->set_version(svc.ServiceVersion);
    out->set_runtime(svc.Runtime);
    out->set_work_dir(svc.WorkDir);
    for (const PublishEnv& env : svc.Envs) {
      pb::PublishEnv* e = out->add_envs();
      e->set_name(env.Name);
      e->set_value(env.Value);
    }
    for (const std::string& step : svc.Steps) out->add_steps(step);
  }
  req.set_ssh_key_base64(info.RepositoryInfo.SSHKeyBase64);
  req.set_version_control_url(info.RepositoryInfo.VersionControlURL);
  req.set_version_control_ref(info.RepositoryInfo.VersionControlRef);
  req.set_is_dev(info.IsDev);
  req.set_yaml(info.Yaml);
  return req;
}

Req defaultAPIImpl::header() const { return makeHeader(UserID, Cookie, Workspace); }

result::Status defaultAPIImpl::DestroyPublish(const Context& ctx, const std::string& env,
                                              Timeout timeout) {
  pb::DestroyPublishReq req;
  *req.mutable_header() = header();
  req.set_env_name(env);  // project_id stays 0: the environment names what goes
  auto rsp = deploy::DestroyPublish(ctx, req, timeout);
  if (!rsp) return rsp.take_error();
  return checkHeader(rsp->header(), rsp->message());
}

result::Result<ZorbStatus> defaultAPIImpl::GetZorbDeployStatus(const Context& ctx,
                                                               const std::string& env,
                                                               const std::string& service,
                                                               Timeout timeout) {
  auto pipeline = pipelineStatus(ctx, header(), env, service, timeout);
  if (!pipeline) return pipeline.take_error();
  if (*pipeline != pb::DeployQueued && *pipeline != pb::DeployPublished) {
    return ZorbStatus{"", "", *pipeline};
  }
  auto rsp = statusRequest(&deploy::GetWebsiteDeployStatus, ctx, header(), env, service, timeout);
  if (!rsp) return rsp.take_error();
  return ZorbStatus{rsp->visit_link(), rsp->last_deploy_version(), rsp->status()};
}

result::Status defaultAPIImpl::GetPublishLogs(const Context& ctx, LogLoop& loop,
                                              std::uint64_t projectID, const std::string& env,
                                              const std::string& service,
                                              const std::vector<std::string>& stageStarts,
                                              Timeout timeout, LogFollower& follower) {
  pb::GetPublishLogReq req;
  *req.mutable_header() = header();
  req.set_service(service);
  req.set_env_name(env);
  req.set_project_id(projectID);
  for (const std::string& start : stageStarts) req.add_stage_starts(start);
  return loop.GetPublishLog(ctx, req, timeout, std::make_unique<logForwarder>(service, follower));
}

result::Result<QuonStatus> defaultAPIImpl::GetQuonDeployStatus(const Context& ctx,
                                                               const std::string& env,
                                                               const std::string& service,
                                                               Timeout timeout) {
  auto pipeline = pipelineStatus(ctx, header(), env, service, timeout);
  if (!pipeline) return pipeline.take_error();
  if (*pipeline != pb::DeployQueued && *pipeline != pb::DeployPublished) {
    return QuonStatus{"", "", "", *pipeline};
  }
  auto rsp = statusRequest(&deploy::GetQuonServerStatus, ctx, header(), env, service, timeout);
  if (!rsp) return rsp.take_error();
  // An absent record reads as an empty one: not running, no links.
  const pb::ServiceStatus& pod = rsp->service_status();
  QuonStatus out;
  out.Status = pod.status().find("Running") != std::string::npos ? *pipeline : pb::DeployFailed;
  for (int i = 0; i < pod.links_size(); ++i) {
    if (i > 0) out.Link += ",";
    out.Link += pod.links(i);
  }
  out.LastDeployTimestamp = pod.last_deploy_timestamp();
  return out;
}

result::Result<PublishResult> defaultAPIImpl::PublishServices(const Context& ctx,
                                                              const PublishInfo& info,
                                                              Timeout timeout) {
  auto rsp = deploy::PublishServices(ctx, BuildPublishServiceReq(info, UserID, Cookie, Workspace),
                                     timeout);
  if (!rsp) return rsp.take_error();
  if (auto st = checkHeader(rsp->header(), rsp->header().message()); !st) return st.take_error();
  return PublishResult{rsp->project_id(), rsp->build_id()};
}

result::Status defaultAPIImpl::StopPublish(const Context& ctx, const std::string& env,
                                           Timeout timeout) {
  pb::StopPublishReq req;
  *req.mutable_header() = header();
  req.set_env_name(env);
  auto rsp = deploy::StopPublish(ctx, req, timeout);
  if (!rsp) return rsp.take_error();
  // Stop and destroy report their failure in their own message field.
  return checkHeader(rsp->header(), rsp->message());
}

API& New(std::uint64_t uid, const std::string& cookie, const std::string& workspace) {
  // Made on the first call; the commands call New on the main thread only,
  // and afterwards the instance is only read.
  static defaultAPIImpl apiImpl(uid, cookie, workspace);
  return apiImpl;
}

}  // namespace external
