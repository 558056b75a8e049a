// Ctrl-C and SIGTERM while the logs of a publish are followed, and the one
// way this program writes whole texts to its standard streams.
//
// The log loop waits in poll() and the printer may sit in a write() to a
// full pipe; either must end at once when the user interrupts. A Watch turns
// the two signals into a flag and a readable descriptor the loop waits on,
// and its handler does not restart system calls, so a blocked write returns
// and WriteWhole gives up instead of trying again.
#pragma once

#include <csignal>
#include <cstdio>
#include <string_view>

namespace interrupt {

// Catches SIGINT and SIGTERM for its lifetime and puts the previous
// dispositions back afterwards. A signal that was ignored when the Watch
// began stays ignored (a job started in the background with SIGINT ignored
// must keep ignoring it). One Watch at a time, made on the main thread.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  bool int_ = false;
  bool term_ = false;
};

// The signal a Watch caught, or 0. Stays set until Reset.
int Caught();

// Readable once a signal was caught: hand it to poll() beside the sockets.
// -1 when no descriptor could be made (Caught still works).
int WakeFd();

// Forgets a caught signal and drains WakeFd. For tests that send signals to
// their own process.
void Reset();

// Ends the process by sig as if nothing had caught it, so that the shell
// sees the usual death by that signal (exit status 128 + sig).
[[noreturn]] void Reraise(int sig);

// Writes text to fd with as many write() calls as it takes. stdio's buffer
// of stream is flushed first, under the stream's lock, so that nothing
// queued through stdio lands after it. False when the text could not be
// written whole: the reader is gone, another error, or a signal was caught
// while the write waited.
bool WriteWhole(FILE* stream, int fd, std::string_view text);

// The error (an errno value) of the first write to standard output through
// WriteWhole that failed other than by a signal, or 0. A command goes on
// after a failed line the way it always does; the entry point looks here at
// the end to tell a closed pipe (EPIPE, which ends the command quietly)
// from output that was lost (ENOSPC on /dev/full, EIO, ...), which must not
// pass for success.
int StdoutWriteError();

}  // namespace interrupt
