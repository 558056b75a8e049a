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

// The report as a table for people: a head row, then one row per service
// with its environment, name, version, status, deployed version, link and
// last deploy, in columns two blanks apart; an empty cell shows "-". Where
// the rows would be wider than width columns, the link column is narrowed
// (to ten columns at the least) and a link that does not fit ends in "...".
std::string RenderTable(const DeployInfo& info, std::size_t width = 80);

}  // namespace cmd::list
