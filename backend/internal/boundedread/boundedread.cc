#include "internal/boundedread/boundedread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "internal/bodylimit/bodylimit.h"
#include "internal/fd/fd.h"

namespace boundedread {
namespace {

using Clock = std::chrono::steady_clock;

// ReadFile, keeping the bytes in keep when it is not null.
result::Status ReadThrough(const std::string& path, const Limit& limit, std::string* keep) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever if
  // none comes; with it, reads that find nothing say whether one is there.
  const fd::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return result::Fail("open " + path + ": " + ErrnoText(errno));
  const std::string too_large =
      "read " + path + ": larger than the limit of " + std::string(limit.text);
  std::size_t size = 0;
  struct stat st {};
  const bool known = ::fstat(fd.get(), &st) == 0;
  if (known && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > limit.bytes) return result::Fail(too_large);
    // One more byte than the size, so that the read that finds the end does
    // not have to grow the buffer.
    if (keep != nullptr) keep->reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  // Devices, pipes and process substitution (-f <(...)) have no size to
  // check in advance: they are counted as they are read. On a FIFO an end of
  // file means "no writer now", which is the end only once one has come.
  bool writer_came = !(known && S_ISFIFO(st.st_mode));
  const Clock::time_point give_up = Clock::now() + limit.writer_wait;
  char chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (got > limit.bytes - size) return result::Fail(too_large);
      size += got;
      if (keep != nullptr) {
        keep->reserve(bodylimit::GrowTo(keep->capacity(), keep->size(), got));
        keep->append(chunk, got);
      }
      writer_came = true;
      continue;
    }
    if (n == 0 && writer_came) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return result::Fail("read " + path + ": " + ErrnoText(errno));
    // Nothing yet. EAGAIN: a writer holds the other end and has not written.
    if (n < 0) writer_came = true;
    int wait_ms = -1;
    if (!writer_came) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()).count();
      if (left <= 0) {
        const auto seconds = (limit.writer_wait.count() + 999) / 1000;
        return result::Fail("read " + path + ": no writer opened this FIFO within " +
                            std::to_string(seconds) + " s");
      }
      wait_ms = static_cast<int>(left);
    }
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return result::Fail("read " + path + ": " + ErrnoText(errno));
    // Bytes, or the hang-up of a writer that came and went, which the system
    // reports on a FIFO only once a writer has opened it.
    if (ready > 0) writer_came = true;
  }
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

result::Result<std::string> ReadFile(const std::string& path, const Limit& limit) {
  std::string data;
  if (result::Status st = ReadThrough(path, limit, &data); !st) return st.take_error();
  return data;
}

result::Status CheckReadable(const std::string& path, const Limit& limit) {
  return ReadThrough(path, limit, nullptr);
}

}  // namespace boundedread
