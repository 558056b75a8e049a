// The destroy command: removes what an environment has deployed.
#pragma once

#include "cmd/skiffctl/cmd/command.h"
#include "internal/result/result.h"

namespace cmd::destroy {

Command NewDestroyCMD();

// The work of destroy, in run.cc.
result::Status RunDestroy(const Command& command);

}  // namespace cmd::destroy
