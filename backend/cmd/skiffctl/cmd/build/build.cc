#include "cmd/skiffctl/cmd/build/build.h"

#include "cmd/skiffctl/internal/vars/vars.h"

namespace cmd::build {

Command NewBuildCMD() {
  return Command{
      .word = "build",
      .short_text = "Build service with deploy.yml",
      .long_text = "Build service with deploy.yml",
      .options =
          {
              {'e', "env", "environment to deploy", &vars::Env},
              {'s', "services", "service to deploy", &vars::Services},
              {0, "dry-run",
               "print each service's plan instead of publishing, secrets redacted, and exit",
               nullptr, &vars::DryRun},
              {'o', "output", "what --dry-run prints: plan (the default) or json (the request)",
               &vars::Output},
              {0, "timestamps", "start every log line with the local time it was printed", nullptr,
               &vars::Timestamps},
          },
      .run = RunBuild,
  };
}

}  // namespace cmd::build
