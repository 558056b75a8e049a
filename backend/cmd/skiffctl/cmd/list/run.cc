#include "cmd/skiffctl/cmd/list/list.h"

#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::list {

result::Status RunList(const Command& command) {
  const std::string message = command.word + " is not implemented yet";
  console::ErrorFailed(message);
  return result::Fail(message);
}

}  // namespace cmd::list
