// The publish run: expand, publish, then follow every service's log at once.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/skiffctl/actions/publish.h"
#include "cmd/skiffctl/internal/executor/executor.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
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

void LogPrinter::OnEnd() { written_ = console::WriteOut(tag_ + "end.\n") && written_; }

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

  // Every log is followed at once by one loop on this thread; the printers
  // outlive it.
  std::vector<std::unique_ptr<LogPrinter>> printers;
  printers.reserve(steps.size());
  std::string buffer;
  int signal = 0;
  {
    external::LogLoop loop;
    for (const actions::ServiceStep& step : steps) {
      auto& printer = printers.emplace_back(std::make_unique<LogPrinter>(step.Service, buffer));
      // A log that cannot be opened leaves its service silent.
      (void)actions::GetPublishLogs(api, loop, projID, EnvName, step.Service, *printer);
    }
    auto ending = loop.Run();
    if (!ending) return ending.take_error();
    if (ending->stopped) return result::Fail("cannot write to standard output");
    signal = ending->signal;
  }
  // Interrupted: nothing is left running, and the process ends the way the
  // signal would have ended it, so the shell sees the usual status.
  if (signal != 0) interrupt::Reraise(signal);
  console::WriteOut("服务部署运行完毕\n");

  PublishOutcome outcome;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (printers[i]->failed()) outcome.failedServices.push_back(steps[i].Service);
  }
  return outcome;
}

}  // namespace executor
