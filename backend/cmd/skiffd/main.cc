// skiffd: a Deploy service for one workstation. skiffctl reaches it with
// USE_LOCAL_SERVER=1 (127.0.0.1:25012). By default it only shows what each
// pipeline would run; with --exec it runs the step lines with bash.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/localdeploy/runner.h"
#include "internal/localdeploy/server.h"
#include "internal/localdeploy/service.h"

namespace {

namespace fs = std::filesystem;

int Fail(const std::string& message) {
  std::fprintf(stderr, "skiffd: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"skiffd: a local Deploy service for skiffctl (USE_LOCAL_SERVER=1)"};
  std::string listen = "127.0.0.1:25012";
  bool exec = false;
  std::string root;
  std::vector<std::string> vars;
  std::string token;
  uint64_t preview_log_bytes = 0;
  app.add_option("--listen", listen, "address to serve, ADDR:PORT (port 0: any free port)")
      ->capture_default_str();
  app.add_flag("--exec", exec, "run the step lines with bash (default: preview, nothing runs)");
  app.add_option("--root", root, "directory the services' work dirs are under (default: current)");
  app.add_option("--var", vars, "NAME=VALUE given to every step line (repeatable)");
  app.add_option("--token", token, "require the Cookie header to equal this token");
  app.add_option("--preview-log-bytes", preview_log_bytes,
                 "preview: bytes of made-up log lines per stage (load tests)")
      ->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  localdeploy::ServerOptions server_options;
  server_options.token = token;
  if (auto st = localdeploy::ParseListen(listen, &server_options.host, &server_options.port);
      !st.ok()) {
    return Fail(st.error());
  }

  localdeploy::RunnerOptions runner_options;
  runner_options.exec = exec;
  runner_options.preview_log_bytes = preview_log_bytes;
  std::error_code ec;
  runner_options.root = fs::canonical(root.empty() ? fs::current_path(ec) : fs::path(root), ec);
  if (ec || !fs::is_directory(runner_options.root)) {
    return Fail("--root " + (root.empty() ? std::string(".") : root) + " is not a directory");
  }
  for (const std::string& v : vars) {
    const std::size_t eq = v.find('=');
    const std::string name = v.substr(0, eq);
    if (eq == std::string::npos || !localdeploy::IsShellName(name)) {
      return Fail("--var wants NAME=VALUE with a shell variable name, got \"" + name + "\"");
    }
    runner_options.vars.emplace_back(name, v.substr(eq + 1));
  }

  // Signals are taken by one thread with sigwait; every other thread, the
  // HTTP workers and pipeline runners included, inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that goes away must not end the server.
  signal(SIGPIPE, SIG_IGN);
  // Streams allocate and free event-sized buffers all the time; without
  // these the allocator hands the pages back to the system after every
  // event and faults them in again, which costs more than the streaming.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  localdeploy::Service service(runner_options);
  localdeploy::Server server(&service, server_options);
  if (auto st = server.Bind(); !st.ok()) return Fail(st.error());

  const std::string mode =
      exec ? "exec mode: runs step lines with bash under " + runner_options.root.string()
           : "preview mode";
  std::printf("skiffd listening on %s (%s)\n", server.address().c_str(), mode.c_str());
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread signals([&] {
    const timespec tick{0, 200 * 1000 * 1000};
    while (!done.load()) {
      const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        std::fprintf(stderr, "skiffd: stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
        service.Shutdown();
        server.Stop();
        return;
      }
    }
  });

  const auto ran = server.Run();
  done.store(true);
  signals.join();
  service.Shutdown();
  if (!ran.ok()) return Fail(ran.error());
  return 0;
}

#if defined(__SANITIZE_THREAD__)
// cpp-httplib 0.11 writes a shared static buffer while encoding chunked
// bodies from several threads; the race is inside the Debian library.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif
