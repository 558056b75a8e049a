#include "cmd/skiffctl/cmd/list/list.h"
#include "cmd/skiffctl/cmd/list/report.h"
#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::list {
namespace {

// The values of --output; the JSON document is the default, for scripts.
constexpr std::string_view kJsonOutput = "json";
constexpr std::string_view kTableOutput = "table";

// The services whose state could not be fetched, with why: the table has
// no room for the reason, which the person reading it needs.
std::string FetchErrors(const DeployInfo& info) {
  std::string out;
  for (const deployEnv& env : info.environments) {
    for (const deployService& s : env.services) {
      if (s.server.status != "fetchError") continue;
      out += "skiffctl: the state of " + s.name + " in " + env.name +
             " could not be fetched: " + s.server.message + "\n";
    }
  }
  return out;
}

}  // namespace

result::Status RunList(const Command& /*command*/) {
  const std::string& output = vars::Output;
  if (!output.empty() && output != kJsonOutput && output != kTableOutput) {
    const std::string message = "invalid --output \"" + output + "\": json or table";
    console::ErrorFailed(message);
    return result::Fail(message);
  }
  auto conf = filereader::ReadDeployConf(vars::DeployConf);
  if (!conf.ok()) {
    console::ErrorFailed(conf.error());
    return conf.take_error();
  }
  external::API& api = external::New(vars::UserID, vars::Cookie, vars::Workspace);
  // Standard output carries the document only, so the report can be piped
  // into a JSON tool; a failed query is part of the report, not an error.
  const DeployInfo info = BuildReport(*conf, api);
  if (output == kTableOutput) {
    console::WriteOut(RenderTable(info));
    console::WriteErr(FetchErrors(info));
    return {};
  }
  console::WriteOut(RenderReport(info));
  return {};
}

}  // namespace cmd::list
