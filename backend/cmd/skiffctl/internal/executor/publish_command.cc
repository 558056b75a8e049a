#include "cmd/skiffctl/internal/executor/publish_command.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "internal/rules/rules.h"
#include "internal/textcase/textcase.h"
#include "proto/api/deploy/deploy.pb.h"

namespace executor {
namespace {

using rules::IsSecretName;
using rules::kRedacted;

// The values of --output for a dry run.
constexpr std::string_view kPlanOutput = "plan";
constexpr std::string_view kJsonOutput = "json";

// The body form escapes "<" and ">", which would hide the marker from anyone
// reading or grepping the output; the marker is ours, so it is shown plain.
// The text comes in pieces and goes on in pieces: what could be the start
// of an escaped marker is held back until the next piece shows.
class PlainMarkers {
 public:
  explicit PlainMarkers(const jsoncodec::Sink& out) : out_(out), plain_(kRedacted.size() + 2, '"') {
    jsoncodec::AppendQuoted(&escaped_, kRedacted);
    plain_.replace(1, kRedacted.size(), kRedacted);
  }

  bool Add(std::string_view piece) {
    held_.append(piece);
    std::size_t done = 0;  // the end of the last marker shown plain
    for (std::size_t at = held_.find(escaped_); at != std::string::npos;
         at = held_.find(escaped_, at + plain_.size())) {
      held_.replace(at, escaped_.size(), plain_);
      done = at + plain_.size();
    }
    const std::size_t keep = std::min(held_.size() - done, escaped_.size() - 1);
    return Hand(held_.size() - keep);
  }
  bool Finish() { return Hand(held_.size()); }

 private:
  bool Hand(std::size_t n) {
    if (n == 0) return true;
    const bool ok = out_(std::string_view(held_).substr(0, n));
    held_.erase(0, n);
    return ok;
  }

  const jsoncodec::Sink& out_;
  std::string escaped_;
  std::string plain_;
  std::string held_;
};

// Collects what a writer of pieces hands on.
jsoncodec::Sink Into(std::string& text) {
  return [&text](std::string_view piece) {
    text.append(piece);
    return true;
  };
}

// A repository address with its user part hidden: an https address may
// carry a password or token there ("https://bot:s3cret@host/x.git").
std::string RedactAddress(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t start = scheme + 3;
  const std::size_t end = url.find('/', start);
  const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + std::string(kRedacted) + url.substr(at);
}

// The width of the labels of a plan: "environment: " and the values after it.
constexpr std::size_t kLabelWidth = 13;
const std::string kValueIndent(kLabelWidth, ' ');
// Every line starts with its mark: "+" when the configuration's variables
// go in front of it, "-" when it is sent as shown. The rows that continue
// a line of several are indented under it, without a mark.
constexpr std::string_view kPrefixedMark = "  + ";
constexpr std::string_view kPlainMark = "  - ";
constexpr std::string_view kLineIndent = "    ";

// Appends text as a person should see it: raw, except that each line break
// inside it starts a new row at indent, and the other control characters are
// shown as \xHH, so that a stray escape sequence cannot garble the terminal.
// A line break at the very end is left out: the shell reads it as the end of
// the command line it already ends.
void AppendShown(std::string& out, std::string_view text, std::string_view indent) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Runs of plain characters (most lines are one) are appended at once.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    if (c == '\t') continue;
    out.append(text, run, i - run);
    run = i + 1;
    if (c == '\n') {
      out += '\n';
      out += indent;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out.append(text, run);
}

// One "label: value" row.
void AppendRow(std::string& out, std::string_view label, std::string_view value) {
  const std::size_t start = out.size();
  out += label;
  out += ':';
  out.resize(start + kLabelWidth, ' ');
  AppendShown(out, value.empty() ? "(none)" : value, kValueIndent);
  out += '\n';
}

// "build -> deploy": the jobs that jobName of the service runs, in order.
std::string ChainText(const models::Service& service, const std::string& jobName) {
  auto jobs = jobChain(service, jobName);
  if (!jobs) return jobName;
  // Each job of the chain names the one before it in its `needs`.
  std::string text = jobName;
  for (auto it = jobs->rbegin(); it + 1 < jobs->rend(); ++it) text = (*it)->Needs + " -> " + text;
  return text;
}

// The configuration's variables as they go in front of every run line,
// with the values of secret ones hidden.
std::string ShownPrefix(const models::DeployConf& conf) {
  std::string out;
  for (const auto& [name, value] : conf.Variables) {
    const std::string upper = textcase::ToUpper(name);
    out += upper + "=" + (IsSecretName(upper) ? std::string(kRedacted) : value) + ";";
  }
  return out;
}

// What every service of a plan shares: the variables as they go in front
// of every run line, and as they are shown.
struct PlanShared {
  std::string prefix;
  std::string shownPrefix;
};

void AppendServicePlan(std::string& out, const Executor& ex, const PlanShared& shared,
                       const std::string& env, const external::PublishServiceInfo& svc) {
  AppendRow(out, "environment", env);
  AppendRow(out, "service", svc.ServiceName);
  AppendRow(out, "version", svc.ServiceVersion);
  if (!svc.Runtime.empty()) AppendRow(out, "runtime", svc.Runtime);
  if (!svc.WorkDir.empty()) AppendRow(out, "workdir", svc.WorkDir);
  AppendRow(out, "jobs", ChainText(ex.service(svc.ServiceName), ex.JobName));

  const std::string& prefix = shared.prefix;
  bool prefixed = false;
  for (const std::string& line : svc.Steps) {
    prefixed = prefixed || (!prefix.empty() && line.starts_with(prefix));
  }
  if (prefixed) {
    AppendRow(out, "variables", shared.shownPrefix);
  }
  std::string envs;
  for (const external::PublishEnv& e : svc.Envs) {
    if (!envs.empty()) envs += "\n";
    envs += e.Name + "=" + (IsSecretName(e.Name) ? std::string(kRedacted) : e.Value);
  }
  if (!envs.empty()) AppendRow(out, "env vars", envs);

  if (svc.Steps.empty()) {
    AppendRow(out, "steps", "");
    return;
  }
  out += "steps:\n";
  // A line is marked by how it starts, not by the kind of step it came
  // from: either way what is sent is the variables, then what is shown.
  for (const std::string& line : svc.Steps) {
    std::string_view text = line;
    if (!prefix.empty() && text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      out += kPrefixedMark;
    } else {
      out += kPlainMark;
    }
    AppendShown(out, text, kLineIndent);
    out += '\n';
  }
}

// Writes a plan a service at a time. Its text is held, a chunk (64 KiB) a
// piece, until Finish hands it to the sink: the run can still fail after the
// first services came, and a failed run shows no plan at all.
class PlanWriter {
 public:
  PlanWriter(const Executor& ex, const jsoncodec::Sink& sink)
      : ex_(ex),
        sink_(sink),
        shared_{ex.varsToShCmd(),
                ShownPrefix(ex.DeployConf) + "  (in front of every line marked +)"} {
    out_.reserve(kRoom);
  }

