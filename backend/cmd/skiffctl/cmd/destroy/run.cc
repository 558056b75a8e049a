#include "cmd/skiffctl/cmd/destroy/destroy.h"

#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::destroy {

result::Status RunDestroy(const Command& command) {
  const std::string message = command.word + " is not implemented yet";
  console::ErrorFailed(message);
  return result::Fail(message);
}

}  // namespace cmd::destroy
