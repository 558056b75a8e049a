/*
 * Writes the version and a newline, and returns success whatever WriteOut reports.
 */
#include "cmd/skiffctl/cmd/version/version.h"

#include "cmd/skiffctl/utils/console/console.h"
#include "internal/version/version.h"

namespace cmd::version {

result::Status RunVersion(const Command&) {
  console::WriteOut(std::string(::version::kVersion) + "\n");
  return {};
}

}  // namespace cmd::version
