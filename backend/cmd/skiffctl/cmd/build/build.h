// The build command: runs the job build of the chosen services of an environment.
#pragma once

#include "cmd/skiffctl/cmd/command.h"
#include "internal/result/result.h"

namespace cmd::build {

Command NewBuildCMD();

// The work of build, in run.cc.
result::Status RunBuild(const Command& command);

}  // namespace cmd::build
