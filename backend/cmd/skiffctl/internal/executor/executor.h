// The executor carries one `build` or `deploy` run: it checks the chosen
// environment, services and job, resolves the job of every chosen service
// into steps (the job it needs first), publishes them through the Deploy
// service and follows the log of every service until all have ended.
//
// The command layer calls RunCommand; the pieces are public so that the
// tests can drive each of them on an executor built from its parts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/skiffctl/actions/steps.h"
#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/models/models.h"
#include "cmd/skiffctl/utils/colour/colour.h"
#include "internal/result/result.h"

namespace executor {

// The error of a run whose publish went through but whose log reported a
// failed stage starts with this. Every follower has printed its
// "publish error." line by then and the final line must stay last, so the
// command reports nothing more; the error only sets the exit status.
inline constexpr std::string_view kStageFailurePrefix = "publish failed: ";
inline bool IsStageFailure(const std::string& message) {
  return message.starts_with(kStageFailurePrefix);
}

// How a run ends once its steps are resolved.
struct Options {
  // Stop after building the publish request and hand it to printDryRun
  // instead of sending it; nothing reaches the Deploy service.
  bool dryRun = false;
  std::function<void(const external::PublishInfo&)> printDryRun;
  // With dryRun, when set: each service's part of the request is handed
  // over here as soon as it is expanded, in request order;
  // printDryRun then gets the request without its services. A run can still
  // fail after services were handed here (a later service, the file read
  // again), and then printDryRun is not called: what came here must be held
  // back until it is.
  std::function<void(external::PublishServiceInfo)> dryRunService;
  // With dryRunService: whether printDryRun shows the file's text. Without,
  // the file is still read through, so that a file gone since reading fails
  // the run as a publish would, but its bytes are not kept (Yaml is empty).
  bool dryRunShowsFile = true;
};

class Executor {
 public:
  Executor(std::string path, models::DeployConf deployConf, std::string envName,
           std::string jobName, std::vector<std::string> services, external::API* api);

  // The first failed check, in the order the user fixes them: environment
  // and services given, environment found, each service and its job found,
  // then the names well formed; then no service requested twice and no
  // variable name that would break the shell lines.
  result::Status Validate() const;

  // Resolves the steps and publishes them. Before returning an error it
  // prints which half failed ("get steps in yml failed" or "execute steps
  // in yml failed"); the command prints the error itself.
  result::Status Run(const Options& options = {});

  // --- the pieces of Run ----------------------------------------------------

  // One ServiceStep per requested service, in request order.
  result::Result<std::vector<actions::ServiceStep>> getServiceSteps(
      const std::string& jobName) const;
  // The steps of one job, those of the jobs it needs first.
  result::Result<std::vector<std::shared_ptr<actions::JenkinsStep>>> getJenkinsSteps(
      const std::string& serviceName, const std::string& jobName) const;
  // "job %s not found" when the service of the selected environment lacks it.
  result::Result<const models::Job*> findJob(const std::string& serviceName,
                                             const std::string& jobName) const;
  // The shell assignments of the configuration's variables, "NAME=value;" each.
  std::string varsToShCmd() const;
  // The record of a service of the selected environment; an empty record
  // when Validate has not vouched for it.
  const models::Service& service(const std::string& serviceName) const;
  bool isDev() const;

  // Everything that follows a successful resolution. A publish whose logs
  // reported a failed stage still prints everything, then comes back with
  // the names of those services; an error means nothing was followed.
  struct PublishOutcome {
    std::vector<std::string> failedServices;
  };
  result::Result<PublishOutcome> executeJenkinsSteps(const std::vector<actions::ServiceStep>& steps,
                                                     const Options& options) const;
  result::Result<external::PublishInfo> toPublishInfo(
      const std::vector<actions::ServiceStep>& steps) const;
  // One service's part of the request: its steps expanded.
  result::Result<external::PublishServiceInfo> toServiceInfo(
      const actions::ServiceStep& step) const;

  // The --file value as the user wrote it; read again for the publish.
  std::string Path;
  models::DeployConf DeployConf;
  std::string EnvName;
  std::string JobName;
  std::vector<std::string> Services;
  // The process-wide facade; not owned.
  external::API* API = nullptr;

