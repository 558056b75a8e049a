// The work shared by the build and deploy commands: they differ only in the
// command word, which names the job to run.
#pragma once

#include <string>

#include "cmd/skiffctl/external/api.h"
#include "internal/result/result.h"

namespace executor {

// Runs the job named by the command word for the options of the command
// line, printing "Failed: " and the message on any error. With --dry-run it
// prints the publish request instead of sending it.
result::Status RunPublishCommand(const std::string& word);

// The publish request of info as indented JSON in the request body form, with
// a non-empty cookie and SSH key replaced by "<redacted>".
std::string DryRunText(const external::PublishInfo& info);

}  // namespace executor
