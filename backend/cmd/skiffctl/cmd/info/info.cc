/*
 * Supplies the record from which the root registers info, with no options of its own.
 */
#include "cmd/skiffctl/cmd/info/info.h"

namespace cmd::info {

Command NewInfoCMD() {
  return Command{
      .word = "info",
      .short_text = "Show skiffctl info",
      .long_text = "Show skiffctl info",
      .options = {},
      .run = RunInfo,
  };
}

}  // namespace cmd::info
