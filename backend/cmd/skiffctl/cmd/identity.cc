/*
 * Fetches the parts of an identity that are not given directly on the command line. ReadCookieFile
 * opens the path once and makes its checks on that descriptor, type and mode before the first
 * read, size during it and content after it. Its errors name the option and the path but do not
 * quote the content.
 */
#include "cmd/skiffctl/cmd/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/fd/fd.h"

namespace cmd {

result::Result<std::string> ReadCookieFile(const std::string& path) {
  const std::string what = "--cookie-file " + path;
  // Not blocking on open: a FIFO in its place is refused below instead of
  // waiting for a writer.
  fd::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return result::Fail(what + ": " + std::strerror(errno));
  // The mode of what was opened, not of whatever the path names a moment later.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return result::Fail(what + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return result::Fail(what + " is not a regular file");
  // One bit for group or others is enough to refuse: 0640 & 077 is 040, while 0600 & 077 and 0400
  // & 077 are 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return result::Fail(what + " is open to its group or others (mode " + mode +
                        "): the cookie would be theirs too; chmod 600 " + path);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result::Fail(what + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so a file that grows while it is read is still stopped, at most
    // one buffer past the limit.
    if (text.size() > kMaxCookieFile) {
      return result::Fail(what + " is larger than " + std::to_string(kMaxCookieFile) +
                          " bytes: it holds no single cookie");
    }
  }
  // One line end is dropped, no more: "a\r\n" becomes "a", but "a\n\n" keeps a "\n" and is refused
  // below.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty()) return result::Fail(what + " is empty");
  if (text.find_first_of("\r\n") != std::string::npos) {
    return result::Fail(what + " holds more than one line; the cookie is its one line");
  }
  return text;
}

// The result points into the environment itself, so copy it before a setenv or putenv changes that
// variable.
const char* IdentityVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace cmd
