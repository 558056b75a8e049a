#include "internal/localdeploy/service.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/localdeploy/oplog.h"
#include "internal/rules/rules.h"
#include "internal/yaml/yaml.h"

namespace localdeploy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kZorb = rules::kZorbRuntime;
constexpr std::string_view kQuon = rules::kQuonRuntime;
// The most log bytes one poll answer carries.
constexpr std::size_t kPollBudget = 1 << 20;
// How long stop and destroy wait for the pipelines they end.
constexpr auto kStopWait = 15s;

// Adds the quotes without escaping what is inside, which is enough for the refusal messages it is
// used in.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out += '"';
  return out;
}

// An Answer carries either a refusal or a response; here the response stays default-built. T has
// to be given by the caller, since no argument names it.
template <typename T>
Answer<T> Refuse(int code, std::string message) {
  Answer<T> out;
  out.refusal = Refusal{code, std::move(message)};
  return out;
}

template <typename T>
Answer<T> Ok(T response) {
  Answer<T> out;
  out.response = std::move(response);
  return out;
}

// A request whose outcome the store could not keep is refused as a whole.
template <typename T>
Answer<T> Unsaved(const std::string& error) {
  return Refuse<T>(kUnavailable, "skiffd cannot save its state: " + error);
}

// Returns nullopt when the request may go on. Either mark is enough: user id 5 without a cookie
// passes, and so does user id 0 with one.
std::optional<Refusal> CheckIdentity(const ov::proto::api::header::Req& header) {
  if (header.user_id() != 0 || !header.cookie().empty()) return std::nullopt;
  return Refusal{kUnauthenticated,
                 "the request carries no identity: a user id or a cookie is required"};
}

// The word in `what` opens the message, so "environment" and "Web" give: environment name "Web" is
// invalid. It refuses exactly when IsValidName is false, which FindLog relies on when it
// dereferences the result.
std::optional<Refusal> CheckName(std::string_view what, std::string_view name) {
  if (IsValidName(name)) return std::nullopt;
  return Refusal{kBadRequest, std::string(what) + " name " + Quoted(name) +
                                  " is invalid: it must match ^[a-z][a-z0-9_]*$"};
}

// The project named by the configuration text: its top-level key "project",
// in any letter case, as the client's own reader folds keys.
result::Result<std::string> ProjectName(const std::string& text) {
  auto doc = yaml::Parse(text);
  if (!doc.ok()) return result::Fail("the deploy configuration cannot be read: " + doc.error());
  if (!doc->is_map()) return std::string();
  for (const auto& [key, value] : doc->as_map()) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "project") continue;
    if (value.is_string()) return std::string(value.as_string());
    if (value.is_list() || value.is_map() || value.is_any_map() || value.is_null())
      return std::string();
    return yaml::DefaultText(value);
  }
  return std::string();
}

// Searches the full length of the view, where C string functions would stop at the very byte
// looked for.
bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string ZorbLink(const ServiceJob& job) {
  return "http://" + job.service + "-" + job.env + ".zorb.localhost/";
}

std::string QuonLink(const ServiceJob& job) {
  return "http://" + job.service + "-" + job.env + ".quon.localhost/";
}

// Whom a request of the log acts for: the workspace, and the user id when
// there is one. The cookie, a secret, is never shown.
std::string Caller(const std::string& workspace, const std::string& env, uint64_t user_id = 0) {
  std::string out = "workspace " + Quoted(workspace);
  if (user_id != 0) out += ", user " + std::to_string(user_id);
  return out + ", env " + env;
}
std::string Caller(const ov::proto::api::header::Req& header, const std::string& env) {
  return Caller(header.workspace_key(), env, header.user_id());
}

// A duration as a person reads it: "850ms", "12.3s", "2m13s".
std::string DurationText(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 60000) {
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + "s";
  }
  return std::to_string(ms / 60000) + "m" + std::to_string(ms % 60000 / 1000) + "s";
}

void LogEnded(const Pipeline& pipeline, std::chrono::steady_clock::duration took) {
  const Pipeline::Status st = pipeline.status();
  const ServiceJob& job = pipeline.job();
  const bool published = st.state == PipelineState::kPublished;
  LogLine("ended: " + job.service + " of build " + job.build_id + " (" +
          Caller(job.workspace, job.env) + "): " + (published ? "published" : "failed") + " in " +
          DurationText(took) + (published ? "" : ": " + st.message));
}

}  // namespace

