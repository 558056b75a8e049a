#include "cmd/skiffctl/cmd/build/build.h"

#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::build {

result::Status RunBuild(const Command& command) {
  const std::string message = command.word + " is not implemented yet";
  console::ErrorFailed(message);
  return result::Fail(message);
}

}  // namespace cmd::build
