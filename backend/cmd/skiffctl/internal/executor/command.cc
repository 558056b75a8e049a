// The executor as the commands make it: from the option values, with the
// process-wide facade. Kept apart from the rest so that code built on the
// pieces alone does not need the facade's implementation.
#include "cmd/skiffctl/internal/executor/executor.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/vars/vars.h"

namespace executor {

result::Result<Executor> NewExecutor(const std::string& jobName) {
  auto conf = filereader::ReadDeployConf(vars::DeployConf);
  if (!conf) return conf.take_error();
  external::API& api = external::New(vars::UserID, vars::Cookie, vars::Workspace);
  return Executor(vars::DeployConf, std::move(*conf), vars::Env, jobName,
                  splitServices(vars::Services), &api);
}

result::Status RunCommand(const std::string& jobName, const Options& options) {
  auto ex = NewExecutor(jobName);
  if (!ex) return ex.take_error();
  if (result::Status st = ex->Validate(); !st) return st;
  return ex->Run(options);
}

}  // namespace executor
