// skiffctl: deploys the services of a project through the Deploy service.
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/skiffctl/cmd/root.h"
#include "internal/client/mix/deploy/endpoint.h"

int main(int argc, char** argv) {
  // Following a log allocates and frees an event's worth of memory (tens of
  // kilobytes) for every event; with glibc's default padding the top of the
  // heap goes back to the kernel and is asked for again each time, a pair
  // of brk calls per event that cost more than reading the event. A few
  // megabytes kept at the top end that.
  mallopt(M_TOP_PAD, 4 << 20);
  // Where the Deploy service is, settled once before any command looks.
  deploy::InitEndpoint();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Everything that went wrong has been reported by now; this is the one
  // place that turns the outcome into the exit status.
  return cmd::NewRootCMD()->Execute(std::move(args)).ok() ? EXIT_SUCCESS : EXIT_FAILURE;
}
