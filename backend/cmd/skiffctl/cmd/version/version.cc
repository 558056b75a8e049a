/*
 * Builds the table entry for version, which has no options and runs RunVersion.
 */
#include "cmd/skiffctl/cmd/version/version.h"

namespace cmd::version {

Command NewVersionCMD() {
  return Command{
      .word = "version",
      .short_text = "Show skiffctl version",
      .long_text = "Show skiffctl version",
      .options = {},
      .run = RunVersion,
  };
}

}  // namespace cmd::version
