/*
 * Runs child programs for the tests and reports how they ended. Process::Start spawns the child
 * with pipes on its streams and hands them to a pump thread, which feeds the input, gathers the
 * output and reaps the child. The pump and the callers share the buffers, the exit status and the
 * ended flag under one mutex, and a condition variable wakes whoever waits for text or for the
 * end. Wait and Stop both finish by joining the pump. The helpers for skiffctl, skiffd, temporary
 * directories and /proc build on this or stand beside it.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

namespace testsupport {
namespace {

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Writing the input of a child that has already quit must not kill the test.
void ignoreSigpipe() {
  // The signal disposition belongs to the whole process. Once ignored, a write to a closed pipe
  // fails with EPIPE, which pump takes as the end of the input.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Resetting to -1 makes a second call harmless; pump closes descriptors inside its loop and again
// after it.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes whatever is still open on every return from Start. Ends given to the pump are first
// replaced by -1, so they have one owner.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    closeFd(read);
    closeFd(write);
  }
};

}  // namespace

SpawnArgs::SpawnArgs(const Spawn& spawn, bool own_group) {
  texts_.push_back(spawn.program);
  texts_.insert(texts_.end(), spawn.args.begin(), spawn.args.end());
  const std::size_t argc = texts_.size();
  for (const auto& [name, value] : spawn.env) texts_.push_back(name + "=" + value);
  // Pointers are taken only now that texts_ is complete: growing the vector could move the strings
  // and leave them dangling. With two arguments argc is 3, so indexes 0 to 2 go to argv_ and the
  // rest to envp_.
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    (i < argc ? argv_ : envp_).push_back(texts_[i].data());
  }
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
  posix_spawnattr_init(&attr_);
  // Blocked and ignored signals pass through exec. The child gets an empty mask and the default
  // SIGPIPE, whatever the test process has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    // Group 0 means a new group whose id is the child's pid; signalGroup relies on this when it
    // signals -pid_.
    posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr_, flags);
}

SpawnArgs::~SpawnArgs() { posix_spawnattr_destroy(&attr_); }

result::Result<std::unique_ptr<Process>> Process::Start(const Spawn& spawn) {
  ignoreSigpipe();
  Pipe in, out, err;
  int fds[2];
  // Close-on-exec, so that children started at the same time from other
  // threads do not hold our pipes open and keep us from seeing their end.
  for (Pipe* p : {&in, &out, &err}) {
    if (p == &in && !spawn.input) continue;
    if (::pipe2(fds, O_CLOEXEC) != 0) return result::Fail(errnoText("pipe2", errno));
    p->read = fds[0];
    p->write = fds[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spawn.input) {
    // The duplicates made by dup2 lack close-on-exec, so the child keeps its standard streams
    // while the original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  if (!spawn.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.dir.c_str());

  SpawnArgs args(spawn, true);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, spawn.program.c_str(), &actions, args.attr(), args.argv(), args.envp());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return result::Fail(errnoText(("spawn " + spawn.program).c_str(), rc));

  // If this process kept the child's write ends, the pump would never see end of file on the
  // output.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  // A blocking write could deadlock: the pump stuck on a full input pipe while the child is stuck
  // on a full output pipe that nobody reads.
  if (in.write >= 0) ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);

  std::unique_ptr<Process> p(new Process());
  // Set before the thread starts, because pump reads pid_ without the lock.
  p->pid_ = pid;
  p->pump_ =
      std::thread(&Process::pump, p.get(), std::exchange(out.read, -1), std::exchange(err.read, -1),
                  std::exchange(in.write, -1), spawn.input.value_or(""));
  return p;
}

// Feeds the input, collects the output until both streams end, then reaps
// the child.
void Process::pump(int out_fd, int err_fd, int in_fd, std::string input) {
  std::size_t written = 0;
  if (in_fd >= 0 && input.empty()) closeFd(in_fd);
  char buf[65536];
  // Unwritten input does not keep the loop going, but a descendant that inherited an output stream
  // does, even after the child itself has quit.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {out_fd, err_fd}) {
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // A reference, so that closeFd resets the pump's own variable and the next round leaves that
      // descriptor out.
      int& fd = fds[i].fd == out_fd ? out_fd : fds[i].fd == err_fd ? err_fd : in_fd;
      if (&fd == &in_fd) {
        const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        // Writes may be partial: if 65536 of 100000 bytes are taken, the next write starts at
        // offset 65536 with 34464 left.
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          closeFd(in_fd);
        }
        continue;
      }
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        (&fd == &out_fd ? out_ : err_).append(buf, static_cast<std::size_t>(r));
        cv_.notify_all();
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    }
  }
  closeFd(in_fd);
  closeFd(out_fd);
  closeFd(err_fd);

  // Wait for the end without reaping, then reap under the lock: signalGroup
  // only signals an unreaped child, whose id cannot have been reused.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  wait_status_ = status;
  max_rss_kib_ = usage.ru_maxrss;
  // Set under the same lock as the status and after all output was appended, so whoever sees
  // ended_ sees the final state.
  ended_ = true;
  cv_.notify_all();
}

void Process::signalGroup(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ended_) ::kill(-pid_, sig);
}

// Searches all output so far, so text printed before the call counts, as does text split over two
// reads. The end of the child also stops the wait, hence the last look.
bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  auto seen = [&] {
    return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
  };
  cv_.wait_for(lock, limit, [&] { return seen() || ended_; });
  return seen();
}

std::string Process::Out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Outcome Process::Wait(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return ended_; })) timed_out_ = true;
  }
  // The child is reaped only after its streams end, so its group can still be signalled when a
  // descendant holding a stream caused the timeout.
  if (timed_out_) signalGroup(SIGKILL);
  return finish();
}

// A forced kill after the grace period shows as signal SIGKILL, not as timed_out. Once the child
// has ended, nothing is sent and the same outcome is returned again.
Outcome Process::Stop(int sig, std::chrono::milliseconds grace) {
  signalGroup(sig);
  bool ended;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ended = cv_.wait_for(lock, grace, [&] { return ended_; });
  }
  if (!ended) signalGroup(SIGKILL);
  return finish();
}

Outcome Process::finish() {
  // Joined before taking the lock, since the pump needs mu_ to record the end.
  if (pump_.joinable()) pump_.join();
  std::lock_guard<std::mutex> lock(mu_);
  Outcome o;
  o.out = out_;
  o.err = err_;
  o.timed_out = timed_out_;
  o.max_rss_kib = max_rss_kib_;
  if (WIFEXITED(wait_status_)) o.exit_code = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) o.signal = WTERMSIG(wait_status_);
  return o;
}

Process::~Process() {
  // Destroying a joinable std::thread terminates the program, and the pump still uses this object.
  if (pump_.joinable()) Stop(SIGKILL, 0ms);
}

// Fails only if the child cannot be started; running past the limit is reported in the Outcome.
result::Result<Outcome> Run(const Spawn& spawn) {
  auto process = Process::Start(spawn);
  if (!process) return process.take_error();
  return (*process)->Wait(spawn.limit);
}

std::map<std::string, std::string> CleanEnv(
    std::initializer_list<std::pair<const std::string, std::string>> vars) {
  return std::map<std::string, std::string>(vars);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "skiff-test-XXXXXX").string();
  // mkdtemp creates the directory and writes its real name over the X's in pattern.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps the destructor from throwing when something cannot be
  // removed.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string SkiffctlPath() { return SKIFFCTL_PATH; }
std::string SkiffdPath() { return SKIFFD_PATH; }

namespace {

// Whether the process of a /proc entry is there and not a zombie.
bool LiveAt(const std::filesystem::path& entry) {
  std::ifstream stat(entry / "stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which may hold anything but ends
  // at the last ")".
  const std::size_t paren = line.rfind(')');
  // For "7 (a) b) Z 1" the last ")" is at index 7, so index 9 holds the state, Z: not live.
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

}  // namespace

bool Live(pid_t pid) { return LiveAt("/proc/" + std::to_string(pid)); }

bool AnyLiveProcessWith(const std::string& file, std::string_view text) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // An entry without this file, or one that may not be read, yields an empty string.
    std::ifstream in(entry.path() / file, std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (held.find(text) != std::string::npos && LiveAt(entry.path())) return true;
  }
  return false;
}

Spawn SkiffctlAt(int port, const std::filesystem::path& dir, std::vector<std::string> args) {
  Spawn spawn;
  spawn.program = SkiffctlPath();
  spawn.args = std::move(args);
  spawn.env = CleanEnv({{"SERVER_HOST", "127.0.0.1"},
                        {"SERVER_PORT", std::to_string(port)},
                        {"SERVER_USE_SSL", "0"}});
  spawn.dir = dir;
  return spawn;
}

result::Result<Skiffd> StartSkiffd(
    const std::filesystem::path& dir, const std::vector<std::string>& args,
    std::initializer_list<std::pair<const std::string, std::string>> env) {
  Spawn spawn;
  spawn.program = SkiffdPath();
  // Port 0 lets the system choose a free port; the real one is read from the ready line below.
  spawn.args = {"--listen", "127.0.0.1:0"};
  // A test's state never lands in ~/.local/state nor outlives the test,
  // unless the test names the directory it keeps.
  if (std::find(args.begin(), args.end(), "--state-dir") == args.end()) {
    spawn.args.push_back("--ephemeral");
  }
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  spawn.env = CleanEnv(env);
  // emplace leaves a PATH given by the caller in place.
  spawn.env.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
  spawn.dir = dir;
  auto started = Process::Start(spawn);
  if (!started) return started.take_error();
  Skiffd skiffd{std::move(*started), 0};
  // The ready line: "skiffd listening on 127.0.0.1:PORT (mode)".
  if (!skiffd.process->WaitForOutput(")\n", 60s)) {
    // Returning here destroys the Process, which kills a skiffd that is still running.
    return result::Fail("skiffd did not get ready: " + skiffd.process->Err());
  }
  const std::string out = skiffd.process->Out();
  const std::string prefix = "skiffd listening on 127.0.0.1:";
  if (out.rfind(prefix, 0) != 0) return result::Fail("unexpected ready line: " + out);
  // atoi stops at the blank after the port, and gives 0 if there are no digits.
  skiffd.port = std::atoi(out.c_str() + prefix.size());
  if (skiffd.port <= 0) return result::Fail("no port in the ready line: " + out);
  return skiffd;
}

}  // namespace testsupport

#if defined(__SANITIZE_THREAD__)
// cpp-httplib 0.11 writes a shared static buffer while encoding chunked
// bodies from several threads; the race is inside the Debian library.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif
