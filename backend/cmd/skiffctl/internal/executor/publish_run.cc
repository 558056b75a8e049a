// The publish run: expand, publish, then follow every service's log at once.

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/skiffctl/actions/publish.h"
#include "cmd/skiffctl/internal/executor/executor.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"
#include "internal/client/mix/deploy/publish_log.h"
#include "internal/interrupt/interrupt.h"
#include "internal/rules/rules.h"
#include "proto/api/deploy/deploy.pb.h"

namespace executor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

colour::Pen penFor(int fd) {
  // The parser has refused any other value; a run without one is a test's.
  auto when = colour::ParseWhen(vars::Color);
  return colour::Pen(colour::Enabled(when ? *when : colour::When::kAuto, fd));
}

// The local wall-clock time as "15:04:05.000 ".
std::string clockText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long long ms =
      std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld ", local.tm_hour, local.tm_min,
                local.tm_sec, ms);
  return text;
}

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

// The lines "  api    1m02s" under a summary: the names in one column as
// wide as the longest, the values after it.
class ServiceRows {
 public:
  explicit ServiceRows(const std::vector<std::string>& names) {
    for (const std::string& name : names) width_ = std::max(width_, name.size());
  }
  std::string line(const std::string& name, const std::string& value) const {
    return "  " + name + std::string(width_ - name.size() + 3, ' ') + value + "\n";
  }

 private:
  std::size_t width_ = 0;
};

// The status queries of list, bounded all together: the links are a
// courtesy, and a slow or failing Deploy service must not hold up the end
// of a run that went well.
constexpr auto kLinkQueryLimit = std::chrono::seconds(2);
// Runtime values are compared byte for byte, as list compares them.
using rules::kQuonRuntime;
using rules::kZorbRuntime;

// The link the Deploy service reports for a deployed service; empty when it
// reports none, the runtime has no status query, or the query fails.
std::string linkOf(external::API& api, const std::string& env, const actions::ServiceStep& step,
                   external::Timeout timeout) {
  const auto ctx = external::Context::Background();
  if (step.Runtime == kZorbRuntime) {
    auto got = api.GetZorbDeployStatus(ctx, env, step.Service, timeout);
    return got ? got->VisitLink : "";
  }
  if (step.Runtime == kQuonRuntime) {
    auto got = api.GetQuonDeployStatus(ctx, env, step.Service, timeout);
    return got ? got->Link : "";
  }
  return "";
}

// "  api    https://..." for every deployed service with a link, one query
// after another until the time is up.
std::string linkLines(external::API& api, const std::string& env,
                      const std::vector<actions::ServiceStep>& steps) {
  std::vector<std::string> names;
  for (const actions::ServiceStep& step : steps) names.push_back(step.Service);
  const ServiceRows rows(names);
  const Clock::time_point deadline = Clock::now() + kLinkQueryLimit;
  std::string out;
  for (const actions::ServiceStep& step : steps) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) break;
    const std::string link = linkOf(api, env, step, left);
    if (!link.empty()) out += rows.line(step.Service, link);
  }
  return out;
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

LogStyle StyleFromOptions() { return LogStyle{penFor(STDOUT_FILENO), vars::Timestamps}; }

LogPrinter::LogPrinter(const std::string& service, LineBuffer& buffer, LogStyle style)
    : tag_("[ " + service + " ] "),
      lineTag_(style.pen(colour::ForName(service), "[ " + service + " ]") + " "),
      style_(style),
      out_(buffer),
      linePrefix_(lineTag_) {}

bool LogPrinter::OnBatch(const external::LogBatch& batch, std::span<const deploy::LogText> texts) {
  stamp();
  for (int i = 0; i < batch.size(); ++i) {
    const external::PublishLog& entry = batch[i];
    if (!entry.has_item()) continue;
    add(texts[static_cast<std::size_t>(i)]);
    if (entry.item().has_error()) {
      flush();  // the entry's lines come before its failure line
      // The bytes of console::ErrorFailed when there is neither time nor colour.
      const std::string line = style_.pen(colour::kRed, "Failed: " + tag_ + "publish error.");
      written_ = console::WriteOut(stamp_ + line + "\n") && written_;
      failed_ = true;
    }
  }
  flush();  // nothing waits for the next batch, which may be long in coming
  return written_;
}

