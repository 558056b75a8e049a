#include "cmd/skiffctl/internal/vars/vars.h"

namespace vars {

std::string DeployConf = kDefaultDeployConf;
std::uint64_t UserID = 0;
std::string Cookie;
std::string CookieFile;
std::string Workspace;
std::string Env;
std::string Services;
std::string Job;
std::string ProjectID;
bool DryRun = false;
std::string Output;
bool Strict = false;
bool Yes = false;
std::string Color = "auto";
bool Timestamps = false;

}  // namespace vars
