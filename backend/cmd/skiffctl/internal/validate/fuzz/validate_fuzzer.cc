// Feeds arbitrary bytes to the configuration check: whatever the text, it
// must answer with a report, never crash, hang or run out of memory. Every
// environment, service and job of the text is checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/skiffctl/internal/validate/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto findings = validate::Check(std::string(text), {});
  (void)validate::Report("f.yml", findings);
  return 0;
}