void LogPrinter::OnEnd(const std::string& error) {
  ended_ = Clock::now();
  stamp();
  endError_ = error;
  written_ = console::WriteOut(stamp_ + lineTag_ + "end.\n") && written_;
}

milliseconds LogPrinter::took(Clock::time_point start) const {
  const Clock::time_point from = firstLine_ != Clock::time_point{} ? firstLine_ : start;
  return std::chrono::duration_cast<milliseconds>(ended_ - from);
}

void LogPrinter::stamp() {
  if (!style_.timestamps) return;
  stamp_ = clockText();
  linePrefix_ = stamp_ + lineTag_;
}

void LogPrinter::OnTrouble(const deploy::LogTrouble& trouble) {
  std::string text = "skiffctl: " + tag_ + trouble.what + "\n";
  if (!trouble.hint.empty()) text += trouble.hint + "\n";
  console::WriteErr(text);
}

void LineBuffer::consume(std::size_t n) {
  n = std::min(n, used_);
  std::memmove(bytes_.data(), bytes_.data() + n, used_ - n);
  used_ -= n;
}

void LineBuffer::trim(std::size_t limit) {
  if (used_ == 0 && bytes_.size() > limit) std::string().swap(bytes_);
}

namespace {

// Bytes a vector store may write past the end of what it copies.
constexpr std::size_t kOverrun = 16;

// Copies from to `to` up to the first byte `stop`, or all n bytes; returns
// how many came before it. Sixteen bytes are looked at and stored at once,
// so up to kOverrun bytes after the copied ones may be written: `to` needs
// that much room beyond n.
std::size_t copyUntil(const char* from, std::size_t n, char stop, char* to) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(stop);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), v);
    const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
  }
#endif
  for (; i < n; ++i) {
    if (from[i] == stop) return i;
    to[i] = from[i];
  }
  return n;
}

}  // namespace

// A text offered whole goes through the one-pass loop; one that starts
// after text printed before arrives in parts as it is decoded, its line
// feeds as parts of their own.
void LogPrinter::add(const deploy::LogText& text) {
  if (text.whole()) {
    if (text.escaped()) {
      addWhole<true>(text.bytes());
    } else {
      addWhole<false>(text.bytes());
    }
    return;
  }
  bool open = false;  // a line of this text is in the buffer, not yet ended
  text.ForEachPart([&](std::string_view part) {
    if (part.size() == 1 && part[0] == '\n') {
      if (open) out_.append("\n");
      open = false;
      return;
    }
    if (!open) {
      open = true;
      beginLine();
      out_.append(linePrefix_);
    }
    if (out_.size() + part.size() >= kChunk) spill();
    out_.append(part);
  });
  if (open) out_.append("\n");
}

// What the parts above do, in one loop over the bytes: a round takes one
// line end, or up to kRun bytes of a line, written straight into the buffer.
// In escaped text a line end can only be the escape "\n" (JSON has no raw
// line feed in a string), and the escape is known to be whole and valid.
template <bool kEscaped>
void LogPrinter::addWhole(std::string_view bytes) {
  constexpr std::size_t kRun = 4096;
  constexpr char kStop = kEscaped ? '\\' : '\n';
  const std::string_view prefix = linePrefix_;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  bool open = false;
  while (p < end) {
    const bool lineEnd = kEscaped ? p[0] == '\\' && p[1] == 'n' : p[0] == '\n';
    if (!open && !lineEnd) beginLine();
    // Decoding never makes text longer, so the room of the raw bytes holds
    // what they decode to; an escape may run a few bytes past the round.
    const std::size_t run = std::min<std::size_t>(static_cast<std::size_t>(end - p), kRun);
    const char* const stop = p + run;
    char* to = out_.room(prefix.size() + run + kOverrun);
    if (lineEnd) {
      p += kEscaped ? 2 : 1;
      if (open) *to++ = '\n';
      open = false;
      out_.commit(to);
      continue;
    }
    if (!open) {
      open = true;
      std::memcpy(to, prefix.data(), prefix.size());
      to += prefix.size();
    }
    while (p < stop) {
      const std::size_t n = copyUntil(p, static_cast<std::size_t>(stop - p), kStop, to);
      p += n;
      to += n;
      if (p == stop || !kEscaped || p[1] == 'n') break;
      std::string_view rest(p, static_cast<std::size_t>(end - p));
      to += jsoncodec::DecodeEscape(rest, to);
      p = rest.data();
    }
    out_.commit(to);
    if (out_.size() >= kChunk) spill();
  }
  if (open) out_.append("\n");
}

