// The stop-deploy command: stops the running publish of an environment.
#pragma once

#include "cmd/skiffctl/cmd/command.h"
#include "internal/result/result.h"

namespace cmd::stopdeploy {

Command NewStopDeployCMD();

// The work of stop-deploy, in run.cc.
result::Status RunStopDeploy(const Command& command);

}  // namespace cmd::stopdeploy
