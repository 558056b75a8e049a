// The publish run: expand, publish, then follow every service's log at once.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/skiffctl/actions/publish.h"
#include "cmd/skiffctl/internal/executor/executor.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"
#include "internal/interrupt/interrupt.h"

namespace executor {

bool LogPrinter::OnBatch(const external::LogBatch& batch) {
  for (const external::PublishLog& entry : batch) {
    if (!entry.has_item()) continue;
    add(entry.item().log());
    if (entry.item().has_error()) {
      flush();  // the entry's lines come before its failure line
      written_ = console::ErrorFailed(tag_ + "publish error.") && written_;
      failed_ = true;
    }
  }
  flush();  // nothing waits for the next batch, which may be long in coming
  return written_;
}

void LogPrinter::OnEnd(const std::string& error) {
  endError_ = error;
  written_ = console::WriteOut(tag_ + "end.\n") && written_;
}

void LogPrinter::OnTrouble(const deploy::LogTrouble& trouble) {
  std::string text = "skiffctl: " + tag_ + trouble.what + "\n";
  if (!trouble.hint.empty()) text += trouble.hint + "\n";
  console::WriteErr(text);
}

void LogPrinter::add(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      const std::string_view line = text.substr(start, end - start);
      if (!out_.empty() && out_.size() + tag_.size() + line.size() + 1 > kChunk) flush();
      if (out_.capacity() < kChunk) out_.reserve(kChunk);
      out_.append(tag_);
      out_.append(line);
      out_ += '\n';
    }
    start = end + 1;
  }
}

bool LogPrinter::flush() {
  if (out_.empty()) return written_;
  written_ = console::WriteOut(out_) && written_;
  out_.clear();
  // A line longer than a chunk leaves a buffer of its size behind.
  if (out_.capacity() > 2 * kChunk) std::string().swap(out_);
  return written_;
}

result::Result<external::PublishInfo> Executor::toPublishInfo(
    const std::vector<actions::ServiceStep>& steps) const {
  external::PublishInfo info;
  info.PublishServiceInfos.reserve(steps.size());
  for (const actions::ServiceStep& step : steps) {
    auto expanded = actions::GetJenkinsSteps(EnvName, step);
    if (!expanded) return expanded.take_error();
    external::PublishServiceInfo svc;
    svc.ServiceName = step.Service;
    svc.ServiceVersion = step.Version;
    svc.Runtime = step.Runtime;
    svc.WorkDir = step.WorkDir;
    svc.Envs.reserve(expanded->entries.size());
    for (auto& [name, value] : expanded->entries) {
      svc.Envs.push_back(external::PublishEnv{name, std::move(value)});
    }
    svc.Steps = std::move(expanded->lines);
    info.PublishServiceInfos.push_back(std::move(svc));
  }
  // The Deploy service keeps the file as the user wrote it, comments and
  // all, not the records decoded from it.
  auto text = filereader::ReadFile(Path);
  if (!text) return text.take_error();
  const actions::CloudIdeArg ide = actions::GetCloudIdeArg();
  info.Yaml = std::move(*text);
  info.IsDev = isDev();
  info.EnvName = EnvName;
  info.RepositoryInfo.VersionControlURL = ide.VersionControlUrl;
  info.RepositoryInfo.VersionControlRef = ide.VersionControlRef;
  info.RepositoryInfo.SSHKeyBase64 = ide.SshKeyBase64;
  return info;
}

result::Result<Executor::PublishOutcome> Executor::executeJenkinsSteps(
    const std::vector<actions::ServiceStep>& steps, const Options& options) const {
  if (steps.empty()) return result::Fail("no steps to execute");
  auto info = toPublishInfo(steps);
  if (!info) return info.take_error();
  if (options.dryRun) {
    if (!options.printDryRun) return result::Fail("dry run: no printer for the publish request");
    options.printDryRun(*info);
    return PublishOutcome{};
  }
  if (API == nullptr) return result::Fail("no Deploy service to publish to");
  external::API& api = *API;
  auto published = actions::Publish(api, *info);
  if (!published) return published.take_error();
  const std::uint64_t projID = published->ProjectID;
  console::WriteOut("开始进行服务部署，部署工程ID：" + std::to_string(projID) +
                    ", 部署执行计划ID：" + published->BuildID + "\n");

  std::vector<std::string> services;
  services.reserve(steps.size());
  for (const actions::ServiceStep& step : steps) services.push_back(step.Service);
  auto followed = FollowLogs(api, projID, EnvName, services);
  if (!followed) return followed.take_error();
  console::WriteOut("服务部署运行完毕\n");
  // Standard output is the run's fixed lines; the summary is for people.
  console::WriteErr(FailureSummary(*followed, services.size()));
  return PublishOutcome{std::move(followed->failedServices)};
}

