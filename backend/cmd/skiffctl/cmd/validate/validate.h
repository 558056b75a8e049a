// The validate command: checks the configuration file for a build or deploy
// and reports every finding with its line and column; sends nothing.
#pragma once

#include "cmd/skiffctl/cmd/command.h"
#include "internal/result/result.h"

namespace cmd::validate {

Command NewValidateCMD();

// The work of validate, in run.cc.
result::Status RunValidate(const Command& command);

}  // namespace cmd::validate
