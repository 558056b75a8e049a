// skiffd: a Deploy service for one workstation. skiffctl reaches it with
// USE_LOCAL_SERVER=1 (127.0.0.1:25012). By default it only shows what each
// pipeline would run; with --exec it runs the step lines with bash.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "internal/boundedread/boundedread.h"
#include "internal/localdeploy/oplog.h"
#include "internal/localdeploy/runner.h"
#include "internal/localdeploy/server.h"
#include "internal/localdeploy/service.h"
#include "internal/localdeploy/store.h"
#include "internal/version/version.h"

namespace {

namespace fs = std::filesystem;

int Fail(const std::string& message) {
  std::fprintf(stderr, "skiffd: %s\n", message.c_str());
  return 1;
}

// A command line that makes no sense: status 2, as usual for daemons and
// their service managers, which do not restart a unit over a usage error.
constexpr int kUsageStatus = 2;

int UsageFail(const std::string& message) {
  std::fprintf(stderr, "skiffd: %s\nRun 'skiffd --help' for usage.\n", message.c_str());
  return kUsageStatus;
}

// The most a token file holds: a token is a line, and --token-file
// /dev/zero must end with a reason, not with the machine's memory.
constexpr boundedread::Limit kTokenLimit{4096, "4 KiB"};

// The token of --token-file: the file's text without its line end. A token
// on the command line is visible to every local user in ps; a file readable
// by its owner only is not. A FIFO (a secret manager's, or <(...)) is read
// once a writer comes; one that none opens ends the start after a few
// seconds, since under a service manager nobody would see skiffd wait.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  auto text = boundedread::ReadFile(path, kTokenLimit);
  if (!text.ok()) {
    *error = "--token-file cannot be read: " + text.error();
    return false;
  }
  *token = std::move(*text);
  if (token->ends_with('\n')) token->pop_back();
  if (token->ends_with('\r')) token->pop_back();
  if (token->empty()) {
    *error = "--token-file " + path + " is empty";
    return false;
  }
  return true;
}

// Whether standard error is the journal: systemd names the stream it gives
// a unit in JOURNAL_STREAM ("DEVICE:INODE"). The journal stamps every line
// itself, so a stamp of ours would only repeat it.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  return dev == st.st_dev && ino == st.st_ino;
}

// The state directory when none is named: $XDG_STATE_HOME/skiffd, else
// ~/.local/state/skiffd, as the XDG base directories have it.
bool DefaultStateDir(fs::path* dir, std::string* error) {
  const char* state_home = std::getenv("XDG_STATE_HOME");
  if (state_home != nullptr && fs::path(state_home).is_absolute()) {
    *dir = fs::path(state_home) / "skiffd";
    return true;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    *error = "no state directory: neither XDG_STATE_HOME nor HOME is set; give --state-dir";
    return false;
  }
  *dir = fs::path(home) / ".local" / "state" / "skiffd";
  return true;
}

// Creates dir with its parents; the state directory itself is the owner's
// only, since its logs show whatever the steps printed.
bool MakeStateDir(const fs::path& dir, std::string* error) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // 0700 whatever the umask took away.
    ::chmod(dir.c_str(), 0700);
  } else if (errno != EEXIST) {
    *error = "state directory " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!fs::is_directory(dir, ec)) {
    *error = "state directory " + dir.string() + " is not a directory";
    return false;
  }
  return true;
}

// SIGINT and SIGTERM, taken by one thread that waits for them, for nothing
// else, and for the end of the server when it ends by itself. Made before
// any other thread: every thread, the HTTP workers and pipeline runners
// included, inherits the blocked mask, so the signals reach only the
// descriptor.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    signal_fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
    ended_fd_ = eventfd(0, EFD_CLOEXEC);
  }
  ~StopSignals() {
    close(signal_fd_);
    close(ended_fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that came, or 0 after Ended.
  int Wait() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {ended_fd_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if ((fds[1].revents & POLLIN) != 0) return 0;
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
    }
  }
  // Ends Wait when no signal came.
  void Ended() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(ended_fd_, &one, sizeof one);
  }

 private:
  sigset_t set_;
  int signal_fd_ = -1;
  int ended_fd_ = -1;
};

// The state of --ephemeral: a fresh directory under $TMPDIR, removed with
// everything in it when skiffd ends.
class EphemeralDir {
 public:
  EphemeralDir() = default;
  ~EphemeralDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  EphemeralDir(const EphemeralDir&) = delete;
  EphemeralDir& operator=(const EphemeralDir&) = delete;

