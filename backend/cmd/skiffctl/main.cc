// skiffctl: deploys the services of a project through the Deploy service.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/skiffctl/cmd/root.h"
#include "internal/client/mix/deploy/endpoint.h"

int main(int argc, char** argv) {
  // Where the Deploy service is, settled once before any command looks.
  deploy::InitEndpoint();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Everything that went wrong has been reported by now; this is the one
  // place that turns the outcome into the exit status.
  return cmd::NewRootCMD()->Execute(std::move(args)).ok() ? EXIT_SUCCESS : EXIT_FAILURE;
}
