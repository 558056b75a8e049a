#include "cmd/skiffctl/cmd/version/version.h"

#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::version {

namespace {
constexpr const char* kVersion = "0.0.0";
}

result::Status RunVersion(const Command&) {
  console::WriteOut(std::string(kVersion) + "\n");
  return {};
}

}  // namespace cmd::version
