#include "cmd/skiffctl/cmd/list/list.h"
#include "cmd/skiffctl/cmd/list/report.h"
#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::list {

result::Status RunList(const Command& /*command*/) {
  auto conf = filereader::ReadDeployConf(vars::DeployConf);
  if (!conf.ok()) {
    console::ErrorFailed(conf.error());
    return conf.take_error();
  }
  external::API& api = external::New(vars::UserID, vars::Cookie, vars::Workspace);
  // Standard output carries the document only, so the report can be piped
  // into a JSON tool; a failed query is part of the report, not an error.
  console::WriteOut(RenderReport(BuildReport(*conf, api)));
  return {};
}

}  // namespace cmd::list
