// What a person needs after a refused build or deploy, on standard error:
// the place in the configuration of the fault the run stopped at, or, when
// a name was not found, the names that exist and the closest to it. The
// run's own "Failed: " line on standard output stays as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.h"

namespace explain {

// The lines for a run of job jobName on env and services (as given) that
// failed with error, the configuration read from file; empty when there is
// nothing to add (the file does not cause the error, or cannot be read).
std::string AfterFailure(const std::string& file, const std::string& jobName,
                         const std::string& env, const std::vector<std::string>& services,
                         std::string_view error);

// The build or deploy command: the executor's run with its "Failed: " line,
// then the lines above on standard error.
result::Status RunPublishCommand(const std::string& word);

}  // namespace explain
