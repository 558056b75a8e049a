// Runs built programs as child processes for black-box tests: a controlled
// environment, working directory, arguments and standard input, a wall-clock
// limit, and the captured standard output, standard error and exit status.
// Also starts long-running programs (a local server) in the background.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/result/result.h"

namespace testsupport {

using namespace std::chrono_literals;

struct Spawn {
  std::string program;                     // path of the executable
  std::vector<std::string> args;           // without the program name
  std::map<std::string, std::string> env;  // the child's whole environment
  std::filesystem::path dir;               // working directory; empty: the caller's
  std::optional<std::string> input;        // standard input; none: /dev/null
  // Safety net against a hung child: it is killed when the limit passes.
  std::chrono::milliseconds limit = 120s;
};

struct Outcome {
  std::string out;
  std::string err;
  int exit_code = -1;      // the exit status when the child exited
  int signal = 0;          // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed because the limit passed
  long max_rss_kib = 0;    // the child's peak resident memory, in KiB
};

// What posix_spawn takes to start spawn.program: the argument and
// environment vectors, pointing into texts held here, and attributes that
// clear the signal mask and put SIGPIPE back to its default, since the child
// must not inherit what this test process set up; with own_group, in a
// process group of its own.
class SpawnArgs {
 public:
  SpawnArgs(const Spawn& spawn, bool own_group);
  ~SpawnArgs();
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  posix_spawnattr_t attr_;
};

// Runs a program to its end.
result::Result<Outcome> Run(const Spawn& spawn);

// A program running in the background, in a process group of its own so that
// stopping it also ends whatever it started. Its output is collected as it
// comes. The destructor stops it if it still runs.
class Process {
 public:
  static result::Result<std::unique_ptr<Process>> Start(const Spawn& spawn);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output or standard error holds the text; false if
  // the program ended or the wait passed the limit first.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit);

  std::string Out() const;
  std::string Err() const;

  // Waits for the program to end by itself, killing it when the limit passes.
  Outcome Wait(std::chrono::milliseconds limit);

  // Sends sig to the program's group; after grace, kills it.
  Outcome Stop(int sig = SIGTERM, std::chrono::milliseconds grace = 10s);

 private:
  Process() = default;
  void pump(int out_fd, int err_fd, int in_fd, std::string input);
  void signalGroup(int sig);
  Outcome finish();

  pid_t pid_ = -1;
  std::thread pump_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool ended_ = false;  // reaped
  int wait_status_ = 0;
  long max_rss_kib_ = 0;
  bool timed_out_ = false;
};

// The environment for a child: only the given variables.
std::map<std::string, std::string> CleanEnv(
    std::initializer_list<std::pair<const std::string, std::string>> vars = {});

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether pid is a process that has not ended; a killed one may linger as a
// zombie until whoever inherited it reaps it, and counts as ended.
bool Live(pid_t pid);

// Whether a live process (zombies left out) holds text in its /proc entry's
// file: "cmdline", or "environ" (readable for one's own processes only).
bool AnyLiveProcessWith(const std::string& file, std::string_view text);

// Paths of the built programs under test.
std::string SkiffctlPath();
std::string SkiffdPath();

// skiffctl with args, run from dir against the server on 127.0.0.1:port over
// plain HTTP, in an environment of only those settings.
Spawn SkiffctlAt(int port, const std::filesystem::path& dir, std::vector<std::string> args);

// skiffd serving an ephemeral port of 127.0.0.1 from dir, with extra
// arguments; the port is read from the line it prints when ready. Its state
// is --ephemeral unless the arguments name a --state-dir.
struct Skiffd {
  std::unique_ptr<Process> process;
  int port = 0;
};
result::Result<Skiffd> StartSkiffd(
    const std::filesystem::path& dir, const std::vector<std::string>& args,
    std::initializer_list<std::pair<const std::string, std::string>> env = {});

}  // namespace testsupport
