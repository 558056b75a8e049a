// The work shared by the build and deploy commands: they differ only in the
// command word, which names the job to run.
#pragma once

#include <string>

#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/internal/executor/executor.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "internal/result/result.h"

namespace executor {

// Runs the job named by the command word for the options of the command
// line, printing "Failed: " and the message on any error. With --dry-run it
// prints what would be published instead of sending it: the plan of every
// service, or with -o json the request itself.
result::Status RunPublishCommand(const std::string& word);

// The publish request of info as indented JSON in the request body form, with
// a non-empty cookie and SSH key replaced by "<redacted>".
std::string DryRunText(const external::PublishInfo& info);
// The same handed to out as it is made, so that a large request is never
// held whole; false when out refused a piece.
bool WriteDryRunText(const external::PublishInfo& info, const jsoncodec::Sink& out);

// The publish of info as a person reads it, for each service: environment,
// service, version, runtime, work folder, the chain of jobs, the variables
// the lines get, then every line as sent, unescaped. The configuration's
// variables, which go in front of every run line, are shown once; the
// lines that carry them are marked "+", the others "-". Values of variables whose names
// say they are secret, the SSH key and the password of a repository address
// are shown as "<redacted>". ex is the executor that resolved info.
std::string DryRunPlan(const Executor& ex, const external::PublishInfo& info);

}  // namespace executor
