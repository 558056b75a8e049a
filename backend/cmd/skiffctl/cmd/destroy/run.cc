/*
 * Asks the API to destroy the environment named in vars::Env, so the command line must have been
 * parsed into vars before RunDestroy starts.
 */
#include <chrono>

#include "cmd/skiffctl/cmd/destroy/destroy.h"
#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::destroy {

result::Status RunDestroy(const Command& /*command*/) {
  external::API& api = external::New(vars::UserID, vars::Cookie, vars::Workspace);
  result::Status status =
      api.DestroyPublish(external::Context::Background(), vars::Env, std::chrono::seconds(30));
  if (!status.ok()) {
    // Report here, before returning: the returned error only sets the exit status.
    console::WriteOut("destroy publish error. err: " + status.error() + "\n");
    console::ErrorFailed(status.error());
    return status;
  }
  console::WriteOut("destroy publish success.\n");
  return {};
}

}  // namespace cmd::destroy
