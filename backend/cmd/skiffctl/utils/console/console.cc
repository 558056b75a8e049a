#include "cmd/skiffctl/utils/console/console.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "internal/interrupt/interrupt.h"

namespace console {
bool WriteOut(std::string_view text) { return interrupt::WriteWhole(stdout, STDOUT_FILENO, text); }

bool WriteErr(std::string_view text) { return interrupt::WriteWhole(stderr, STDERR_FILENO, text); }

namespace detail {

// The shortest digits that read back as the same number; the exponent form
// takes over below 1e-4 and from 1e6 on, where plain digits get long.
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  std::string_view e = s.substr(s.find('e') + 1);
  if (e.front() == '+') e.remove_prefix(1);
  int exp = 0;
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += s;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

}  // namespace detail
}  // namespace console
