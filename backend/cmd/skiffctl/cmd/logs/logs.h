// The logs command: follows the publish log of services again, as deploy
// follows them after a publish, for a publish started earlier (by this tool
// in another terminal, or one whose follow was interrupted).
#pragma once

#include <cstdint>
#include <string>

#include "cmd/skiffctl/cmd/command.h"
#include "internal/result/result.h"

namespace cmd::logs {

Command NewLogsCMD();

// The work of logs, in run.cc.
result::Status RunLogs(const Command& command);

// A project id as the start line of a publish prints it: decimal digits.
result::Result<std::uint64_t> ParseProjectID(const std::string& text);

}  // namespace cmd::logs