  bool Make(std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : "/tmp");
    pattern += "/skiffd-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      *error = "temporary state directory " + pattern + ": " + std::strerror(errno);
      return false;
    }
    ::chmod(pattern.c_str(), 0700);  // whatever the umask took away
    path_ = pattern;
    return true;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"skiffd: a local Deploy service for skiffctl (USE_LOCAL_SERVER=1)"};
  std::string listen = "127.0.0.1:25012";
  bool exec = false;
  std::string root;
  std::vector<std::string> vars;
  std::string token;
  std::string token_file;
  uint64_t preview_log_bytes = 0;
  std::size_t max_streams = localdeploy::kDefaultMaxStreams;
  std::string state_dir;
  bool ephemeral = false;
  bool log_timestamps = false;
  app.add_option("--listen", listen, "address to serve, ADDR:PORT (port 0: any free port)")
      ->capture_default_str();
  app.add_flag("--exec", exec, "run the step lines with bash (default: preview, nothing runs)");
  app.add_option("--root", root, "directory the services' work dirs are under (default: current)");
  app.add_option("--var", vars, "NAME=VALUE given to every step line (repeatable)");
  app.set_version_flag("--version", version::kVersion, "print the version and exit");
  auto* token_option = app.add_option(
      "--token", token, "require the Cookie header to equal this token (visible in ps)");
  app.add_option("--token-file", token_file,
                 "require the Cookie header to equal the text of this file (line end dropped)")
      ->excludes(token_option);
  auto* state_option =
      app.add_option("--state-dir", state_dir,
                     "keep deployments and logs here (default: $XDG_STATE_HOME/skiffd or "
                     "~/.local/state/skiffd)");
  app.add_flag("--ephemeral", ephemeral,
               "keep the state in a temporary directory removed at exit (tests, demos)")
      ->excludes(state_option);
  app.add_flag("--log-timestamps", log_timestamps,
               "start each log line with the local time (default: on a terminal only; never in "
               "the journal)");
  app.add_option("--max-streams", max_streams,
                 "log streams served at once; a publish of more services is refused (lowered "
                 "to what the descriptor limit allows)")
      ->check(CLI::Range(std::size_t{1}, localdeploy::kMostStreams))
      ->capture_default_str();
  app.add_option("--preview-log-bytes", preview_log_bytes,
                 "preview: bytes of made-up log lines per stage (load tests)")
      ->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse too, successfully.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    return UsageFail(e.what());
  }

  localdeploy::SetLogTimestamps((log_timestamps || isatty(STDERR_FILENO) != 0) &&
                                !StderrIsJournal());
  localdeploy::ServerOptions server_options;
  // The token: --token or --token-file, else SKIFFD_TOKEN from the
  // environment (as a service manager's environment file provides it).
  if (!token_file.empty()) {
    std::string error;
    if (!ReadTokenFile(token_file, &token, &error)) return Fail(error);
  } else if (token.empty()) {
    if (const char* env = std::getenv("SKIFFD_TOKEN"); env != nullptr) token = env;
  }
  server_options.token = token;
  server_options.max_streams = max_streams;
  if (auto st = localdeploy::ParseListen(listen, &server_options.host, &server_options.port);
      !st.ok()) {
    return UsageFail(st.error());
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
      return UsageFail("--var wants NAME=VALUE with a shell variable name, got \"" + name + "\"");
    }
    runner_options.vars.emplace_back(name, v.substr(eq + 1));
  }

  StopSignals stop_signals;
  // A client that goes away must not end the server.
  signal(SIGPIPE, SIG_IGN);
  // Streams allocate and free event-sized buffers all the time; without
  // these the allocator hands the pages back to the system after every
  // event and faults them in again, which costs more than the streaming.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  EphemeralDir ephemeral_dir;
  fs::path state_path = state_dir;
  std::string error;
  if (ephemeral) {
    if (!ephemeral_dir.Make(&error)) return Fail(error);
    state_path = ephemeral_dir.path();
  } else if (state_dir.empty() && !DefaultStateDir(&state_path, &error)) {
    return Fail(error);
  }
  if (!MakeStateDir(state_path, &error)) return Fail(error);
  auto store = localdeploy::Store::Open(state_path);
  if (!store.ok()) return Fail(store.error());

  localdeploy::Service service(runner_options, *store);
  if (auto st = service.Restore(); !st.ok()) {
    return Fail("the state in " + state_path.string() + " cannot be read: " + st.error());
  }
  localdeploy::Server server(&service, server_options);
  if (auto st = server.Bind(); !st.ok()) return Fail(st.error());

  const std::string mode =
      exec ? "exec mode: runs step lines with bash under " + runner_options.root.string()
           : "preview mode";
  std::printf("skiffd listening on %s (%s)\n", server.address().c_str(), mode.c_str());
  std::fflush(stdout);

  // The one shutdown, on this thread, when a signal comes or the server
  // ends by itself.
  std::thread stopper([&] {
    const int sig = stop_signals.Wait();
    if (sig != 0) localdeploy::LogLine(sig == SIGINT ? "stopping (SIGINT)" : "stopping (SIGTERM)");
    server.Shutdown();
  });
  const auto ran = server.Run();
  stop_signals.Ended();
  stopper.join();
  if (!ran.ok()) return Fail(ran.error());
  return 0;
}

#if defined(__SANITIZE_THREAD__)
// cpp-httplib 0.11 writes a shared static buffer while encoding chunked
// bodies from several threads; the race is inside the Debian library.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif
