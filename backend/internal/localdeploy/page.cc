#include "internal/localdeploy/page.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/jsoncodec/jsoncodec.h"
#include "internal/localdeploy/web/assets.h"

namespace localdeploy {
namespace {

// The most bytes of a long log the page loads at first; it asks for more
// only when the user wants to see earlier lines.
constexpr uint64_t kMaxTail = 64u << 20;
// How long a request that has seen the latest state waits for a change: the
// page asks again at once after each answer.
constexpr auto kLongPoll = std::chrono::seconds(20);
// A waiting request holds one of skiffd's workers: past this many at once,
// one is refused (the page asks again a little later) rather than let a
// client that opens them by the thousand take the workers from the others.
constexpr int kMaxWaiting = 64;
// The list holds the newest publishes only: a skiffd with thousands of
// them answers every change with a page that stays quick to draw.
constexpr std::size_t kMaxListed = 500;
// Stop's body is empty or "{}": what it acts on is in its query.
constexpr std::size_t kMaxStopBody = 1024;

std::optional<uint64_t> Number(const std::string& text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void SecurityHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", std::string(web::kContentSecurityPolicy));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cross-Origin-Resource-Policy", "same-origin");
}

void Json(httplib::Response& res, int status, std::string body) {
  SecurityHeaders(res);
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

void Error(const httplib::Request&, httplib::Response& res, int status, std::string_view message) {
  jsoncodec::Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  // The server's logger writes the refusal to skiffd's log.
  Json(res, status, w.Take());
}

std::string_view StateText(PipelineState state) {
  switch (state) {
    case PipelineState::kQueued:
      return "queued";
    case PipelineState::kPublishing:
      return "running";
    case PipelineState::kPublished:
      return "published";
    case PipelineState::kFailed:
      return "failed";
  }
  return "failed";
}

std::string_view StageText(Pipeline::StageState state) {
  switch (state) {
    case Pipeline::StageState::kQueued:
      return "queued";
    case Pipeline::StageState::kRunning:
      return "running";
    case Pipeline::StageState::kDone:
      return "done";
    case Pipeline::StageState::kFailed:
      return "failed";
    case Pipeline::StageState::kSkipped:
      return "skipped";
  }
  return "failed";
}

// One publish: the services of one build, as far as each is still the
// latest publish of its service (a later build of a service replaces it).
struct Publish {
  std::vector<std::shared_ptr<Pipeline>> pipelines;
  // Taken only for the publishes an answer shows: a view locks its pipeline
  // and copies its stages, and each change brings every open page a new answer.
  std::vector<Pipeline::View> views;

  void TakeViews() {
    views.reserve(pipelines.size());
    for (const auto& pipeline : pipelines) views.push_back(pipeline->view());
  }
};

// Publishes by (build, environment, project), newest first.
using PublishKey = std::tuple<uint64_t, std::string, uint64_t>;
std::map<PublishKey, Publish, std::greater<>> Publishes(Service* service) {
  auto latest = service->Latest();
  // A publish lists its services by name.
  std::sort(latest.begin(), latest.end(),
            [](const auto& a, const auto& b) { return a->job().service < b->job().service; });
  std::map<PublishKey, Publish, std::greater<>> out;
  for (auto& pipeline : latest) {
    const ServiceJob& job = pipeline->job();
    out[PublishKey{Number(job.build_id).value_or(0), job.env, job.project_id}].pipelines.push_back(
        std::move(pipeline));
  }
  return out;
}

// The fields a publish shows in the list and at the head of its view: its
// state is the worst of its services' (a failure, else one still running,
// else queued), its start the first queued, its end the last ended.
void Summary(jsoncodec::Writer& w, const Publish& p) {
  const ServiceJob& job = p.pipelines.front()->job();
  int64_t start = 0;
  int64_t end = 0;
  bool all_ended = true;
  bool failed = false;
  bool running = false;
  for (const Pipeline::View& v : p.views) {
    if (v.queued_ms != 0 && (start == 0 || v.queued_ms < start)) start = v.queued_ms;
    end = std::max(end, v.ended_ms);
    const PipelineState s = v.status.state;
    failed = failed || s == PipelineState::kFailed;
    running = running || s == PipelineState::kPublishing;
    all_ended = all_ended && (s == PipelineState::kPublished || s == PipelineState::kFailed);
  }
  const std::string_view state = failed      ? "failed"
                                 : all_ended ? "published"
                                 : running   ? "running"
                                             : "queued";
  w.Key("project").String(job.project);
  w.Key("projectId").String(std::to_string(job.project_id));
  w.Key("env").String(job.env);
  w.Key("build").String(job.build_id);
  w.Key("state").String(state);
  w.Key("ended").Bool(all_ended);
  w.Key("start").Int(start);
  w.Key("end").Int(all_ended ? end : 0);
  w.Key("services").BeginArray();
  for (const auto& pipeline : p.pipelines) w.String(pipeline->job().service);
  w.EndArray();
}

void Stages(jsoncodec::Writer& w, const Publish& p) {
  w.Key("detail").BeginArray();
  for (std::size_t i = 0; i < p.pipelines.size(); ++i) {
    const Pipeline::View& v = p.views[i];
    w.BeginObject();
    w.Key("service").String(p.pipelines[i]->job().service);
    w.Key("state").String(StateText(v.status.state));
    w.Key("message").String(v.status.message);
    w.Key("stages").BeginArray();
    for (const Pipeline::StageView& s : v.stages) {
      w.BeginObject();
      w.Key("id").String(std::to_string(s.id));
      w.Key("name").String(s.name);
      w.Key("state").String(StageText(s.state));
      w.Key("size").Uint(s.size);
      w.Key("start").Int(s.started_ms);
      w.Key("end").Int(s.ended_ms);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

class Routes {
 public:
  Routes(Service* service, PageOptions options) : service_(service), options_(std::move(options)) {}

  // The checks every JSON route makes; false when it has answered.
  bool Allowed(const httplib::Request& req, httplib::Response& res) const {
    if (!SameOrigin(req)) {
      Error(req, res, 403, "skiffd's page answers only its own origin");
      return false;
    }
    if (options_.token_required && !options_.bearer_ok(req)) {
      Error(req, res, 401, "the request does not carry the token of skiffd");
      return false;
    }
    return true;
  }

  void Auth(const httplib::Request& req, httplib::Response& res) const {
    if (!SameOrigin(req)) return Error(req, res, 403, "skiffd's page answers only its own origin");
    jsoncodec::Writer w;
    w.BeginObject();
    w.Key("tokenRequired").Bool(options_.token_required);
    w.Key("authorized").Bool(!options_.token_required || options_.bearer_ok(req));
    w.EndObject();
    Json(res, 200, w.Take());
  }

  // With "seen" (the version of an earlier answer), the answer waits for the
  // next change. The version is read before the state, so that a change
  // while the answer is made shows in the next one.
  // Nothing when the request was refused (res holds the refusal).
  std::optional<uint64_t> Version(const httplib::Request& req, httplib::Response& res) const {
    const auto seen = Number(req.get_param_value("seen"));
    if (!seen) return service_->WaitPageChange(0, std::chrono::seconds(0));
    if (waiting_.fetch_add(1) >= kMaxWaiting) {
      --waiting_;
      Error(req, res, 503,
            "skiffd holds at most " + std::to_string(kMaxWaiting) +
                " page requests waiting for a change at once");
      return std::nullopt;
    }
    const uint64_t version = service_->WaitPageChange(*seen, kLongPoll);
    --waiting_;
    return version;
  }

  void List(const httplib::Request& req, httplib::Response& res) const {
    if (!Allowed(req, res)) return;
    const auto version = Version(req, res);
    if (!version) return;
    jsoncodec::Writer w;
    w.BeginObject().Key("version").Uint(*version).Key("now").Int(Pipeline::NowMs());
    auto all = Publishes(service_);
    w.Key("total").Uint(all.size());
    w.Key("publishes").BeginArray();
    std::size_t listed = 0;
    for (auto& [key, p] : all) {
      if (listed++ == kMaxListed) break;
      p.TakeViews();
      w.BeginObject();
      Summary(w, p);
      w.EndObject();
    }
    w.EndArray().EndObject();
    Json(res, 200, w.Take());
  }

  void One(const httplib::Request& req, httplib::Response& res) const {
    if (!Allowed(req, res)) return;
    const auto project = Number(req.get_param_value("projectId"));
    const auto build = Number(req.get_param_value("build"));
    if (!project || !build) return Error(req, res, 400, "projectId and build must be numbers");
    const auto version = Version(req, res);
    if (!version) return;
    auto all = Publishes(service_);
    const auto it = all.find(PublishKey{*build, req.get_param_value("env"), *project});
    jsoncodec::Writer w;
    w.BeginObject().Key("version").Uint(*version).Key("now").Int(Pipeline::NowMs());
    // Not (yet) there: an answer all the same, so that the page waits for
    // the publish like for any other change.
    if (it == all.end()) {
      w.Key("missing").Bool(true).EndObject();
      return Json(res, 200, w.Take());
    }
    it->second.TakeViews();
    Summary(w, it->second);
    Stages(w, it->second);
    w.EndObject();
    Json(res, 200, w.Take());
  }

  // Where the page starts a stage's log when it shows only the last tail
  // bytes of it: a line start, and that line's number.
  void LogStart(const httplib::Request& req, httplib::Response& res) const {
    if (!Allowed(req, res)) return;
    const auto project = Number(req.get_param_value("projectId"));
    const auto stage = Number(req.get_param_value("stage"));
    const auto before = Number(req.get_param_value("before"));
    const auto tail = Number(req.get_param_value("tail"));
    if (!project || !stage || !before || !tail || *tail > kMaxTail) {
      return Error(req, res, 400,
                   "projectId, stage and before must be numbers, tail one of at most " +
                       std::to_string(kMaxTail));
    }
    auto pipeline =
        service_->FindLog(*project, req.get_param_value("env"), req.get_param_value("service"));
    if (!pipeline.ok()) return Error(req, res, 404, pipeline.error());
    const Pipeline& p = **pipeline;
    if (*stage < p.stage_id(0) || *stage - p.stage_id(0) >= p.stage_count()) {
      return Error(req, res, 404, "no such stage");
    }
    const auto index = static_cast<std::size_t>(*stage - p.stage_id(0));
    const uint64_t from = *before > *tail ? *before - *tail : 0;
    const Pipeline::LineMark mark = p.LineStart(index, from);
    jsoncodec::Writer w;
    w.BeginObject().Key("offset").Uint(mark.offset).Key("line").Uint(mark.line).EndObject();
    Json(res, 200, w.Take());
  }

  void Stop(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) const {
    // A form or a script of another site could send a POST; only the
    // page's own carries its origin.
    const std::string origin = req.get_header_value("Origin");
    if (origin.empty() || !SameOrigin(req)) {
      return Error(req, res, 403, "Stop is taken only from skiffd's own page (Origin)");
    }
    if (!Allowed(req, res)) return;
    // A request without a body has nothing to read.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      std::size_t size = 0;
      const bool read = reader([&](const char*, std::size_t n) {
        size += n;
        return size <= kMaxStopBody;
      });
      if (size > kMaxStopBody) return Error(req, res, 413, "Stop takes no body");
      if (!read) return Error(req, res, 400, "the request body could not be read");
    }
    const auto project = Number(req.get_param_value("projectId"));
    if (!project) return Error(req, res, 400, "projectId must be a number");
    auto answer = service_->StopProjectEnv(*project, req.get_param_value("env"));
    if (answer.refusal.code != 0) {
      return Error(req, res, answer.refusal.code == kNotFound ? 404 : 400, answer.refusal.message);
    }
    jsoncodec::Writer w;
    w.BeginObject().Key("message").String(answer.response.message()).EndObject();
    Json(res, 200, w.Take());
  }

 private:
  Service* const service_;
  const PageOptions options_;
  mutable std::atomic<int> waiting_{0};  // requests in Version's wait
};

void ServeAsset(const web::Asset& asset, const httplib::Request& req, httplib::Response& res) {
  SecurityHeaders(res);
  // Asked again each time, answered "not changed" while the binary is the
  // same: a new skiffd never leaves a tab on an old script.
  res.set_header("Cache-Control", "no-cache");
  res.set_header("ETag", std::string(asset.etag));
  if (req.get_header_value("If-None-Match") == asset.etag) {
    res.status = 304;
    return;
  }
  res.set_content(std::string(asset.body), std::string(web::ContentType(asset.path)));
}

}  // namespace

bool SameOrigin(const httplib::Request& req) {
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  const std::string origin = req.get_header_value("Origin");
  return origin.empty() || origin == "http://" + req.get_header_value("Host");
}

void AddPageRoutes(httplib::Server& http, Service* service, PageOptions options,
                   std::set<std::string>* post_paths) {
  auto routes = std::make_shared<Routes>(service, std::move(options));
  for (const web::Asset& asset : web::Assets()) {
    const std::string path = asset.path == "/index.html" ? "/" : std::string(asset.path);
    http.Get(path, [&asset](const httplib::Request& req, httplib::Response& res) {
      ServeAsset(asset, req, res);
    });
  }
  const std::string api = kPageApi;
  http.Get(api + "auth", [routes](const httplib::Request& req, httplib::Response& res) {
    routes->Auth(req, res);
  });
  http.Get(api + "publishes", [routes](const httplib::Request& req, httplib::Response& res) {
    routes->List(req, res);
  });
  http.Get(api + "publish", [routes](const httplib::Request& req, httplib::Response& res) {
    routes->One(req, res);
  });
  http.Get(api + "logstart", [routes](const httplib::Request& req, httplib::Response& res) {
    routes->LogStart(req, res);
  });
  http.Post(api + "stop",
            [routes](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { routes->Stop(req, res, reader); });
  post_paths->insert(api + "stop");
}

}  // namespace localdeploy
