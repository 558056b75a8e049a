// The report of the list command: what the configuration says about every
// service and what the Deploy service says about its deployment.
#pragma once

#include <string>
#include <vector>

#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/models/models.h"

namespace cmd::list {

struct serverDeployment {
  std::string status;
  std::string message;
  std::string version;
  std::string link;
  std::string last_deploy_timestamp;
};

struct deployService {
  std::string name;
  std::string version;
  std::string runtime;
  serverDeployment server;
};

struct deployEnv {
  std::string name;
  std::string description;
  std::vector<deployService> services;
};

struct DeployInfo {
  std::string project;
  std::vector<deployEnv> environments;
};

// The status word of a DeployStatus number; empty for numbers outside the
// enumeration.
std::string StatusWord(int status);

// Walks the configuration in file order and asks the Deploy service, one
// service after another, for the state of every service it can report on.
DeployInfo BuildReport(const models::DeployConf& conf, external::API& api);

// The report as indented JSON followed by one newline.
std::string RenderReport(const DeployInfo& info);

}  // namespace cmd::list
