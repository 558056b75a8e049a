#include "cmd/skiffctl/cmd/build/build.h"
#include "cmd/skiffctl/internal/explain/explain.h"

namespace cmd::build {

result::Status RunBuild(const Command& command) { return explain::RunPublishCommand(command.word); }

}  // namespace cmd::build