bool IsValidName(std::string_view name) { return rules::IsName(name); }

// The line that ends the log of a publish whose skiffd went away under it.
constexpr std::string_view kInterrupted = "skiffd stopped while this stage ran";

Service::Service(RunnerOptions options, std::shared_ptr<Store> store)
    : options_(std::move(options)), store_(std::move(store)) {}

result::Status Service::Restore() {
  auto state = store_->Load();
  if (!state.ok()) return state.take_error();
  // What the lines of a skiffd that died left running ends before anything
  // runs again, each stage's log saying so.
  const std::map<uint64_t, std::string> ended = EndLeftLines(state->line_groups);
  for (const LineGroup& g : state->line_groups) WarnUnsaved(store_->ForgetLineGroup(g.generation));
  std::lock_guard<std::mutex> lock(mu_);
  for (const StoredProject& p : state->projects) {
    project_ids_[{p.workspace, p.name}] = p.id;
    project_workspaces_[p.id] = p.workspace;
  }
  next_generation_ = state->next_generation;
  next_build_ = state->next_build;
  next_stage_id_ = state->next_stage_id;
  std::set<uint64_t> live;  // stage ids of the logs that can still be asked for
  for (const StoredDeployment& d : state->deployments) {
    auto pipeline = std::make_shared<Pipeline>(d.latest, store_);
    pipeline->OnStateChange([this] { pageChanged(); });
    if (!pipeline->ended()) {
      const auto stage = static_cast<std::size_t>(d.latest.progress.at_stage);
      if (auto it = ended.find(pipeline->stage_id(stage)); it != ended.end()) {
        pipeline->Append(stage, it->second);
      }
      pipeline->FailStage(stage, kInterrupted);
    }
    const ServiceJob& job = pipeline->job();
    deployments_[Key{job.workspace, job.env, job.service}] = Deployment{pipeline, d.deployed};
    for (std::size_t i = 0; i < pipeline->stage_count(); ++i) live.insert(pipeline->stage_id(i));
  }
  // Logs of publishes that were replaced or destroyed while their readers
  // kept them open, when skiffd ended before those let go.
  store_->RemoveLogsExcept(live);
  // Publishes replaced by a later one end as well, for the record.
  return store_->FailUnended(kInterrupted);
}

// Runner threads hold a plain pointer to this Service, so they must be joined before its members
// go away.
Service::~Service() { Shutdown(); }

bool Service::closing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closing_;
}

void Service::Shutdown() {
  std::vector<Runner> runners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    runners.swap(runners_);
  }
  {
    std::lock_guard<std::mutex> lock(page_mu_);
    page_closing_ = true;
  }
  page_cv_.notify_all();
  for (Runner& r : runners) cancel(*r.pipeline, "skiffd is shutting down");
  for (Runner& r : runners) {
    r.thread.join();
    r.pipeline->Wake();
  }
}

// Call with mu_ held. Ids are handed out by count: with two projects known, the next gets 3. That
// stays unique as long as projects are not removed from the map. The maps change after the store
// has accepted the project, so a failed save leaves the id free for the next try.
result::Result<uint64_t> Service::projectId(const std::string& workspace,
                                            const std::string& project) {
  auto it = project_ids_.find({workspace, project});
  if (it != project_ids_.end()) return it->second;
  const uint64_t id = project_ids_.size() + 1;
  if (auto st = store_->AddProject(StoredProject{id, workspace, project}); !st.ok()) {
    return st.take_error();
  }
  project_ids_[{workspace, project}] = id;
  project_workspaces_[id] = workspace;
  return id;
}