result::Result<FollowOutcome> FollowLogs(external::API& api, std::uint64_t projID,
                                         const std::string& env,
                                         const std::vector<std::string>& services) {
  // Every log is followed at once by one loop on this thread; the printers
  // outlive it.
  std::vector<std::unique_ptr<LogPrinter>> printers;
  printers.reserve(services.size());
  std::string buffer;
  int signal = 0;
  {
    external::LogLoop loop;
    for (const std::string& service : services) {
      auto& printer = printers.emplace_back(std::make_unique<LogPrinter>(service, buffer));
      // A log that cannot be opened leaves its service silent.
      (void)actions::GetPublishLogs(api, loop, projID, env, service, *printer);
    }
    auto ending = loop.Run();
    if (!ending) return ending.take_error();
    if (ending->stopped) return result::Fail("cannot write to standard output");
    signal = ending->signal;
  }
  if (signal != 0) {
    // Nothing is left running here; the publish goes on in the service.
    // The process then ends the way the signal would have ended it, so the
    // shell sees the usual status (130, 143).
    console::WriteErr(InterruptHint(projID, env, services));
    interrupt::Reraise(signal);
  }
  FollowOutcome outcome;
  for (std::size_t i = 0; i < services.size(); ++i) {
    // A log that ended by an error (a poll that kept failing, an unknown
    // publish) is a failure too: what it would have shown is unknown.
    const bool broken = !printers[i]->failed() && !printers[i]->endError().empty();
    if (broken) outcome.brokenLogs.push_back(services[i]);
    if (broken || printers[i]->failed()) outcome.failedServices.push_back(services[i]);
  }
  return outcome;
}

namespace {

// A word as a shell reads it back: as it is when it holds nothing the shell
// would act on, else in single quotes.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-.,:/@%+=") == std::string::npos;
  if (plain) return word;
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

std::string FailureSummary(const FollowOutcome& outcome, std::size_t services) {
  const std::vector<std::string>& failed = outcome.failedServices;
  if (failed.empty()) return "";
  const std::string count =
      "skiffctl: " + std::to_string(failed.size()) + " of " + std::to_string(services);
  if (outcome.brokenLogs.empty()) {
    return count + " services reported a failed stage: " + joined(failed, ", ") + "\n";
  }
  std::vector<std::string> named;
  for (const std::string& service : failed) {
    const bool broken = std::find(outcome.brokenLogs.begin(), outcome.brokenLogs.end(), service) !=
                        outcome.brokenLogs.end();
    named.push_back(service + (broken ? " (its log ended by an error)" : " (a failed stage)"));
  }
  return count + " services failed: " + joined(named, ", ") + "\n";
}

std::string InterruptHint(std::uint64_t projID, const std::string& env,
                          const std::vector<std::string>& services) {
  // What chose the Deploy service goes into the commands too, so that
  // pasted into a new terminal they reach the same one.
  std::string where;
  for (const char* name : {"USE_LOCAL_SERVER", "SERVER_HOST", "SERVER_PORT", "SERVER_USE_SSL"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      where += std::string(name) + "=" + shellWord(value) + " ";
    }
  }
  std::string options;
  if (vars::DeployConf != vars::kDefaultDeployConf) options += " -f " + shellWord(vars::DeployConf);
  if (vars::UserID != 0) options += " -u " + std::to_string(vars::UserID);
  if (!vars::Cookie.empty()) options += " -c ...";  // the cookie itself never
  options += " -w " + shellWord(vars::Workspace);
  return "skiffctl: interrupted; the publish goes on in the Deploy service.\n"
         "  stop it:           " +
         where + "skiffctl stop-deploy -e " + shellWord(env) + options +
         "\n"
         "  follow it again:   " +
         where + "skiffctl logs -p " + std::to_string(projID) + " -e " + shellWord(env) + " -s " +
         shellWord(joined(services, ",")) + options + "\n";
}

}  // namespace executor
