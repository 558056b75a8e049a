/*
 * Asks the Deploy service to stop the publish of the environment in vars::Env, with a limit of 30
 * seconds, and prints the outcome.
 */
#include <chrono>

#include "cmd/skiffctl/cmd/stopdeploy/stopdeploy.h"
#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::stopdeploy {

result::Status RunStopDeploy(const Command& /*command*/) {
  external::API& api = external::New(vars::UserID, vars::Cookie, vars::Workspace);
  result::Status status =
      api.StopPublish(external::Context::Background(), vars::Env, std::chrono::seconds(30));
  if (!status.ok()) {
    // This line goes to standard output, where the success line goes too; ErrorFailed then reports
    // the same error.
    console::WriteOut("stop publish error. err: " + status.error() + "\n");
    console::ErrorFailed(status.error());
    return status;
  }
  console::WriteOut("stop publish success.\n");
  return {};
}

}  // namespace cmd::stopdeploy
