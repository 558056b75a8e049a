// The deploy command: runs the job deploy of the chosen services of an environment.
#pragma once

#include "cmd/skiffctl/cmd/command.h"
#include "internal/result/result.h"

namespace cmd::deploy {

Command NewDeployCMD();

// The work of deploy, in run.cc.
result::Status RunDeploy(const Command& command);

}  // namespace cmd::deploy
