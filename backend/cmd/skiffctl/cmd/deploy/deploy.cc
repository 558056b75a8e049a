/*
 * Describes the deploy command as a data record: the parsed options land in the process-wide
 * values of unit vars, and RunDeploy does the work.
 */
#include "cmd/skiffctl/cmd/deploy/deploy.h"

#include "cmd/skiffctl/internal/vars/vars.h"

namespace cmd::deploy {

// These options share their targets with those of build, so both commands fill the same variables.
Command NewDeployCMD() {
  return Command{
      .word = "deploy",
      .short_text = "Deploy service with deploy.yml",
      .long_text = "Deploy service with deploy.yml",
      .options =
          {
              {'e', "env", "environment to build", &vars::Env},
              {'s', "services", "services to build", &vars::Services},
              {0, "dry-run",
               "print the publish request that would be sent, with secrets redacted, and exit",
               nullptr, &vars::DryRun},
          },
      .run = RunDeploy,
  };
}

}  // namespace cmd::deploy