Answer<pb::PublishServiceRsp> Service::Publish(const pb::PublishServiceReq& req) {
  using Rsp = pb::PublishServiceRsp;
  if (auto r = CheckIdentity(req.header())) return Refuse<Rsp>(r->code, r->message);
  if (auto r = CheckName("environment", req.env_name())) return Refuse<Rsp>(r->code, r->message);
  if (req.publish_service_infos().empty()) {
    return Refuse<Rsp>(kBadRequest, "the publish names no service");
  }
  std::set<std::string> seen;
  for (const pb::PublishServiceInfo& info : req.publish_service_infos()) {
    if (auto r = CheckName("service", info.service_name())) return Refuse<Rsp>(r->code, r->message);
    if (!seen.insert(info.service_name()).second) {
      return Refuse<Rsp>(kBadRequest, "service " + info.service_name() + " is named twice");
    }
    bool nul = HasNul(info.work_dir());
    for (const std::string& step : info.steps()) nul = nul || HasNul(step);
    for (const pb::PublishEnv& e : info.envs()) nul = nul || HasNul(e.name()) || HasNul(e.value());
    if (nul) {
      return Refuse<Rsp>(kBadRequest, "service " + info.service_name() +
                                          " has a NUL byte in its steps or entries");
    }
    if (options_.exec) {
      auto dir = WorkDirUnder(options_.root, info.work_dir());
      if (!dir.ok()) {
        return Refuse<Rsp>(kBadRequest, "service " + info.service_name() + ": " + dir.error());
      }
    }
  }
  auto project = ProjectName(req.yaml());
  if (!project.ok()) return Refuse<Rsp>(kBadRequest, project.error());

  std::vector<std::pair<std::shared_ptr<Pipeline>, std::shared_ptr<Pipeline>>> started;
  Rsp rsp;
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return Refuse<Rsp>(kUnavailable, "skiffd is shutting down");
    // Threads of pipelines that have ended are joined here, off the hot path.
    for (auto it = runners_.begin(); it != runners_.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = runners_.erase(it);
      } else {
        ++it;
      }
    }
    const std::string& workspace = req.header().workspace_key();
    const auto project_id_or = projectId(workspace, *project);
    if (!project_id_or.ok()) return Unsaved<Rsp>(project_id_or.error());
    const uint64_t project_id = *project_id_or;
    const uint64_t build = next_build_++;
    const std::string build_id = std::to_string(build);
    std::vector<NewPublish> records;
    for (const pb::PublishServiceInfo& info : req.publish_service_infos()) {
      ServiceJob job;
      job.workspace = workspace;
      job.project = *project;
      job.project_id = project_id;
      job.build_id = build_id;
      job.generation = next_generation_++;
      job.env = req.env_name();
      job.service = info.service_name();
      job.version = info.version();
      job.runtime = info.runtime();
      job.work_dir = info.work_dir();
      for (const pb::PublishEnv& e : info.envs()) job.entries.emplace_back(e.name(), e.value());
      std::sort(job.entries.begin(), job.entries.end());
      job.steps.assign(info.steps().begin(), info.steps().end());
      auto pipeline = std::make_shared<Pipeline>(std::move(job), next_stage_id_, store_);
      pipeline->OnStateChange([this] { pageChanged(); });
      next_stage_id_ += pipeline->stage_count();
      NewPublish record{
          &pipeline->job(), build, pipeline->stage_id(0), pipeline->stage_count(), {}};
      auto it = deployments_.find(Key{workspace, req.env_name(), info.service_name()});
      if (it != deployments_.end()) {
        record.deployed = it->second.deployed;
        noteDeployed(*it->second.latest, &record.deployed);
      }
      records.push_back(std::move(record));
      started.emplace_back(pipeline, it == deployments_.end() ? nullptr : it->second.latest);
    }
    // Saved before anything runs: a publish that cannot be recorded is
    // refused whole rather than run and forgotten.
    if (auto st = store_->AddPublishes(records); !st.ok()) return Unsaved<Rsp>(st.error());
    for (std::size_t i = 0; i < started.size(); ++i) {
      const auto& [pipeline, previous] = started[i];
      if (previous) previous->Discard();
      const ServiceJob& job = pipeline->job();
      deployments_[Key{workspace, job.env, job.service}] =
          Deployment{pipeline, records[i].deployed};
    }
    for (auto& [pipeline, previous] : started) {
      start(pipeline, previous);
      names.push_back(pipeline->job().service);
    }
    rsp.set_status(pb::DeployQueued);
    rsp.set_build_id(build_id);
    rsp.set_project_id(project_id);
    rsp.set_message("build " + build_id + ": " + std::to_string(started.size()) +
                    " service(s) queued in " + (options_.exec ? "exec" : "preview") + " mode");
  }
  pageChanged();
  // Written after mu_ is let go: a slow reader of the log must not hold up
  // the service.
  LogLine("publish: build " + rsp.build_id() + " of project " + Quoted(*project) + " (" +
          Caller(req.header(), req.env_name()) + "): " + LogNames(names));
  return Ok(std::move(rsp));
}

