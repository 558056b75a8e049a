/*
 * Writes a single line to standard output and returns an empty status, whatever the host.
 */
#include "cmd/skiffctl/cmd/info/info.h"

#include "cmd/skiffctl/utils/console/console.h"
#include "internal/client/mix/deploy/endpoint.h"

namespace cmd::info {

result::Status RunInfo(const Command&) {
  console::WriteOut("Server Host: " + ::deploy::ServerHost() + "\n");
  return {};
}

}  // namespace cmd::info
