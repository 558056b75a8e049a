// The version command: prints the version of skiffctl.
#pragma once

#include "cmd/skiffctl/cmd/command.h"
#include "internal/result/result.h"

namespace cmd::version {

Command NewVersionCMD();

// The work of version, in run.cc.
result::Status RunVersion(const Command& command);

}  // namespace cmd::version
