/*
 * Checks the project id, the service names and the environment, in this order, before it sets up
 * the API and follows the logs, so a bad value ends the command first. Errors up to and including
 * the follow's own are printed and returned; a follow that completes gets a summary on standard
 * error.
 */
#include "cmd/skiffctl/cmd/logs/logs.h"
#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/internal/executor/executor.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::logs {

result::Status RunLogs(const Command& /*command*/) {
  auto projID = ParseProjectID(vars::ProjectID);
  if (!projID) {
    console::ErrorFailed(projID.error());
    return projID.take_error();
  }
  const std::vector<std::string> services = executor::splitServices(vars::Services);
  for (const std::string& service : services) {
    // The same check as for a deploy: a name that breaks the pattern could
    // never have been published.
    if (auto st = executor::validateReg("service", service); !st) {
      console::ErrorFailed(st.error());
      return st;
    }
  }
  if (auto st = executor::validateReg("env", vars::Env); !st) {
    console::ErrorFailed(st.error());
    return st;
  }
  external::API& api = external::New(vars::UserID, vars::Cookie, vars::Workspace);
  auto followed = executor::FollowLogs(api, *projID, vars::Env, services);
  if (!followed) {
    console::ErrorFailed(followed.error());
    return followed.take_error();
  }
  console::WriteErr(executor::EndSummary(*followed));
  // The follow itself worked and the summary is already out, so this only makes the command's
  // status a failure, without printing another error here.
  if (!followed->failedServices.empty()) return result::Fail("a service failed");
  return {};
}

}  // namespace cmd::logs
