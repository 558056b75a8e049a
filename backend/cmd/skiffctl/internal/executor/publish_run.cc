// The publish run: expand, publish, then follow every service's log at once.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/skiffctl/actions/publish.h"
#include "cmd/skiffctl/internal/executor/executor.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/utils/console/console.h"

namespace executor {
namespace {

// Marks a follower finished on whichever path it leaves by.
class DoneGuard {
 public:
  explicit DoneGuard(channel::WaitGroup& wg) : wg_(wg) {}
  DoneGuard(const DoneGuard&) = delete;
  DoneGuard& operator=(const DoneGuard&) = delete;
  ~DoneGuard() { wg_.Done(); }

 private:
  channel::WaitGroup& wg_;
};

// The tagged lines of one follower, written in chunks of whole lines. The
// followers print at the same time, so a write holds whole lines only and a
// line is never torn by another service's. Many lines per write rather than
// one is what keeps up with a fast log; a bounded chunk keeps hundreds of
// followers from each holding a buffer as large as a batch.
class taggedLines {
 public:
  explicit taggedLines(const std::string& service) : tag_("[ " + service + " ] ") {}

  // Adds every non-empty line of text.
  void Add(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) {
        const std::string_view line = text.substr(start, end - start);
        if (!out_.empty() && out_.size() + tag_.size() + line.size() + 1 > kChunk) Flush();
        if (out_.capacity() < kChunk) out_.reserve(kChunk);
        out_.append(tag_);
        out_.append(line);
        out_ += '\n';
      }
      start = end + 1;
    }
  }

  void Flush() {
    if (out_.empty()) return;
    console::WriteOut(out_);
    out_.clear();
    // A line longer than a chunk leaves a buffer of its size behind.
    if (out_.capacity() > 2 * kChunk) std::string().swap(out_);
  }

  const std::string& tag() const { return tag_; }

 private:
  static constexpr std::size_t kChunk = 16 * 1024;
  const std::string tag_;
  std::string out_;
};

}  // namespace

bool followLog(const std::string& service, channel::Chan<external::LogBatch>& logs) {
  taggedLines out(service);
  bool failed = false;
  while (std::optional<external::LogBatch> batch = logs.Recv()) {
    for (const external::PublishLog& entry : *batch) {
      if (!entry.has_item()) continue;
      out.Add(entry.item().log());
      if (entry.item().has_error()) {
        out.Flush();  // the entry's lines come before its failure line
        console::ErrorFailed(out.tag() + "publish error.");
        failed = true;
      }
    }
    out.Flush();  // nothing waits for the next batch, which may be long in coming
  }
  console::WriteOut(out.tag() + "end.\n");
  return failed;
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

  // Each follower writes only its own slot; the slots are read after Wait.
  std::vector<char> failed(steps.size(), 0);
  channel::WaitGroup running;
  std::vector<std::thread> followers;
  followers.reserve(steps.size());
  const std::string& env = EnvName;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& name = steps[i].Service;
    auto follow = [&api, &running, &failed, &env, &name, projID, i] {
      DoneGuard done(running);
      auto logs = actions::GetPublishLogs(api, projID, env, name);
      // A log that cannot be opened leaves its service silent.
      if (!logs || *logs == nullptr) return;
      failed[i] = followLog(name, **logs) ? 1 : 0;
    };
    running.Add(1);
    try {
      followers.emplace_back(follow);
    } catch (const std::system_error&) {
      // No thread to spare: follow this service here, so that its log is
      // still printed rather than lost.
      follow();
    }
  }
  running.Wait();
  for (std::thread& t : followers) t.join();
  console::WriteOut("服务部署运行完毕\n");

  PublishOutcome outcome;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (failed[i] != 0) outcome.failedServices.push_back(steps[i].Service);
  }
  return outcome;
}

}  // namespace executor
