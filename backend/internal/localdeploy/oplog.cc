#include "internal/localdeploy/oplog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace localdeploy {
namespace {

// The names a publish line shows before it only counts the rest.
constexpr std::size_t kLoggedNames = 20;

std::atomic<bool> g_timestamps{false};
// Lines of the HTTP workers and the pipeline runners must not interleave.
std::mutex g_write_mu;

std::string LocalTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d ", static_cast<int>(millis));
  return buf;
}

}  // namespace

void SetLogTimestamps(bool on) { g_timestamps.store(on); }

void LogLine(std::string_view text) {
  std::string line = g_timestamps.load() ? LocalTime() : std::string();
  line += "skiffd: ";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      line += buf;
    } else {
      line += ch;
    }
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(g_write_mu);
  std::size_t at = 0;
  while (at < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A log that cannot be written is no reason to refuse service.
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::string LogNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kLoggedNames; ++i) {
    if (i != 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kLoggedNames) {
    out += " and " + std::to_string(names.size() - kLoggedNames) + " more";
  }
  return out;
}

}  // namespace localdeploy