// Called with mu_ held.
void Service::start(std::shared_ptr<Pipeline> pipeline, std::shared_ptr<Pipeline> previous) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, pipeline, previous, finished] {
    if (previous) {
      // A newer publish of the same service replaces the running one; it
      // waits for the old one to end, since both work in the same directory,
      // unless it is itself cancelled first.
      cancel(*previous, "replaced by build " + pipeline->job().build_id);
      std::unique_lock<std::mutex> lock(mu_);
      runner_news_.wait(lock, [&] { return previous->ended() || pipeline->cancelled(); });
    }
    const auto began = std::chrono::steady_clock::now();
    RunPipeline(*pipeline, options_);
    tellRunners();
    recordDeployed(*pipeline);
    LogEnded(*pipeline, std::chrono::steady_clock::now() - began);
    finished->store(true);
  });
  runners_.push_back(Runner{pipeline, std::move(thread), finished});
}

void Service::cancel(Pipeline& pipeline, const std::string& why) {
  pipeline.Cancel(why);
  tellRunners();
}

void Service::tellRunners() {
  // Taken so that a runner between its test and its wait cannot miss it.
  { std::lock_guard<std::mutex> lock(mu_); }
  runner_news_.notify_all();
}

// Runs on the runner thread. If the deployment was destroyed meanwhile there is no entry, and
// nothing is recorded. The store is written just when the generation changed, which skips a
// success that a later Publish has already saved with its own record.
void Service::recordDeployed(const Pipeline& pipeline) {
  const ServiceJob& job = pipeline.job();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = deployments_.find(Key{job.workspace, job.env, job.service});
  if (it == deployments_.end()) return;
  const uint64_t before = it->second.deployed.generation;
  noteDeployed(pipeline, &it->second.deployed);
  if (it->second.deployed.generation != before) {
    WarnUnsaved(store_->SaveDeployed(job, it->second.deployed));
  }
}

// Moves the last good version forward, never back: with generation 7 deployed, a late success of
// generation 5 is ignored. Failed or unfinished pipelines change nothing. When `deployed` belongs
// to the map, mu_ must be held.
void Service::noteDeployed(const Pipeline& pipeline, Deployed* deployed) {
  const Pipeline::Status st = pipeline.status();
  const ServiceJob& job = pipeline.job();
  if (st.state != PipelineState::kPublished || deployed->generation > job.generation) return;
  *deployed = Deployed{job.generation, job.version, job.runtime, st.finished_at};
}

// Returns a copy that callers use without mu_; the shared pointer in it keeps the pipeline alive
// even if Destroy drops the entry meanwhile. nullopt means no publish is known for this key.
std::optional<Service::View> Service::view(const std::string& workspace, const std::string& env,
                                           const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = deployments_.find(Key{workspace, env, service});
  if (it == deployments_.end()) return std::nullopt;
  View v{it->second.latest, it->second.deployed};
  // Read from the pipeline itself, so that the deployment shows as soon as
  // its log has ended, not only once the runner has recorded it.
  noteDeployed(*v.latest, &v.deployed);
  return v;
}

Answer<pb::GetPipelineStatusRsp> Service::PipelineStatus(const pb::GetPipelineStatusReq& req) {
  using Rsp = pb::GetPipelineStatusRsp;
  if (auto r = CheckIdentity(req.header())) return Refuse<Rsp>(r->code, r->message);
  if (auto r = CheckName("environment", req.env_name())) return Refuse<Rsp>(r->code, r->message);
  if (auto r = CheckName("service", req.service())) return Refuse<Rsp>(r->code, r->message);
  Rsp rsp;
  auto v = view(req.header().workspace_key(), req.env_name(), req.service());
  // No publish is an ordinary answer with status NotDeploy, not a refusal.
  if (!v) {
    rsp.set_status(pb::NotDeploy);
    rsp.set_message("service " + req.service() + " has no publish in env " + req.env_name());
    return Ok(std::move(rsp));
  }
  const Pipeline::Status st = v->latest->status();
  rsp.set_status(ToDeployStatus(st.state));
  rsp.set_message(st.message);
  return Ok(std::move(rsp));
}