  void Add(const std::string& env, const external::PublishServiceInfo& svc) {
    if (!first_) out_ += '\n';
    first_ = false;
    AppendServicePlan(out_, ex_, shared_, env, svc);
    if (out_.size() >= kChunk) pass();
  }

  // What goes with the whole publish, then everything still held.
  bool Finish(const external::PublishInfo& info) {
    // The configuration file itself is sent too, as it is on disk (-o json
    // shows it).
    const external::RepositoryInfo& repo = info.RepositoryInfo;
    if (!repo.VersionControlURL.empty() || !repo.VersionControlRef.empty() ||
        !repo.SSHKeyBase64.empty()) {
      out_ += '\n';
      if (!repo.VersionControlURL.empty()) {
        AppendRow(out_, "repository", RedactAddress(repo.VersionControlURL));
      }
      if (!repo.VersionControlRef.empty()) AppendRow(out_, "ref", repo.VersionControlRef);
      if (!repo.SSHKeyBase64.empty()) AppendRow(out_, "ssh key", kRedacted);
    }
    bool ok = true;
    for (const std::string& chunk : held_) ok = sink_(chunk) && ok;
    held_.clear();
    return (out_.empty() || sink_(out_)) && ok;
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  // A chunk's text, with room for the service that takes it past kChunk
  // (most services' plans are well under 4 KiB).
  static constexpr std::size_t kRoom = kChunk + 4 * 1024;

  void pass() {
    held_.push_back(std::move(out_));
    out_ = std::string();
    out_.reserve(kRoom);
  }

  const Executor& ex_;
  const jsoncodec::Sink& sink_;
  const PlanShared shared_;
  std::string out_;
  std::vector<std::string> held_;
  bool first_ = true;
};

// The request as indented JSON, secrets redacted, handed to out.
bool WriteRequest(ov::proto::api::deploy::PublishServiceReq request, const jsoncodec::Sink& out);

// Makes the request of a dry run a service at a time: each service's part
// goes into the message as it comes, the rest once the run has gone through.
class RequestWriter {
 public:
  void Add(external::PublishServiceInfo svc) {
    external::PublishInfo one;
    one.PublishServiceInfos.push_back(std::move(svc));
    auto part = external::BuildPublishServiceReq(one, 0, "", "");
    services_.Add(std::move(*part.mutable_publish_service_infos(0)));
  }

