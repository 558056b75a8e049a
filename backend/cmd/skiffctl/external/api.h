// The Deploy service as the commands see it: one process-wide facade that
// carries the caller's identity and turns service calls into plain results.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "internal/client/mix/deploy/context.h"
#include "internal/result/result.h"

// Declared only: most units that use the facade never touch a message or the
// log loop, and need not compile the generated schema or libcurl's header.
namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf
namespace ov::proto::api::deploy {
enum DeployStatus : int;
class PublishLog;
class PublishServiceReq;
}  // namespace ov::proto::api::deploy
namespace deploy {
class LogLoop;
class LogText;
struct LogTrouble;
}  // namespace deploy

namespace external {

using Context = deploy::Context;
using Timeout = std::chrono::milliseconds;
using DeployStatus = ov::proto::api::deploy::DeployStatus;
using PublishLog = ov::proto::api::deploy::PublishLog;
// The schema's NotDeploy, which the status records start at; api.cc checks
// that the two agree.
inline constexpr DeployStatus kNotDeployed = static_cast<DeployStatus>(4);

// One batch of stage logs as the Deploy service sent it.
using LogBatch = google::protobuf::RepeatedPtrField<PublishLog>;
// The loop that follows every log of a publish, on the caller's thread.
using LogLoop = deploy::LogLoop;

// Receives the log of one service, on the thread that runs the log loop.
class LogFollower {
 public:
  virtual ~LogFollower() = default;
  // One batch, in arrival order; texts[i] is the text of batch[i], whose
  // own log field may be empty. False stops following every log: the
  // output is gone.
  virtual bool OnBatch(const LogBatch& batch, std::span<const deploy::LogText> texts) = 0;
  // A batch that holds its texts in its pieces.
  bool OnBatch(const LogBatch& batch);
  // The log has ended; called once, after the last batch. error is the
  // error the log ended by (its last response reported one: a poll that
  // kept failing, the service's refusal of the log), else empty.
  virtual void OnEnd(const std::string& error) = 0;
  // The stream or the poll of the log keeps failing, and the loop goes on
  // trying; trouble says what and, when nothing answered, where it looked.
  virtual void OnTrouble(const deploy::LogTrouble& /*trouble*/) {}
};

struct PublishEnv {
  std::string Name;
  std::string Value;
};

struct PublishServiceInfo {
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Runtime;
  std::string WorkDir;
  std::vector<PublishEnv> Envs;
  std::vector<std::string> Steps;
};

struct RepositoryInfo {
  std::string VersionControlURL;
  std::string VersionControlRef;
  std::string SSHKeyBase64;
};

struct PublishInfo {
  std::string Yaml;
  bool IsDev = false;
  std::string EnvName;
  std::vector<PublishServiceInfo> PublishServiceInfos;
  // Qualified: a member may not take the plain name of its own type.
  external::RepositoryInfo RepositoryInfo;
};

struct PublishResult {
  std::uint64_t ProjectID = 0;
  std::string BuildID;
};

struct ZorbStatus {
  std::string VisitLink;
  std::string Version;
  DeployStatus Status = kNotDeployed;
};

struct QuonStatus {
  std::string Link;
  std::string Version;  // always empty: the cluster reports no version
  std::string LastDeployTimestamp;
  DeployStatus Status = kNotDeployed;
};

class API {
 public:
  virtual ~API() = default;
  virtual result::Status DestroyPublish(const Context& ctx, const std::string& env,
                                        Timeout timeout) = 0;
  virtual result::Result<ZorbStatus> GetZorbDeployStatus(const Context& ctx, const std::string& env,
                                                         const std::string& service,
                                                         Timeout timeout) = 0;
  // Adds the log of a service of the publish projectID to loop; follower
  // hears it while the loop runs and must outlive that. Fails only with
  // "param stageStart invalid", and then adds nothing.
  virtual result::Status GetPublishLogs(const Context& ctx, LogLoop& loop, std::uint64_t projectID,
                                        const std::string& env, const std::string& service,
                                        const std::vector<std::string>& stageStarts,
                                        Timeout timeout, LogFollower& follower) = 0;
  virtual result::Result<QuonStatus> GetQuonDeployStatus(const Context& ctx, const std::string& env,
                                                         const std::string& service,
                                                         Timeout timeout) = 0;
  virtual result::Result<PublishResult> PublishServices(const Context& ctx, const PublishInfo& info,
                                                        Timeout timeout) = 0;
  virtual result::Status StopPublish(const Context& ctx, const std::string& env,
                                     Timeout timeout) = 0;
};

// The publish request that PublishServices sends for info with the given
// identity, built without sending it (the dry run of build and deploy shows
// it). It carries the cookie and the SSH key: whoever prints it must hide
// them.
ov::proto::api::deploy::PublishServiceReq BuildPublishServiceReq(const PublishInfo& info,
                                                                 std::uint64_t uid,
                                                                 const std::string& cookie,
                                                                 const std::string& workspace);

// The one process-wide instance: made by the first call from its arguments;
// later calls return it and ignore theirs. Called on the main thread only.
API& New(std::uint64_t uid, const std::string& cookie, const std::string& workspace);

}  // namespace external
