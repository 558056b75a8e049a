/*
 * Turns SIGINT and SIGTERM into a flag and a byte in a pipe, so that a loop in poll() and a writer
 * in write() both notice them. A Watch installs onSignal and later restores the old dispositions,
 * while the flag and the pipe's bytes outlive it until Reset. WriteWhole consults the same flag to
 * choose between retrying an interrupted write and giving up.
 */
#include "internal/interrupt/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace interrupt {
namespace {

volatile std::sig_atomic_t caught = 0;
std::atomic<int> stdoutError{0};
int wake[2] = {-1, -1};

void onSignal(int sig) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  caught = sig;
  if (wake[1] >= 0) {
    // Non-blocking: a full pipe already wakes the reader.
    [[maybe_unused]] const ssize_t n = ::write(wake[1], "x", 1);
  }
  errno = saved;
}

void makePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake[0] = fds[0];
      wake[1] = fds[1];
    }
  });
}

// Installs the handler unless the signal is ignored; true when installed.
bool catchSignal(int sig, struct sigaction* old) {
  if (::sigaction(sig, nullptr, old) != 0 || old->sa_handler == SIG_IGN) return false;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write or poll must return
  return ::sigaction(sig, &sa, nullptr) == 0;
}

}  // namespace

Watch::Watch() {
  // Comes before the handlers, so that the first signal already finds the pipe.
  makePipe();
  int_ = catchSignal(SIGINT, &old_int_);
  term_ = catchSignal(SIGTERM, &old_term_);
}

Watch::~Watch() {
  if (int_) ::sigaction(SIGINT, &old_int_, nullptr);
  if (term_) ::sigaction(SIGTERM, &old_term_, nullptr);
}

int Caught() { return caught; }

int WakeFd() {
  makePipe();
  return wake[0];
}

void Reset() {
  caught = 0;
  char buf[64];
  // The pipe is non-blocking: once empty, read() returns -1 and the loop ends.
  while (wake[0] >= 0 && ::read(wake[0], buf, sizeof buf) > 0) {
  }
}

void Reraise(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // SIGINT is 2, so it would give 130.
  std::_Exit(128 + sig);  // the signal was blocked after all
}

bool WriteWhole(FILE* stream, int fd, std::string_view text) {
  flockfile(stream);
  std::fflush(stream);
  bool whole = true;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // With no caught signal, another handler interrupted the write, so it is retried.
      if (errno == EINTR && caught == 0) continue;
      if (errno != EINTR && fd == STDOUT_FILENO) {
        // The exchange succeeds only from 0, so later errors do not replace the first.
        int none = 0;
        stdoutError.compare_exchange_strong(none, errno, std::memory_order_relaxed);
      }
      whole = false;
      break;
    }
    const bool short_write = static_cast<std::size_t>(n) < text.size();
    text.remove_prefix(static_cast<std::size_t>(n));
    // A signal cut this write short: the next one could wait for ever.
    if (short_write && caught != 0) {
      whole = false;
      break;
    }
  }
  funlockfile(stream);
  return whole;
}

int StdoutWriteError() { return stdoutError.load(std::memory_order_relaxed); }

}  // namespace interrupt
