// The built-in action handlers behind GetJenkinsSteps, and the pieces they
// share. Not for use outside the unit; the tests reach them here.
#pragma once

#include <string>
#include <string_view>

#include "cmd/skiffctl/actions/steps.h"
#include "cmd/skiffctl/models/models.h"
#include "internal/result/result.h"
#include "internal/yaml/value.h"

namespace actions::internal {

// Dispatches one action step to its handler by its identifier.
result::Result<StepOutput> getActionSteps(ActionType action, const models::ActionArg& arg,
                                          const std::string& service_name,
                                          const std::string& env_name, const std::string& version);

// Image action: one image named after the service.
result::Result<StepOutput> getDockerPublishSteps(const models::ActionArg& arg);
// The `build` mapping of the multi chart action: one image per key.
StepOutput parseBuildSteps(const models::ActionArg& arg);

// The release line of a chart action so far, with the entries it references.
struct ReleaseLine {
  std::string line;
  yaml::OrderedMap<std::string> entries;
};

result::Result<StepOutput> getHelmPublishSteps(const models::ActionArg& arg);
result::Result<StepOutput> getMultiHelmPublishSteps(const models::ActionArg& arg,
                                                    const std::string& service_name);
result::Result<ReleaseLine> getRepositoryHelmPublishSteps(const models::ActionArg& arg);
result::Result<ReleaseLine> getRemoteHelmPublishSteps(const models::ActionArg& arg,
                                                      const std::string& service_name);
ReleaseLine getLocalHelmPublishSteps(const models::ActionArg& arg, const std::string& service_name);
std::string parseChartValuesSteps(const models::ActionArg& arg);

result::Result<StepOutput> getZorbPackageCmd(const models::ActionArg& arg,
                                             const std::string& service_name,
                                             const std::string& env_name,
                                             const std::string& version);
StepOutput getZorbDeployCmd(const std::string& service_name, const std::string& env_name,
                            const std::string& version);

// Argument lookup in `with`: keys are matched exactly as written in the file,
// and a null value reads as a missing key.
const yaml::Value* withValue(const models::ActionArg& arg, std::string_view key);
// The value under key when it is a non-empty text; other kinds read as missing.
std::optional<std::string> withText(const models::ActionArg& arg, std::string_view key);
// The value under key when it is a mapping with text keys.
std::optional<yaml::Map> withMap(const models::ActionArg& arg, std::string_view key);

// Lexical path cleaning with the rules of the remote side's POSIX paths:
// repeated slashes collapse, "." elements go, "x/.." pairs go, and ".." right
// after the root is dropped.
std::string cleanPath(std::string_view path);

}  // namespace actions::internal
