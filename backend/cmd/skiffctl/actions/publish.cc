/*
 * Copies the workspace's repository coordinates out of the environment, and forwards publish and
 * log requests to the API object with a background context and the shared timeout, handing its
 * results and errors back unchanged.
 */
#include "cmd/skiffctl/actions/publish.h"

#include <cstdlib>
#include <vector>

namespace actions {
namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  // getenv returns null for an unset variable, and building a std::string from null is undefined
  // behaviour.
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

CloudIdeArg GetCloudIdeArg() {
  CloudIdeArg arg;
  arg.SshKeyBase64 = envText("IDE_USER_SSH_PRIVATE_KEY");
  arg.VersionControlUrl = envText("IDE_VERSION_CONTROL_URL");
  arg.VersionControlRef = envText("IDE_VERSION_CONTROL_REF");
  return arg;
}

result::Result<external::PublishResult> Publish(external::API& api,
                                                const external::PublishInfo& info) {
  // The background context gives callers no handle of their own for cancelling the request.
  return api.PublishServices(external::Context::Background(), info, kRequestTimeout);
}

result::Status GetPublishLogs(external::API& api, external::LogLoop& loop, std::uint64_t projID,
                              const std::string& env, const std::string& service,
                              external::LogFollower& follower) {
  // No stage starts: the follower wants the whole log from the beginning.
  const std::vector<std::string> stageStarts;
  return api.GetPublishLogs(external::Context::Background(), loop, projID, env, service,
                            stageStarts, kRequestTimeout, follower);
}

}  // namespace actions
