// The most this program reads of anything that comes from outside in one
// piece: a response body of the Deploy service, or the deploy configuration
// file. Generous for real use (a configuration of thousands of services, the
// status of as many), small enough that an endless or absurd answer, or
// `-f /dev/zero`, ends with a clear error instead of eating the machine's
// memory. The log stream is not one piece: it has its own per-event limit.
#pragma once

#include <cstddef>
#include <string_view>

namespace bodylimit {

inline constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
// kMaxBytes as the messages name it.
inline constexpr std::string_view kText = "64 MiB";

// The capacity to grow a buffer holding `have` bytes to when `more` arrive:
// doubling as usual, but never past the limit, so that a buffer that reaches
// the limit holds about the limit and not twice it.
inline std::size_t GrowTo(std::size_t capacity, std::size_t have, std::size_t more) {
  const std::size_t need = have + more;
  if (need <= capacity) return capacity;
  std::size_t next = capacity < 4096 ? 4096 : capacity * 2;
  if (next < need) next = need;
  return next > kMaxBytes ? (need > kMaxBytes ? need : kMaxBytes) : next;
}

}  // namespace bodylimit
