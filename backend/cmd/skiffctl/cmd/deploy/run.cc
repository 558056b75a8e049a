/*
 * Runs deploy through the same publish routine as build, told apart by the word it passes on.
 */
#include "cmd/skiffctl/cmd/deploy/deploy.h"
#include "cmd/skiffctl/internal/executor/publish_command.h"

namespace cmd::deploy {

result::Status RunDeploy(const Command& command) {
  return executor::RunPublishCommand(command.word);
}

}  // namespace cmd::deploy
