// The two calls of the publish run that reach the Deploy service, and the
// repository coordinates of the workspace that travel with a publish. Unlike
// the step generation beside them, these read the process environment and
// talk to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cmd/skiffctl/external/api.h"
#include "internal/result/result.h"

namespace actions {

// Every request to the Deploy service gets this long, the log request too.
inline constexpr external::Timeout kRequestTimeout = std::chrono::seconds(30);

// Where the workspace's code lives, as the cloud IDE exports it. An unset
// variable reads as empty text. The key is handed on, never printed.
struct CloudIdeArg {
  std::string SshKeyBase64;       // IDE_USER_SSH_PRIVATE_KEY
  std::string VersionControlUrl;  // IDE_VERSION_CONTROL_URL
  std::string VersionControlRef;  // IDE_VERSION_CONTROL_REF
};

// Reads the three variables now. Not safe against a concurrent setenv; the
// publish run calls it on the main thread before any follower starts.
CloudIdeArg GetCloudIdeArg();

// Sends the publish; the project id and build id come back unchanged.
result::Result<external::PublishResult> Publish(external::API& api,
                                                const external::PublishInfo& info);

// Adds the log of one service of the publish projID, from its first stage,
// to loop; follower hears its batches in arrival order, then its end.
result::Status GetPublishLogs(external::API& api, external::LogLoop& loop, std::uint64_t projID,
                              const std::string& env, const std::string& service,
                              external::LogFollower& follower);

}  // namespace actions
