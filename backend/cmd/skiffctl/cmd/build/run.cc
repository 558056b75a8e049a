/*
 * Passes the command's word to the publish routine shared with deploy, so the word tells it which
 * job to run.
 */
#include "cmd/skiffctl/cmd/build/build.h"
#include "cmd/skiffctl/internal/executor/publish_command.h"

namespace cmd::build {

result::Status RunBuild(const Command& command) {
  return executor::RunPublishCommand(command.word);
}

}  // namespace cmd::build
