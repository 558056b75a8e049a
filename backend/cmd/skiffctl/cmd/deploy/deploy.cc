#include "cmd/skiffctl/cmd/deploy/deploy.h"

#include "cmd/skiffctl/internal/vars/vars.h"

namespace cmd::deploy {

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
               "print each service's plan instead of publishing, secrets redacted, and exit",
               nullptr, &vars::DryRun},
              {'o', "output", "what --dry-run prints: plan (the default) or json (the request)",
               &vars::Output},
              {0, "timestamps", "start every log line with the local time it was printed", nullptr,
               &vars::Timestamps},
          },
      .run = RunDeploy,
  };
}

}  // namespace cmd::deploy
