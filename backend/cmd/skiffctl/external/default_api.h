// The default implementation of the facade: the caller's identity, put into
// the header of every request. Exposed so that a test can make instances of
// its own; the commands use the one from New.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "cmd/skiffctl/external/api.h"
#include "proto/api/header/header.pb.h"

namespace external {

class defaultAPIImpl final : public API {
 public:
  defaultAPIImpl(std::uint64_t uid, std::string cookie, std::string workspace)
      : UserID(uid), Cookie(std::move(cookie)), Workspace(std::move(workspace)) {}

  // A fresh request header with only user_id, cookie and workspace_key.
  ov::proto::api::header::Req header() const;

  result::Status DestroyPublish(const Context& ctx, const std::string& env,
                                Timeout timeout) override;
  result::Result<ZorbStatus> GetZorbDeployStatus(const Context& ctx, const std::string& env,
                                                 const std::string& service,
                                                 Timeout timeout) override;
  result::Status GetPublishLogs(const Context& ctx, LogLoop& loop, std::uint64_t projectID,
                                const std::string& env, const std::string& service,
                                const std::vector<std::string>& stageStarts, Timeout timeout,
                                LogFollower& follower) override;
  result::Result<QuonStatus> GetQuonDeployStatus(const Context& ctx, const std::string& env,
                                                 const std::string& service,
                                                 Timeout timeout) override;
  result::Result<PublishResult> PublishServices(const Context& ctx, const PublishInfo& info,
                                                Timeout timeout) override;
  result::Status StopPublish(const Context& ctx, const std::string& env, Timeout timeout) override;

  const std::uint64_t UserID;
  const std::string Cookie;
  const std::string Workspace;
};

}  // namespace external
