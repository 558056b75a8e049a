// The values of the command-line options. The parser writes them once, before
// any command runs; everything afterwards only reads them, so they need no lock
// even when the publish run reads them from its log followers.
#pragma once

#include <cstdint>
#include <string>

namespace vars {

// The --file value when none is given.
inline constexpr const char* kDefaultDeployConf = "deploy.yml";
// --file: path of the deploy configuration, as the user wrote it.
extern std::string DeployConf;
// --userid: 0 stands for "no user id".
extern std::uint64_t UserID;
// --cookie
extern std::string Cookie;
// The file the cookie was read from (--cookie-file), or empty.
extern std::string CookieFile;
// --workspace
extern std::string Workspace;
// --env of build, deploy, stop-deploy, destroy and logs.
extern std::string Env;
// --services of build, deploy and logs: comma-separated, split by the executor.
extern std::string Services;
// --job of validate: the job to check; empty for build and deploy.
extern std::string Job;
// --project-id of logs, as typed; the command reads the number.
extern std::string ProjectID;
// --dry-run of build and deploy: print what would be published instead of sending it.
extern bool DryRun;
// --output of list (json or table) and of build and deploy (what --dry-run
// prints: plan or json); empty: the command's default.
extern std::string Output;
extern bool Strict;
// --yes of destroy: destroy without asking on a terminal.
extern bool Yes;
// --color of the root: "auto", "always" or "never", checked by the parser.
extern std::string Color;
// --timestamps of build, deploy and logs: the time in front of every log line.
extern bool Timestamps;

}  // namespace vars