Answer<pb::GetWebsiteDeployStatusRsp> Service::ZorbStatus(
    const pb::GetWebsiteDeployStatusReq& req) {
  using Rsp = pb::GetWebsiteDeployStatusRsp;
  if (auto r = CheckIdentity(req.header())) return Refuse<Rsp>(r->code, r->message);
  if (auto r = CheckName("environment", req.env_name())) return Refuse<Rsp>(r->code, r->message);
  if (auto r = CheckName("service", req.service())) return Refuse<Rsp>(r->code, r->message);
  Rsp rsp;
  auto v = view(req.header().workspace_key(), req.env_name(), req.service());
  // Generation 0 means that no publish has succeeded yet. The runtime compared is that of the last
  // good version, which can differ from the latest publish when a service changes its runtime.
  const bool deployed = v && v->deployed.generation != 0 && v->deployed.runtime == kZorb;
  if (!v || (v->latest->job().runtime != kZorb && !deployed)) {
    rsp.set_status(pb::NotDeploy);
    return Ok(std::move(rsp));
  }
  // The status is that of the latest publish, while version, time and link tell of the last good
  // one. If generation 3 succeeded and 4 failed, the answer shows the failure of 4 along with the
  // version of 3.
  rsp.set_status(ToDeployStatus(v->latest->status().state));
  if (deployed) {
    rsp.set_last_deploy_version(v->deployed.version);
    rsp.set_last_deploy_timestamp(v->deployed.at);
    rsp.set_visit_link(ZorbLink(v->latest->job()));
  }
  return Ok(std::move(rsp));
}

Answer<pb::GetQuonServiceStatusRsp> Service::QuonStatus(const pb::GetQuonServiceStatusReq& req) {
  using Rsp = pb::GetQuonServiceStatusRsp;
  if (auto r = CheckIdentity(req.header())) return Refuse<Rsp>(r->code, r->message);
  if (auto r = CheckName("environment", req.env_name())) return Refuse<Rsp>(r->code, r->message);
  if (auto r = CheckName("service", req.service())) return Refuse<Rsp>(r->code, r->message);
  Rsp rsp;
  rsp.set_namespace_(req.env_name());
  pb::ServiceStatus* status = rsp.mutable_service_status();
  status->set_service_name(req.service());
  auto v = view(req.header().workspace_key(), req.env_name(), req.service());
  if (!v) {
    status->set_status("NotDeployed");
    rsp.set_message("service " + req.service() + " has no publish in env " + req.env_name());
    return Ok(std::move(rsp));
  }
  if (v->deployed.generation != 0 && v->deployed.runtime == kQuon) {
    // The last good version keeps running while a newer publish is under way
    // or after it failed, as pods do.
    status->set_status("Running");
    // The link depends on service and env alone. Both are part of the map key, so the latest job
    // gives the same link as the deployed one.
    status->add_links(QuonLink(v->latest->job()));
    status->set_last_deploy_timestamp(v->deployed.at);
  } else if (v->latest->job().runtime != kQuon) {
    status->set_status("NotDeployed");
  } else {
    const PipelineState state = v->latest->status().state;
    const bool pending = state == PipelineState::kQueued || state == PipelineState::kPublishing;
    status->set_status(pending ? "Pending" : "Failed");
  }
  return Ok(std::move(rsp));
}

std::size_t Service::stopEnv(const std::string& workspace, const std::string& env) {
  std::vector<std::shared_ptr<Pipeline>> stopping;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Runner& r : runners_) {
      const ServiceJob& job = r.pipeline->job();
      if (job.workspace == workspace && job.env == env && !r.pipeline->ended()) {
        stopping.push_back(r.pipeline);
      }
    }
  }
  for (auto& p : stopping) cancel(*p, "stopped by request");
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (auto& p : stopping) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    p->WaitEnded(std::max(left, std::chrono::milliseconds(0)));
  }
  return stopping.size();
}

Answer<pb::StopPublishRsp> Service::Stop(const pb::StopPublishReq& req) {
  using Rsp = pb::StopPublishRsp;
  if (auto r = CheckIdentity(req.header())) return Refuse<Rsp>(r->code, r->message);
  if (auto r = CheckName("environment", req.env_name())) return Refuse<Rsp>(r->code, r->message);
  return stopAnswer(req.header().workspace_key(), req.env_name(),
                    Caller(req.header(), req.env_name()));
}

Answer<pb::StopPublishRsp> Service::StopProjectEnv(uint64_t project_id, const std::string& env) {
  using Rsp = pb::StopPublishRsp;
  if (auto r = CheckName("environment", env)) return Refuse<Rsp>(r->code, r->message);
  std::string workspace;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = project_workspaces_.find(project_id);
    if (it == project_workspaces_.end()) {
      return Refuse<Rsp>(kNotFound, "project " + std::to_string(project_id) + " is unknown");
    }
    workspace = it->second;
  }
  return stopAnswer(workspace, env, "the page, " + Caller(workspace, env));
}