void LogPrinter::beginLine() {
  if (firstLine_ == Clock::time_point{}) firstLine_ = Clock::now();
  if (out_.size() + linePrefix_.size() >= kChunk) flush();
  lineStart_ = out_.size();
}

void LogPrinter::spill() {
  // A single line longer than a chunk grows the buffer instead: a write
  // holds whole lines only.
  if (lineStart_ == 0) return;
  written_ = console::WriteOut(out_.view().substr(0, lineStart_)) && written_;
  out_.consume(lineStart_);
  lineStart_ = 0;
}

bool LogPrinter::flush() {
  if (out_.empty()) return written_;
  written_ = console::WriteOut(out_.view()) && written_;
  out_.clear();
  // A line longer than a chunk leaves a buffer of its size behind.
  out_.trim(4 * kChunk);
  return written_;
}

result::Result<external::PublishServiceInfo> Executor::toServiceInfo(
    const actions::ServiceStep& step) const {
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
  return svc;
}

result::Result<external::PublishInfo> Executor::publishInfoWithoutServices(bool keepFile) const {
  external::PublishInfo info;
  // The Deploy service keeps the file as the user wrote it, comments and
  // all, not the records decoded from it.
  if (keepFile) {
    auto text = filereader::ReadFile(Path);
    if (!text) return text.take_error();
    info.Yaml = std::move(*text);
  } else if (result::Status st = filereader::CheckReadable(Path); !st) {
    return st.take_error();
  }
  const actions::CloudIdeArg ide = actions::GetCloudIdeArg();
  info.IsDev = isDev();
  info.EnvName = EnvName;
  info.RepositoryInfo.VersionControlURL = ide.VersionControlUrl;
  info.RepositoryInfo.VersionControlRef = ide.VersionControlRef;
  info.RepositoryInfo.SSHKeyBase64 = ide.SshKeyBase64;
  return info;
}

result::Result<external::PublishInfo> Executor::toPublishInfo(
    const std::vector<actions::ServiceStep>& steps) const {
  std::vector<external::PublishServiceInfo> services;
  services.reserve(steps.size());
  for (const actions::ServiceStep& step : steps) {
    auto svc = toServiceInfo(step);
    if (!svc) return svc.take_error();
    services.push_back(std::move(*svc));
  }
  auto info = publishInfoWithoutServices();
  if (!info) return info.take_error();
  info->PublishServiceInfos = std::move(services);
  return info;
}