 private:
  const models::Environment* environment() const;
  // getJenkinsSteps of a service's record, with the variables' prefix.
  result::Result<std::vector<std::shared_ptr<actions::JenkinsStep>>> stepsOf(
      const models::Service& svc, const std::string& jobName, const std::string& prefix) const;
  // The ServiceStep of one requested service.
  result::Result<actions::ServiceStep> serviceStep(const std::string& name,
                                                   const std::string& jobName,
                                                   const std::string& prefix) const;
  // What goes with every service of the request: the file read again (its
  // text kept only with keepFile), the environment and the workspace's
  // repository.
  result::Result<external::PublishInfo> publishInfoWithoutServices(bool keepFile = true) const;
  // A dry run with Options::dryRunService: each service is resolved,
  // expanded and handed on before the next, so the run never holds the
  // steps of them all; it fails with the errors, and in the order, of a
  // run that resolves every service first and expands them after.
  result::Status dryRunByService(const Options& options) const;
};

// The executor for the command word jobName, from the option values and the
// configuration file they name.
result::Result<Executor> NewExecutor(const std::string& jobName);

// NewExecutor, Validate and Run, stopping at the first error. The error is
// not printed here: the command prints it as its "Failed: " line.
result::Status RunCommand(const std::string& jobName, const Options& options = {});

// A list of names as the messages show it: "[api web]".
std::string ListText(const std::vector<std::string>& names);

// The --services value split at every comma; pieces are kept as given, empty
// ones included, and an empty value gives no services.
std::vector<std::string> splitServices(const std::string& value);

// The jobs that jobName of service runs, the deepest dependency first and
// jobName last. When a `needs` cannot be followed (a missing job, or a chain
// that comes back on itself), failedAt receives the name of the job whose
// `needs` it is; it is left empty when jobName itself is missing.
result::Result<std::vector<const models::Job*>> jobChain(const models::Service& service,
                                                         const std::string& jobName,
                                                         std::string* failedAt = nullptr);

// One step entry as the pipeline gets it: a run step with prefix in front
// of its command line, an action step with its arguments, or null for an
// entry with neither `run` nor `action` (skipped without a word). An action
// step's arguments hold storage, the Storage the entry lies in, so that
// they stay valid without the records.
result::Result<std::shared_ptr<actions::JenkinsStep>> resolveStep(
    const models::StepEntry& entry, const std::string& prefix,
    const std::shared_ptr<yaml::Storage>& storage = nullptr);

// Refuses a variable name that would change what the shell line it is put
// in front of does: a blank, a control character or a character the shell
// treats specially. Other names that are no shell identifiers still pass.
result::Status validateVarName(std::string_view name);

// Passes when argValue is one lowercase letter or more, then lowercase
// letters, digits and underscores; the message names argName, not the value.
result::Status validateReg(const std::string& argName, std::string_view argValue);

// How the printers of a run dress their lines for the person watching. The
// default is the bytes scripts read.
struct LogStyle {
  // Standard output's: the service tag in the service's colour, the failure
  // lines in red.
  colour::Pen pen;
  // Every line starts with the local time it was printed, "15:04:05.000 ".
  bool timestamps = false;
};

// The style the option values and standard output call for.
LogStyle StyleFromOptions();

// The bytes the printers of a run have made and not yet written. Its
// storage only grows, and is zero-filled once when it does, so a printer
// writes its lines straight into it through a pointer (std::string would
// fill every byte it grows by, each time).
class LineBuffer {
 public:
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  std::string_view view() const { return {bytes_.data(), used_}; }
  // At least n bytes of room after what the buffer holds; what is written
  // there counts once commit() is told where it ends.
  char* room(std::size_t n) {
    if (bytes_.size() - used_ < n) bytes_.resize(std::max(2 * bytes_.size(), used_ + n));
    return bytes_.data() + used_;
  }
  void commit(const char* end) { used_ = static_cast<std::size_t>(end - bytes_.data()); }
  void append(std::string_view text) {
    char* to = room(text.size());
    if (!text.empty()) std::memcpy(to, text.data(), text.size());
    used_ += text.size();
  }
  // Drops the first n bytes.
  void consume(std::size_t n);
  void clear() { used_ = 0; }
  // Gives the storage back when it grew past limit (a line far longer than
  // usual left it behind).
  void trim(std::size_t limit);

