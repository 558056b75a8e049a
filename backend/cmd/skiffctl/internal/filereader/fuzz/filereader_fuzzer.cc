// Feeds arbitrary bytes to the configuration reader: it must answer with a
// configuration or an error, never crash, hang or run out of memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/skiffctl/internal/filereader/filereader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto conf = filereader::ParseDeployConf(std::string(text));
  (void)conf.ok();
  return 0;
}