result::Status Executor::dryRunByService(const Options& options) const {
  const std::string prefix = varsToShCmd();
  // A service that fails to expand ends the handing on, but the services
  // after it are still resolved: a resolution error anywhere comes first.
  std::optional<result::Error> expansion;
  for (const std::string& name : Services) {
    auto step = serviceStep(name, JobName, prefix);
    if (!step) {
      console::WriteOut("get steps in yml failed\n");
      return step.take_error();
    }
    if (expansion) continue;
    auto svc = toServiceInfo(*step);
    if (!svc) {
      expansion = svc.take_error();
      continue;
    }
    options.dryRunService(std::move(*svc));
  }
  result::Status failed;
  if (expansion) {
    failed = *expansion;
  } else if (Services.empty()) {
    failed = result::Fail("no steps to execute");
  } else if (auto info = publishInfoWithoutServices(options.dryRunShowsFile); !info) {
    failed = info.take_error();
  } else if (!options.printDryRun) {
    failed = result::Fail("dry run: no printer for the publish request");
  } else {
    options.printDryRun(*info);
  }
  if (!failed.ok()) console::WriteOut("execute steps in yml failed\n");
  return failed;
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
  std::string summary = EndSummary(*followed);
  if (JobName == "deploy" && followed->failedServices.empty()) {
    summary += linkLines(api, EnvName, steps);
  }
  console::WriteErr(summary);
  return PublishOutcome{std::move(followed->failedServices)};
}

result::Result<FollowOutcome> FollowLogs(external::API& api, std::uint64_t projID,
                                         const std::string& env,
                                         const std::vector<std::string>& services) {
  // Every log is followed at once by one loop on this thread; the printers
  // outlive it.
  std::vector<std::unique_ptr<LogPrinter>> printers;
  printers.reserve(services.size());
  LineBuffer buffer;
  int signal = 0;
  const LogStyle style = StyleFromOptions();
  const Clock::time_point start = Clock::now();
  {
    external::LogLoop loop;
    for (const std::string& service : services) {
      auto& printer = printers.emplace_back(std::make_unique<LogPrinter>(service, buffer, style));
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
  outcome.total = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  for (std::size_t i = 0; i < services.size(); ++i) {
    outcome.took.emplace_back(services[i], printers[i]->took(start));
    // A log that ended by an error (a poll that kept failing, an unknown
    // publish) is a failure too: what it would have shown is unknown.
    const bool broken = !printers[i]->failed() && !printers[i]->endError().empty();
    if (broken) outcome.brokenLogs.push_back(services[i]);
    if (broken || printers[i]->failed()) outcome.failedServices.push_back(services[i]);
  }
  return outcome;
}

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

std::string EndSummary(const FollowOutcome& outcome) {
  return EndSummary(outcome, penFor(STDERR_FILENO));
}

std::string EndSummary(const FollowOutcome& outcome, const colour::Pen& pen) {
  const std::size_t services = outcome.took.size();
  std::string head = FailureSummary(outcome, services);
  if (!head.empty()) head.pop_back();  // the colour ends before the line end
  const bool failed = !head.empty();
  if (!failed) {
    head = "skiffctl: " + std::to_string(services) + " of " + std::to_string(services) +
           " services finished in " + Elapsed(outcome.total);
  }
  std::vector<std::string> names;
  for (const auto& [service, took] : outcome.took) names.push_back(service);
  const ServiceRows rows(names);
  std::string out = pen(failed ? colour::kRed : colour::kGreen, head) + "\n";
  for (const auto& [service, took] : outcome.took) out += rows.line(service, Elapsed(took));
  return out;
}

std::string Elapsed(milliseconds d) {
  const long long ms = std::max<long long>(d.count(), 0);
  if (ms < 10'000) {
    std::string out = std::to_string(ms / 1000);
    return out.append(".").append(std::to_string(ms / 100 % 10)).append("s");
  }
  const long long s = ms / 1000;
  if (s < 60) return std::to_string(s) + "s";
  const auto two = [](long long n) {
    std::string out = n < 10 ? "0" : "";
    return out.append(std::to_string(n));
  };
  if (s < 3600) return std::to_string(s / 60) + "m" + two(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + two(s / 60 % 60) + "m" + two(s % 60) + "s";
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
  // The cookie itself never: its file is named, a variable carries over on
  // its own, and one given on the command line is marked as left out.
  if (!vars::CookieFile.empty()) {
    options += " --cookie-file " + shellWord(vars::CookieFile);
  } else if (!vars::Cookie.empty() && std::getenv("SKIFF_COOKIE") == nullptr) {
    options += " -c ...";
  }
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
