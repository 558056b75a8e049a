// Runs the stages of a pipeline. Preview shows what would run and runs
// nothing; exec runs every step line with bash, the way the remote pipeline
// does: in the service's work dir, with the variables the remote side
// provides and the service's entries defined by shell rules before each line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/localdeploy/pipeline.h"
#include "internal/result/result.h"
#include "internal/rules/rules.h"

namespace localdeploy {

struct RunnerOptions {
  bool exec = false;
  std::filesystem::path root;  // absolute, canonical
  // Extra variables of the remote side (--var), given to every line as they
  // are; their values are never written to a log.
  std::vector<std::pair<std::string, std::string>> vars;
  // Preview only: bytes of made-up log lines per stage, for load tests.
  uint64_t preview_log_bytes = 0;
};

// Runs every stage of the pipeline to its end, or until it is cancelled.
void RunPipeline(Pipeline& pipeline, const RunnerOptions& options);

// Ends what the lines of an earlier skiffd on the same state left running
// when it died: the recorded groups that are still those lines' (see
// LineGroup), all given SIGTERM at once, then SIGKILL to what still runs
// after the grace period. Returns, by stage id, the line for the log of each
// stage whose group it ended.
std::map<uint64_t, std::string> EndLeftLines(const std::vector<LineGroup>& groups);

// The directory a service's lines run in: work_dir under root. Fails when
// the path leaves the root.
result::Result<std::filesystem::path> WorkDirUnder(const std::filesystem::path& root,
                                                   const std::string& work_dir);

// Whether name can be defined as a shell variable: the rule the tool's
// `validate` holds too.
using rules::IsShellName;

}  // namespace localdeploy
