#include "cmd/skiffctl/cmd/deploy/deploy.h"
#include "cmd/skiffctl/internal/explain/explain.h"

namespace cmd::deploy {

result::Status RunDeploy(const Command& command) {
  return explain::RunPublishCommand(command.word);
}

}  // namespace cmd::deploy
