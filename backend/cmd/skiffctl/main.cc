// skiffctl: deploys the services of a project through the Deploy service.
#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/skiffctl/cmd/root.h"
#include "cmd/skiffctl/utils/console/console.h"
#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/http_client.h"
#include "internal/interrupt/interrupt.h"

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
  bool ok = cmd::NewRootCMD()->Execute(std::move(args)).ok();
  // After the command's own lines: which address could not be reached, and
  // what chooses it. Standard output carries only the command's lines.
  if (const std::string hint = deploy::connectHint(); !hint.empty()) {
    console::WriteErr(hint + "\n");
  }
  // Output that was lost is a failure, whatever the command thought of it;
  // a reader that went away (a closed pipe) is not.
  int lost = interrupt::StdoutWriteError();
  if (lost == 0 && std::fflush(stdout) != 0) lost = errno;
  if (lost != 0 && lost != EPIPE) {
    console::WriteErr("skiffctl: cannot write to standard output: " +
                      std::system_category().message(lost) + "\n");
    ok = false;
  }
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