  bool Finish(const external::PublishInfo& info, const jsoncodec::Sink& out) {
    auto request =
        external::BuildPublishServiceReq(info, vars::UserID, vars::Cookie, vars::Workspace);
    request.mutable_publish_service_infos()->Swap(&services_);
    return WriteRequest(std::move(request), out);
  }

 private:
  google::protobuf::RepeatedPtrField<ov::proto::api::deploy::PublishServiceInfo> services_;
};

result::Status CheckOutputOption() {
  const std::string& output = vars::Output;
  if (output.empty()) return {};
  if (!vars::DryRun) {
    return result::Fail("--output chooses what --dry-run prints: give --dry-run as well");
  }
  if (output != kPlanOutput && output != kJsonOutput) {
    return result::Fail("invalid --output \"" + output + "\": plan or json");
  }
  return {};
}

result::Status RunDryRun(const std::string& word) {
  auto ex = NewExecutor(word);
  if (!ex) return ex.take_error();
  if (result::Status st = ex->Validate(); !st) return st;
  const jsoncodec::Sink out = [](std::string_view piece) { return console::WriteOut(piece); };
  Options options;
  options.dryRun = true;
  // Each service is taken in as soon as it is expanded, so the run never
  // holds every service's steps and lines beside the records: the request
  // keeps the service in its message, the plan its text.
  if (vars::Output == kJsonOutput) {
    RequestWriter request;
    options.dryRunService = [&request](external::PublishServiceInfo svc) {
      request.Add(std::move(svc));
    };
    options.printDryRun = [&request, &out](const external::PublishInfo& info) {
      request.Finish(info, out);
    };
    return ex->Run(options);
  }
  PlanWriter plan(*ex, out);
  // The plan does not show the file.
  options.dryRunShowsFile = false;
  const std::string& env = ex->EnvName;
  options.dryRunService = [&plan, &env](external::PublishServiceInfo svc) { plan.Add(env, svc); };
  options.printDryRun = [&plan](const external::PublishInfo& info) { plan.Finish(info); };
  return ex->Run(options);
}

}  // namespace

bool WriteDryRunText(const external::PublishInfo& info, const jsoncodec::Sink& out) {
  return WriteRequest(
      external::BuildPublishServiceReq(info, vars::UserID, vars::Cookie, vars::Workspace), out);
}

namespace {

bool WriteRequest(ov::proto::api::deploy::PublishServiceReq request, const jsoncodec::Sink& out) {
  // Secrets never reach the output, not even in a dry run.
  if (!request.ssh_key_base64().empty()) request.set_ssh_key_base64(std::string(kRedacted));
  if (request.has_header() && !request.header().cookie().empty()) {
    request.mutable_header()->set_cookie(std::string(kRedacted));
  }
  for (auto& svc : *request.mutable_publish_service_infos()) {
    for (auto& env : *svc.mutable_envs()) {
      if (IsSecretName(env.name())) env.set_value(std::string(kRedacted));
    }
  }
  PlainMarkers markers(out);
  const result::Status written =
      jsoncodec::EncodeRequest(request, jsoncodec::Layout::kIndented,
                               [&markers](std::string_view piece) { return markers.Add(piece); });
  return written.ok() && markers.Finish() && out("\n");
}

}  // namespace

std::string DryRunText(const external::PublishInfo& info) {
  std::string text;
  WriteDryRunText(info, Into(text));
  return text;
}

std::string DryRunPlan(const Executor& ex, const external::PublishInfo& info) {
  std::string text;
  const jsoncodec::Sink into = Into(text);
  PlanWriter plan(ex, into);
  for (const external::PublishServiceInfo& svc : info.PublishServiceInfos) {
    plan.Add(info.EnvName, svc);
  }
  plan.Finish(info);
  return text;
}

result::Status RunPublishCommand(const std::string& word) {
  result::Status status = CheckOutputOption();
  if (status.ok()) {
    status = vars::DryRun ? RunDryRun(word) : RunCommand(word);
  }
  if (!status.ok() && !IsStageFailure(status.error())) console::ErrorFailed(status.error());
  return status;
}

}  // namespace executor
