/*
 * Builds the table entry of the validate command: its help texts, its options and the function
 * that runs it. The options point at variables in vars, which is where RunValidate reads the
 * selection and the strict switch from.
 */
#include "cmd/skiffctl/cmd/validate/validate.h"

#include "cmd/skiffctl/internal/vars/vars.h"

namespace cmd::validate {

// strict has a null value pointer and a flag pointer in its place, which marks it as a switch; its
// 0 means no short form.
Command NewValidateCMD() {
  return Command{
      .word = "validate",
      .short_text = "Check the configuration file without deploying",
      .long_text =
          "Check the configuration file for a build or deploy and report every finding as\n"
          "FILE:LINE:COLUMN: error|warning: message, then a count. Without --env every\n"
          "environment is checked, without --services every service, without --job the\n"
          "jobs build and deploy. With --strict a warning fails the check as an error does.\n"
          "Nothing is sent: no identity or workspace is needed",
      .options =
          {
              {'e', "env", "environment to check (default: all)", &vars::Env},
              {'s', "services", "services to check, comma-separated (default: all)",
               &vars::Services},
              {'j', "job", "job to check (default: build and deploy)", &vars::Job},
              {0, "strict", "fail on warnings too (exit status 1)", nullptr, &vars::Strict},
          },
      .run = RunValidate,
  };
}

}  // namespace cmd::validate
