// Reading a whole file named from outside (a configuration, a token) when
// it may be anything a path can name: a regular file, a device that never
// ends such as /dev/zero, or a FIFO that nobody writes. The read stops at a
// limit instead of eating the memory, and a FIFO with no writer is an error
// after a short wait instead of a start that hangs in silence.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/result/result.h"

namespace boundedread {

// How long a FIFO may stay without a writer: long enough for one started
// at the same time (a shell's <(...), a pipeline's other end), short enough
// that a name nobody writes to ends the program with a reason.
inline constexpr std::chrono::milliseconds kWriterWait{5000};

struct Limit {
  std::size_t bytes;
  std::string_view text;  // bytes as the messages name it ("64 MiB")
  std::chrono::milliseconds writer_wait = kWriterWait;
};

// The file's bytes as they are. Errors read "open PATH: ..." or
// "read PATH: ..." with the system's text in lower case; more than
// limit.bytes fails with "read PATH: larger than the limit of TEXT" without
// reading more than that. A FIFO that no writer opens within
// limit.writer_wait fails with "read PATH: no writer opened this FIFO within
// N s"; once a writer has come, its bytes are read until it closes, however
// long it takes (it is a process of the user's, which they can end).
result::Result<std::string> ReadFile(const std::string& path, const Limit& limit);

// Whether ReadFile would succeed, with its errors: the file is read through
// the same way, but its bytes are not kept.
result::Status CheckReadable(const std::string& path, const Limit& limit);

// The system's text for err in the lower-case form the messages above use
// ("no such file or directory"), for callers that report other calls alike.
std::string ErrnoText(int err);

}  // namespace boundedread
