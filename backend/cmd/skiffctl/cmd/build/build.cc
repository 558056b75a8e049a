/*
 * Describes the build command as a data record: its options point at the process-wide values of
 * unit vars, and its work is RunBuild.
 */
#include "cmd/skiffctl/cmd/build/build.h"

#include "cmd/skiffctl/internal/vars/vars.h"

namespace cmd::build {

// The 0 gives dry-run no short form, and its null value pointer makes it a switch.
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
               "print the publish request that would be sent, with secrets redacted, and exit",
               nullptr, &vars::DryRun},
          },
      .run = RunBuild,
  };
}

}  // namespace cmd::build
