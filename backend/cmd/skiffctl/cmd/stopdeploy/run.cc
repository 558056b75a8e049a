#include "cmd/skiffctl/cmd/stopdeploy/stopdeploy.h"

#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::stopdeploy {

result::Status RunStopDeploy(const Command& command) {
  const std::string message = command.word + " is not implemented yet";
  console::ErrorFailed(message);
  return result::Fail(message);
}

}  // namespace cmd::stopdeploy