 private:
  std::string bytes_;
  std::size_t used_ = 0;
};

// Prints one service's log as the log loop hands it over: each non-empty
// line tagged with the service, a failure line for every entry flagged as an
// error, then the end line.
//
// Many lines go out per write rather than one, which is what keeps up with
// a fast log. A write holds whole lines only, so a line is never torn by
// another service's. The printers of a run share one buffer: they all print
// on the loop's thread, and each empties it before handing back.
class LogPrinter final : public external::LogFollower {
 public:
  LogPrinter(const std::string& service, LineBuffer& buffer, LogStyle style = {});

  using external::LogFollower::OnBatch;
  bool OnBatch(const external::LogBatch& batch, std::span<const deploy::LogText> texts) override;
  void OnEnd(const std::string& error) override;
  // On standard error, for the person watching: standard output keeps only
  // the log's own lines.
  void OnTrouble(const deploy::LogTrouble& trouble) override;

  // Whether a failure line was printed.
  bool failed() const { return failed_; }
  // The error the log ended by; empty when it ended as it should.
  const std::string& endError() const { return endError_; }
  // How long the log ran as seen here: from its first line to its end, or
  // from start when it showed no line. The Deploy service reports no times
  // of its own, so the wait before the first line reached us is not in it.
  std::chrono::milliseconds took(std::chrono::steady_clock::time_point start) const;

  // The size a shared buffer grows to before it is written.
  static constexpr std::size_t kChunk = 64 * 1024;

 private:
  // Adds every non-empty line of text, decoding it as it goes.
  void add(const deploy::LogText& text);
  // The same for text offered whole (LogText::whole), in one pass that
  // copies, decodes and finds the line ends at once.
  template <bool kEscaped>
  void addWhole(std::string_view bytes);
  // A line starts: the buffer makes room for it (writes what it holds when
  // full) and the line's start is noted.
  void beginLine();
  // The buffer is full within a line: writes the whole lines before it.
  void spill();
  bool flush();
  // The time in front of the lines printed now; empty without timestamps.
  void stamp();

  const std::string tag_;      // plain: standard error and the failure line
  const std::string lineTag_;  // in front of the log's own lines
  const LogStyle style_;
  LineBuffer& out_;
  std::size_t lineStart_ = 0;  // where the line being added starts in out_
  std::string stamp_;
  std::string linePrefix_;  // stamp_ and lineTag_
  std::chrono::steady_clock::time_point firstLine_{};
  std::chrono::steady_clock::time_point ended_{};
  bool written_ = true;  // every write so far went out whole
  bool failed_ = false;
  std::string endError_;
};

// How following the logs of a publish ended.
struct FollowOutcome {
  // The services that reported a failed stage or whose log ended by an
  // error, in the order followed.
  std::vector<std::string> failedServices;
  // Of those, the ones whose log ended by an error without a failed stage:
  // the rest of their log was never seen.
  std::vector<std::string> brokenLogs;
  // Every service followed, in order, with LogPrinter::took of its log.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> took;
  // From the start of the follow until every log had ended.
  std::chrono::milliseconds total{0};
};

// Follows the log of every service of the publish projID at once, from the
// beginning of every stage, printing them as LogPrinter does, until every
// log has ended. The start and final lines of a publish and the summary of
// failed stages are the caller's.
//
// When SIGINT or SIGTERM comes, stops at once, says on standard error that
// the publish goes on and how to stop it or follow it again, and ends the
// process by that signal: this function then does not return.
result::Result<FollowOutcome> FollowLogs(external::API& api, std::uint64_t projID,
                                         const std::string& env,
                                         const std::vector<std::string>& services);

// The summary line of a run whose services failed, with its line end;
// empty when none did.
std::string FailureSummary(const FollowOutcome& outcome, std::size_t services);

// What standard error shows once every log has ended: the failure summary in
// red, or "skiffctl: N of N services finished in 2m13s" in green, then one
// line per service with how long its log ran. pen is standard error's; the
// one-argument form takes it from the option values.
std::string EndSummary(const FollowOutcome& outcome, const colour::Pen& pen);
std::string EndSummary(const FollowOutcome& outcome);

// A duration as the summaries show it: "0.4s" and "9.9s" below ten seconds,
// "45s", "2m13s", "1h02m13s".
std::string Elapsed(std::chrono::milliseconds d);

// What an interrupted follow leaves behind, for standard error: the publish
// goes on, and the commands that stop it or follow it again, with this
// run's values (the identity of the option values; a cookie is never shown).
std::string InterruptHint(std::uint64_t projID, const std::string& env,
                          const std::vector<std::string>& services);

}  // namespace executor
