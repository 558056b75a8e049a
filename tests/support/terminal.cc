#include "support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

// The descriptors of one run, closed on every way out.
struct Fds {
  int master = -1;
  int slave = -1;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Fds() {
    for (int fd : {master, slave, out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

result::Result<Outcome> RunTyping(const Spawn& spawn) {
  Fds fds;
  if (::openpty(&fds.master, &fds.slave, nullptr, nullptr, nullptr) != 0 ||
      ::pipe2(fds.out, O_CLOEXEC) != 0 || ::pipe2(fds.err, O_CLOEXEC) != 0) {
    return result::Fail(std::string("openpty or pipe2: ") + std::strerror(errno));
  }
  ::fcntl(fds.master, F_SETFD, FD_CLOEXEC);
  ::fcntl(fds.slave, F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds.slave, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds.out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds.err[1], STDERR_FILENO);
  if (!spawn.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.dir.c_str());
  // Run to its end here, the program needs no process group of its own to
  // be stopped by.
  SpawnArgs args(spawn, false);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, spawn.program.c_str(), &actions, args.attr(), args.argv(), args.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result::Fail("spawn " + spawn.program + ": " + std::strerror(rc));
  closeFd(fds.slave);
  closeFd(fds.out[1]);
  closeFd(fds.err[1]);

  // Typed ahead: the terminal keeps the line until the program reads it.
  const std::string typed = spawn.input.value_or("") + "\x04";
  [[maybe_unused]] const ssize_t w = ::write(fds.master, typed.data(), typed.size());

  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + spawn.limit;
  char buf[65536];
  while (fds.out[0] >= 0 || fds.err[0] >= 0) {
    // The terminal's echo is read and dropped, so that it never fills up.
    pollfd p[3] = {{fds.out[0], POLLIN, 0}, {fds.err[0], POLLIN, 0}, {fds.master, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n = ::poll(p, 3, static_cast<int>(std::max<long>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::kill(pid, SIGKILL);
      o.timed_out = true;
      break;
    }
    for (int i = 0; i < 3; ++i) {
      if (p[i].revents == 0 || p[i].fd < 0) continue;
      const ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (i == 2) {
        if (r <= 0) closeFd(fds.master);  // the program has let go of the terminal
        continue;
      }
      if (r <= 0) {
        closeFd(i == 0 ? fds.out[0] : fds.err[0]);
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  return o;
}

}  // namespace testsupport
