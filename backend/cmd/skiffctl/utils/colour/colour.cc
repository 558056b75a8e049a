#include "cmd/skiffctl/utils/colour/colour.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace colour {
namespace {

// Yellow, blue, magenta, cyan, then their bright forms.
constexpr std::array<std::string_view, 8> kPalette = {
    "\x1b[33m", "\x1b[34m", "\x1b[35m", "\x1b[36m", "\x1b[93m", "\x1b[94m", "\x1b[95m", "\x1b[96m",
};

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

result::Result<When> ParseWhen(std::string_view text) {
  if (text == "auto") return When::kAuto;
  if (text == "always") return When::kAlways;
  if (text == "never") return When::kNever;
  return result::Fail("must be auto, always or never");
}

bool Enabled(When when, int fd) {
  if (when != When::kAuto) return when == When::kAlways;
  if (isSet("NO_COLOR")) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(fd) == 1;
}

std::string_view ForName(std::string_view name) {
  // FNV-1a: std::hash may differ between builds, and a service should keep
  // its colour from one run to the next.
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return kPalette[hash % kPalette.size()];
}

std::string Pen::operator()(std::string_view code, std::string_view text) const {
  if (!on_) return std::string(text);
  std::string out;
  out.reserve(code.size() + text.size() + kReset.size());
  out.append(code);
  out.append(text);
  out.append(kReset);
  return out;
}

}  // namespace colour
