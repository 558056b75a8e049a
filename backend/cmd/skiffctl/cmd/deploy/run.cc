#include "cmd/skiffctl/cmd/deploy/deploy.h"

#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::deploy {

result::Status RunDeploy(const Command& command) {
  const std::string message = command.word + " is not implemented yet";
  console::ErrorFailed(message);
  return result::Fail(message);
}

}  // namespace cmd::deploy