Answer<pb::StopPublishRsp> Service::stopAnswer(const std::string& workspace, const std::string& env,
                                               const std::string& caller) {
  const std::size_t n = stopEnv(workspace, env);
  pb::StopPublishRsp rsp;
  rsp.set_message(n == 0 ? "no running publish in env " + env
                         : "stopped " + std::to_string(n) + " running publish(es) in env " + env);
  LogLine("stop (" + caller + "): " + rsp.message());
  return Ok(std::move(rsp));
}

void Service::pageChanged() {
  {
    std::lock_guard<std::mutex> lock(page_mu_);
    ++page_version_;
  }
  page_cv_.notify_all();
}

uint64_t Service::WaitPageChange(uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(page_mu_);
  page_cv_.wait_for(lock, limit, [&] { return page_version_ != seen || page_closing_; });
  return page_version_;
}

std::vector<std::shared_ptr<Pipeline>> Service::Latest() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Pipeline>> out;
  out.reserve(deployments_.size());
  for (const auto& [key, deployment] : deployments_) out.push_back(deployment.latest);
  return out;
}

Answer<pb::DestroyPublishRsp> Service::Destroy(const pb::DestroyPublishReq& req) {
  using Rsp = pb::DestroyPublishRsp;
  if (auto r = CheckIdentity(req.header())) return Refuse<Rsp>(r->code, r->message);
  if (auto r = CheckName("environment", req.env_name())) return Refuse<Rsp>(r->code, r->message);
  const std::string& workspace = req.header().workspace_key();
  stopEnv(workspace, req.env_name());
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto st = store_->DeleteDeployments(workspace, req.env_name()); !st.ok()) {
      return Unsaved<Rsp>(st.error());
    }
    for (auto it = deployments_.begin(); it != deployments_.end();) {
      if (std::get<0>(it->first) == workspace && std::get<1>(it->first) == req.env_name()) {
        it->second.latest->Discard();
        it = deployments_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
  }
  pageChanged();
  Rsp rsp;
  rsp.set_message("destroyed " + std::to_string(n) + " deployment(s) in env " + req.env_name());
  LogLine("destroy (" + Caller(req.header(), req.env_name()) + "): " + rsp.message());
  return Ok(std::move(rsp));
}

result::Result<std::shared_ptr<Pipeline>> Service::FindLog(uint64_t project_id,
                                                           const std::string& env,
                                                           const std::string& service) {
  if (!IsValidName(env)) return result::Fail(CheckName("environment", env)->message);
  if (!IsValidName(service)) return result::Fail(CheckName("service", service)->message);
  std::lock_guard<std::mutex> lock(mu_);
  auto ws = project_workspaces_.find(project_id);
  if (ws == project_workspaces_.end()) {
    return result::Fail("project " + std::to_string(project_id) + " is unknown");
  }
  auto it = deployments_.find(Key{ws->second, env, service});
  // The key holds no project, so two projects of one workspace can publish the same service name
  // to the same env. The later one owns the entry, and asking with the other's id must not return
  // a foreign log.
  if (it == deployments_.end() || it->second.latest->job().project_id != project_id) {
    return result::Fail("service " + service + " of project " + std::to_string(project_id) +
                        " has no publish in env " + env);
  }
  return it->second.latest;
}

Answer<pb::GetPublishLogRsp> Service::PollLog(const pb::GetPublishLogReq& req) {
  using Rsp = pb::GetPublishLogRsp;
  if (auto r = CheckIdentity(req.header())) return Refuse<Rsp>(r->code, r->message);
  StageStarts starts;
  for (const std::string& text : req.stage_starts()) {
    auto start = ParseStageStart(text);
    if (!start) return Refuse<Rsp>(kBadRequest, "invalid stage start " + Quoted(text));
    // If a stage is named twice, the last start given for it counts.
    starts[start->first] = start->second;
  }
  auto pipeline = FindLog(req.project_id(), req.env_name(), req.service());
  // Whatever FindLog refuses, an invalid name included, is answered as not found. The poll below
  // runs without mu_, on the pipeline that the shared pointer keeps alive.
  if (!pipeline.ok()) return Refuse<Rsp>(kNotFound, pipeline.error());
  return Ok((*pipeline)->Poll(starts, kPollBudget));
}

}  // namespace localdeploy
