// The info command: prints the host of the Deploy service in use.
#pragma once

#include "cmd/skiffctl/cmd/command.h"
#include "internal/result/result.h"

namespace cmd::info {

Command NewInfoCMD();

// The work of info, in run.cc.
result::Status RunInfo(const Command& command);

}  // namespace cmd::info
