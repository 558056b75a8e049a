// The list command: reports the deployment state of every service of the configuration.
#pragma once

#include "cmd/skiffctl/cmd/command.h"
#include "internal/result/result.h"

namespace cmd::list {

Command NewListCMD();

// The work of list, in run.cc.
result::Status RunList(const Command& command);

}  // namespace cmd::list
