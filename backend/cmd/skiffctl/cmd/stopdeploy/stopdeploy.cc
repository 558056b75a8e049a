/*
 * Supplies the record for stop-deploy; its env option writes to vars::Env, which the root clears
 * at registration and RunStopDeploy reads.
 */
#include "cmd/skiffctl/cmd/stopdeploy/stopdeploy.h"

#include "cmd/skiffctl/internal/vars/vars.h"

namespace cmd::stopdeploy {

Command NewStopDeployCMD() {
  return Command{
      .word = "stop-deploy",
      .short_text = "Stop Deploy service with deploy.yml",
      .long_text = "Stop Deploy service with deploy.yml",
      .options =
          {
              {'e', "env", "environment to stop", &vars::Env},
          },
      .run = RunStopDeploy,
  };
}

}  // namespace cmd::stopdeploy
